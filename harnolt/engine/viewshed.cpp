// The public API over the two methods: checks what comes in, prepares what
// no observer changes once per terrain, and turns every failure into a
// status.
#include "engine/viewshed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "engine/los.h"
#include "engine/los_geodesic.h"
#include "engine/shared_blocks.h"
#include "engine/pyramid.h"
#include "engine/walk_sweep.h"
#include "engine/workers.h"

#ifndef HARNOLT_VERSION
#error "HARNOLT_VERSION comes from the build"
#endif

namespace harnolt {

const char *version() noexcept { return HARNOLT_VERSION; }

const char *status_text(Status s) noexcept {
  switch (s) {
    case Status::ok:
      return "done";
    case Status::bad_terrain:
      return "the terrain has no cells, or its view or pixel size is not usable";
    case Status::bad_observer:
      return "the observer lies outside the grid or on a nodata cell";
    case Status::bad_options:
      return "an option is out of its range";
    case Status::too_large:
      return "the grid has more rows or columns than the method can index";
    case Status::cancelled:
      return "cancelled";
    case Status::out_of_memory:
      return "not enough memory";
  }
  return "unknown status";
}

unsigned hardware_threads() noexcept { return engine::hardware_threads(); }

struct Terrain::Impl {
  TerrainView view;
  std::mutex lock;  // the preparations below, made by one call while the others wait
  std::unique_ptr<Executor> pool;  // the terrain's own, for calls that bring none
  // The walk's: 32-bit cells (the view's, or a copy when they are of another
  // type or have a nodata value), their rows, and the block tops; for 16-bit
  // cells only the view's rows, which the walks widen as they read them.
  bool walk_ready = false;
  std::vector<std::int32_t> ints;
  std::vector<int *> int_rows;
  std::vector<const std::int16_t *> int16_rows;
  std::vector<const std::uint16_t *> uint16_rows;
  int nodata16 = INT_MAX;
  std::unique_ptr<engine::WalkTops> tops;
  // The line of sight's: the view's own cells, read in their type; float
  // cells in one block (the view's, or a copy) only where the view's rows
  // lie apart or the grid is geographic, whose method reads floats; and
  // the block maxima.
  bool los_ready = false;
  std::vector<float> floats;
  const float *elev = nullptr;
  engine::LosCells cells;
  std::shared_ptr<const engine::BlockMaxima> blocks;
};

// A many-observer run's windows take the block maxima of the whole grid,
// made once, rather than each making its own: cells.block_row and
// block_col tell the line of sight where the window lies in it.
bool shares_blocks(const Terrain &whole) noexcept {
  const TerrainView &v = whole.view();
  return whole.impl() != nullptr && v.row_pointers == nullptr && !v.geographic.on;
}

namespace {

std::size_t cell_size(CellType t) { return t == CellType::uint16 || t == CellType::int16 ? 2 : 4; }

const void *row_address(const TerrainView &v, std::int64_t r) {
  if (v.row_pointers != nullptr) return v.row_pointers[r];
  const std::int64_t stride = v.row_stride > 0 ? v.row_stride : v.cols;
  return static_cast<const char *>(v.cells) + static_cast<std::size_t>(r * stride) * cell_size(v.type);
}

double raw_value(const TerrainView &v, std::int64_t r, std::int64_t c) {
  const void *row = row_address(v, r);
  switch (v.type) {
    case CellType::uint16:
      return static_cast<const std::uint16_t *>(row)[c];
    case CellType::int16:
      return static_cast<const std::int16_t *>(row)[c];
    case CellType::int32:
      return static_cast<const std::int32_t *>(row)[c];
    case CellType::float32:
      return static_cast<const float *>(row)[c];
  }
  return 0;
}

bool nodata_value(const TerrainView &v, double z) { return std::isnan(z) || (v.has_nodata && z == v.nodata); }

}  // namespace

Terrain::Terrain(const TerrainView &view) noexcept : impl_(new (std::nothrow) Impl) {
  if (impl_) impl_->view = view;
}
Terrain::~Terrain() = default;

const TerrainView &Terrain::view() const noexcept {
  static const TerrainView none;
  return impl_ ? impl_->view : none;
}

Status Terrain::check() const noexcept {
  if (!impl_) return Status::out_of_memory;
  const TerrainView &v = impl_->view;
  if (v.rows < 1 || v.cols < 1 || (v.cells == nullptr && v.row_pointers == nullptr)) return Status::bad_terrain;
  if (v.row_pointers == nullptr && v.row_stride != 0 && v.row_stride < v.cols) return Status::bad_terrain;
  if (v.geographic.on) {
    // Degrees: finite steps that are not zero, every row's latitude within the poles, an ellipsoid.
    const TerrainView::Geographic &g = v.geographic;
    const double last = g.lat0 + static_cast<double>(v.rows - 1) * g.dlat;
    if (!(std::isfinite(g.lon0) && std::isfinite(g.lat0) && std::isfinite(g.dlon) && std::isfinite(g.dlat) &&
          g.dlon != 0 && g.dlat != 0 && std::fabs(g.lat0) <= 90 && std::fabs(last) <= 90 &&
          std::isfinite(g.semi_major) && g.semi_major > 0 && g.flattening >= 0 && g.flattening < 1))
      return Status::bad_terrain;
  } else if (!(std::isfinite(v.pixel_width) && v.pixel_width > 0 && std::isfinite(v.pixel_height) && v.pixel_height > 0)) {
    return Status::bad_terrain;
  }
  // Cell counts must fit the index arithmetic of both methods.
  if (v.rows > INT_MAX || v.cols > INT_MAX) return Status::too_large;
  if (v.rows > std::numeric_limits<std::int64_t>::max() / v.cols) return Status::too_large;
  return Status::ok;
}

bool Terrain::is_nodata(std::int64_t r, std::int64_t c) const noexcept {
  return nodata_value(impl_->view, raw_value(impl_->view, r, c));
}

double Terrain::elevation(std::int64_t r, std::int64_t c) const noexcept {
  const double z = raw_value(impl_->view, r, c);
  return nodata_value(impl_->view, z) ? NAN : z;
}

namespace {

// The walk's integer for a stored value: the nearest, within 32 bits; the
// lowest integer is kept for nodata cells, which never stop a sight line.
std::int32_t walk_int(double v) {
  if (std::isnan(v)) return INT32_MIN;
  const double r = std::round(v);
  if (r <= INT32_MIN) return INT32_MIN + 1;
  if (r >= INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

constexpr int kBand = 64;  // rows a thread converts at a time

int bands(std::int64_t rows) { return static_cast<int>((rows + kBand - 1) / kBand); }

// The rows of a 16-bit view as the walks read them, and their block tops.
template <class T>
void walk_rows16(std::vector<const T *> &out, Terrain::Impl &t, const engine::Team &team) {
  const TerrainView &v = t.view;
  out.resize(static_cast<std::size_t>(v.rows));
  for (std::int64_t r = 0; r < v.rows; ++r) out[static_cast<std::size_t>(r)] = static_cast<const T *>(row_address(v, r));
  // The nodata value as a cell holds it; one no cell can hold matches none.
  t.nodata16 = INT_MAX;
  if (v.has_nodata && v.nodata == std::round(v.nodata) && v.nodata >= std::numeric_limits<T>::min() &&
      v.nodata <= std::numeric_limits<T>::max())
    t.nodata16 = static_cast<int>(v.nodata);
  t.tops = std::make_unique<engine::WalkTops>(engine::CellRows<T>{out.data(), t.nodata16}, static_cast<int>(v.rows),
                                              static_cast<int>(v.cols), team);
}

// What the walk reads, made once: the cells as 32-bit integers with the
// lowest integer for nodata, row by row, and the block tops. 16-bit cells
// stay as they are: the walks widen them, nodata to the lowest integer.
void prepare_walk(Terrain::Impl &t, const Terrain &terrain, const engine::Team &team) {
  const TerrainView &v = t.view;
  if (v.type == CellType::int16) return walk_rows16(t.int16_rows, t, team);
  if (v.type == CellType::uint16) return walk_rows16(t.uint16_rows, t, team);
  const std::size_t rows = static_cast<std::size_t>(v.rows), cols = static_cast<std::size_t>(v.cols);
  t.int_rows.resize(rows);
  if (v.type == CellType::int32 && !v.has_nodata) {
    for (std::size_t r = 0; r < rows; ++r)
      t.int_rows[r] = const_cast<int *>(static_cast<const int *>(row_address(v, static_cast<std::int64_t>(r))));
  } else {
    t.ints.resize(rows * cols);
    engine::in_bands(bands(v.rows), team, [&](int b) {
      for (std::size_t r = static_cast<std::size_t>(b) * kBand; r < std::min(rows, static_cast<std::size_t>(b + 1) * kBand); ++r) {
        std::int32_t *out = t.ints.data() + r * cols;
        for (std::size_t c = 0; c < cols; ++c)
          out[c] = walk_int(terrain.elevation(static_cast<std::int64_t>(r), static_cast<std::int64_t>(c)));
        t.int_rows[r] = out;
      }
    });
  }
  t.tops = std::make_unique<engine::WalkTops>(t.int_rows.data(), static_cast<int>(v.rows), static_cast<int>(v.cols), team);
}

// What the line of sight reads, made once: the view's cells as they are
// when they lie in one block (nodata by the view's value), else floats in
// one block, NaN for nodata; and their block maxima, unless given (those of
// a grid these cells are a window of).
void prepare_los(Terrain::Impl &t, const Terrain &terrain, const engine::Team &team,
                 std::shared_ptr<const engine::BlockMaxima> blocks = nullptr) {
  const TerrainView &v = t.view;
  if (v.row_pointers == nullptr && !v.geographic.on) {
    t.cells.type = v.type == CellType::int16    ? engine::LosCells::Type::int16
                   : v.type == CellType::uint16 ? engine::LosCells::Type::uint16
                   : v.type == CellType::int32  ? engine::LosCells::Type::int32
                                                : engine::LosCells::Type::float32;
    t.cells.cells = v.cells;
    t.cells.stride = v.row_stride > 0 ? v.row_stride : v.cols;
    t.cells.has_nodata = v.has_nodata;
    t.cells.nodata = v.nodata;
  } else {
    if (v.type == CellType::float32 && v.row_pointers == nullptr && (v.row_stride == 0 || v.row_stride == v.cols) &&
        !(v.has_nodata && !std::isnan(v.nodata))) {
      t.elev = static_cast<const float *>(v.cells);
    } else {
      const std::size_t rows = static_cast<std::size_t>(v.rows), cols = static_cast<std::size_t>(v.cols);
      t.floats.resize(rows * cols);
      engine::in_bands(bands(v.rows), team, [&](int b) {
        for (std::size_t r = static_cast<std::size_t>(b) * kBand; r < std::min(rows, static_cast<std::size_t>(b + 1) * kBand); ++r)
          for (std::size_t c = 0; c < cols; ++c)
            t.floats[r * cols + c] =
                static_cast<float>(terrain.elevation(static_cast<std::int64_t>(r), static_cast<std::int64_t>(c)));
      });
      t.elev = t.floats.data();
    }
    t.cells = engine::LosCells{};
    t.cells.cells = t.elev;
  }
  t.blocks = blocks ? std::move(blocks) : engine::los_blocks(t.cells, v.rows, v.cols, team);
}

}  // namespace

void prepare_line_of_sight(const Terrain &whole, const engine::Team &team) {
  Terrain::Impl &w = *whole.impl();
  std::lock_guard<std::mutex> hold(w.lock);
  if (!w.los_ready) {
    prepare_los(w, whole, team);
    w.los_ready = true;
  }
}

void share_blocks(const Terrain &part, const Terrain &whole, std::int64_t row, std::int64_t col) {
  prepare_line_of_sight(whole, engine::Team{1, nullptr});
  Terrain::Impl &w = *whole.impl(), &t = *part.impl();
  std::lock_guard<std::mutex> hold(t.lock);
  prepare_los(t, part, engine::Team{1, nullptr}, w.blocks);
  t.cells.block_row = row;
  t.cells.block_col = col;
  t.los_ready = true;
}

namespace {

// The threads of a call: the caller's executor, or the terrain's own pool,
// or threads started for the call when it asks for more than a pool has.
Status team_for(Terrain::Impl &t, const Options &o, engine::Team &team) {
  if (o.threads == 1) {
    team = {1, nullptr};
    return Status::ok;
  }
  Executor *pool = o.executor;
  if (pool == nullptr) {
    std::lock_guard<std::mutex> hold(t.lock);
    if (!t.pool) t.pool = std::make_unique<Executor>(hardware_threads());
    pool = t.pool.get();
  }
  if (pool->impl() == nullptr || (o.threads > pool->threads())) team = {o.threads > 0 ? o.threads : hardware_threads(), nullptr};
  else team = {o.threads > 0 ? o.threads : pool->threads(), pool->impl()};
  return Status::ok;
}

unsigned char *result_row(const ResultView &out, std::int64_t cols, std::int64_t r) {
  return out.row_pointers != nullptr ? out.row_pointers[r] : out.cells + r * (out.row_stride > 0 ? out.row_stride : cols);
}


float *value_row(const FloatResultView &out, std::int64_t cols, std::int64_t r) {
  return out.row_pointers != nullptr ? out.row_pointers[r] : out.cells + r * (out.row_stride > 0 ? out.row_stride : cols);
}

// Whether the limits of the view are all as given by default (none).
bool no_limits(const Options &o) {
  return o.min_distance == 0 && o.start_angle == 0 && o.end_angle == 0 && o.low_pitch == -90 && o.high_pitch == 90;
}

bool limits_valid(const Options &o) {
  const auto pitch = [](double p) { return std::isfinite(p) && p >= -90 && p <= 90; };
  return std::isfinite(o.min_distance) && o.min_distance >= 0 && std::isfinite(o.start_angle) &&
         std::isfinite(o.end_angle) && pitch(o.low_pitch) && pitch(o.high_pitch) && o.low_pitch <= o.high_pitch;
}

// Either out (verdicts) or values (the mode's floats) is given.
Status run(const Terrain &terrain, const Observer &observer, const Options &options, const ResultView *out_view,
           const FloatResultView *values, std::uint64_t &handled) noexcept {
  handled = 0;
  if (const Status s = terrain.check(); s != Status::ok) return s;
  const TerrainView &v = terrain.view();
  static const ResultView no_view;
  const ResultView &out = out_view != nullptr ? *out_view : no_view;
  if (out_view != nullptr) {
    if (out.cells == nullptr && out.row_pointers == nullptr) return Status::bad_options;
    if (out.row_pointers == nullptr && out.row_stride != 0 && out.row_stride < v.cols) return Status::bad_options;
    if (options.mode != Mode::visibility) return Status::bad_options;
  } else {
    if (values->cells == nullptr && values->row_pointers == nullptr) return Status::bad_options;
    if (values->row_pointers == nullptr && values->row_stride != 0 && values->row_stride < v.cols) return Status::bad_options;
    if (options.mode == Mode::visibility || options.method == Method::walk) return Status::bad_options;
  }
  if (observer.row < 0 || observer.row >= v.rows || observer.col < 0 || observer.col >= v.cols ||
      terrain.is_nodata(observer.row, observer.col))
    return Status::bad_observer;
  const bool walk = options.method == Method::walk;
  if (walk && (v.rows > INT_MAX || v.cols > INT_MAX)) return Status::too_large;
  if (walk && !no_limits(options)) return Status::bad_options;  // the walk has no limits of the view
  if (!walk && (!std::isfinite(observer.height) || !std::isfinite(observer.target_height) ||
                !std::isfinite(options.curvature) || !std::isfinite(options.max_distance) || options.max_distance < 0 ||
                !limits_valid(options)))
    return Status::bad_options;
  Terrain::Impl &t = *terrain.impl();
  std::atomic<bool> stop{false};
  try {
    engine::Team team;
    if (const Status s = team_for(t, options, team); s != Status::ok) return s;
    {
      std::lock_guard<std::mutex> hold(t.lock);
      if (walk && !t.walk_ready) {
        prepare_walk(t, terrain, team);
        t.walk_ready = true;
      }
      if (!walk && !t.los_ready) {
        prepare_los(t, terrain, team);
        t.los_ready = true;
      }
    }
    const auto report = [&](double share) {
      if (options.progress && !stop.load(std::memory_order_relaxed) && !options.progress(share))
        stop.store(true, std::memory_order_relaxed);
    };
    if (walk) {
      std::vector<unsigned char *> result(static_cast<std::size_t>(v.rows));
      for (std::int64_t r = 0; r < v.rows; ++r) result[static_cast<std::size_t>(r)] = result_row(out, v.cols, r);
      engine::WalkSweep s{t.int_rows.data(), result.data(), static_cast<int>(v.rows), static_cast<int>(v.cols),
                          static_cast<int>(observer.row), static_cast<int>(observer.col), team.threads};
      s.skip = options.walk_skip == Options::WalkSkip::on    ? engine::Skip::on
               : options.walk_skip == Options::WalkSkip::off ? engine::Skip::off
                                                             : engine::Skip::automatic;
      s.vector = options.walk_path != Options::WalkPath::portable;
      s.pool = team.pool;
      s.tops = t.tops.get();
      s.rows_int16 = t.int16_rows.empty() ? nullptr : t.int16_rows.data();
      s.rows_uint16 = t.uint16_rows.empty() ? nullptr : t.uint16_rows.data();
      s.nodata16 = t.nodata16;
      s.stop = &stop;
      const double rows = static_cast<double>(v.rows);
      engine::FinalRows final_rows;
      if (options.final_rows) final_rows = [&](int top, int bottom) { options.final_rows(top, bottom); };
      handled = engine::walk_sweep(
          s, options.progress ? engine::RowProgress([&](int row) { report(static_cast<double>(row) / rows); })
                              : engine::RowProgress(),
          final_rows);
    } else {
      engine::LosOptions lo;
      lo.observer_height = observer.height;
      lo.target_height = observer.target_height;
      lo.curvature = options.curvature;
      lo.max_distance = options.max_distance;
      lo.min_distance = options.min_distance;
      lo.start_angle = options.start_angle;
      lo.end_angle = options.end_angle;
      lo.low_pitch = options.low_pitch;
      lo.high_pitch = options.high_pitch;
      lo.mode = options.mode == Mode::ground ? engine::LosMode::ground
                : options.mode == Mode::dem  ? engine::LosMode::dem
                : options.mode == Mode::angle ? engine::LosMode::angle
                                              : engine::LosMode::visibility;
      lo.pixel_width = v.pixel_width;
      lo.pixel_height = v.pixel_height;
      lo.threads = team.threads;
      lo.pool = team.pool;
      lo.stop = &stop;
      const bool flat = values == nullptr && out.row_pointers == nullptr && (out.row_stride == 0 || out.row_stride == v.cols);
      // The values straight into the caller's cells when they lie in one block.
      const bool flat_values = values != nullptr && values->row_pointers == nullptr &&
                               (values->row_stride == 0 || values->row_stride == v.cols);
      // Rows final in the caller's own cells (verdicts or values), from the
      // top; none when they are copied there at the end.
      if (options.final_rows && (values == nullptr ? flat : flat_values))
        lo.final_rows = [&options, rows = v.rows](std::int64_t top) { options.final_rows(top, rows); };
      std::vector<unsigned char> buffer;
      if (!flat) buffer.resize(static_cast<std::size_t>(v.rows * v.cols));
      unsigned char *dest = flat ? out.cells : buffer.data();
      std::vector<float> value_buffer;
      if (values != nullptr && !flat_values) value_buffer.resize(static_cast<std::size_t>(v.rows * v.cols));
      float *value_dest = values == nullptr ? nullptr : flat_values ? values->cells : value_buffer.data();
      if (v.geographic.on)
        engine::geodesic_viewshed(t.elev, v.rows, v.cols, observer.row, observer.col, lo, v.geographic, dest,
                                  options.progress ? engine::ShareProgress(report) : engine::ShareProgress(), value_dest);
      else
        engine::los_viewshed(t.cells, v.rows, v.cols, observer.row, observer.col, lo, dest,
                             options.progress ? engine::ShareProgress(report) : engine::ShareProgress(), t.blocks.get(),
                             value_dest);
      if (values == nullptr && !flat && !stop.load())
        for (std::int64_t r = 0; r < v.rows; ++r) std::copy_n(dest + r * v.cols, v.cols, result_row(out, v.cols, r));
      if (values != nullptr && !flat_values && !stop.load())
        for (std::int64_t r = 0; r < v.rows; ++r) std::copy_n(value_dest + r * v.cols, v.cols, value_row(*values, v.cols, r));
    }
    if (stop.load()) return Status::cancelled;
    if (walk) report(1.0);
    return stop.load() ? Status::cancelled : Status::ok;
  } catch (const std::bad_alloc &) {
    return Status::out_of_memory;
  } catch (const std::system_error &) {
    return Status::out_of_memory;  // no thread could be had
  } catch (...) {
    return Status::out_of_memory;
  }
}

}  // namespace

Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options,
                const ResultView &out) noexcept {
  std::uint64_t handled = 0;
  return run(terrain, observer, options, &out, nullptr, handled);
}

Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options, const ResultView &out,
                std::uint64_t &handled) noexcept {
  return run(terrain, observer, options, &out, nullptr, handled);
}

Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options,
                const FloatResultView &out) noexcept {
  std::uint64_t handled = 0;
  return run(terrain, observer, options, nullptr, &out, handled);
}

}  // namespace harnolt
