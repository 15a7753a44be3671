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
#include <vector>

#include "engine/los.h"
#include "engine/walk_sweep.h"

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

struct Executor::Impl {
  unsigned threads = 1;
};

Executor::Executor(unsigned threads) : impl_(new (std::nothrow) Impl) {
  if (impl_) impl_->threads = threads > 0 ? threads : hardware_threads();
}
Executor::~Executor() = default;
unsigned Executor::threads() const noexcept { return impl_ ? impl_->threads : 1; }

struct Terrain::Impl {
  TerrainView view;
  std::mutex lock;
  // The cells in the forms the methods read, when the view's is another.
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::vector<int *> int_rows;
  bool floats_ready = false, ints_ready = false;
};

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
  if (!(std::isfinite(v.pixel_width) && v.pixel_width > 0 && std::isfinite(v.pixel_height) && v.pixel_height > 0))
    return Status::bad_terrain;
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

}  // namespace

Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options,
                const ResultView &out) noexcept {
  std::uint64_t handled = 0;
  return viewshed(terrain, observer, options, out, handled);
}

Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options, const ResultView &out,
                std::uint64_t &handled) noexcept {
  handled = 0;
  if (const Status s = terrain.check(); s != Status::ok) return s;
  const TerrainView &v = terrain.view();
  if (out.cells == nullptr && out.row_pointers == nullptr) return Status::bad_options;
  if (out.row_pointers == nullptr && out.row_stride != 0 && out.row_stride < v.cols) return Status::bad_options;
  if (observer.row < 0 || observer.row >= v.rows || observer.col < 0 || observer.col >= v.cols ||
      terrain.is_nodata(observer.row, observer.col))
    return Status::bad_observer;
  if (!std::isfinite(observer.height) || !std::isfinite(observer.target_height) || !std::isfinite(options.curvature) ||
      !std::isfinite(options.max_distance))
    return Status::bad_options;
  const unsigned threads = options.threads > 0 ? options.threads
                           : options.executor != nullptr ? options.executor->threads()
                                                         : hardware_threads();
  Terrain::Impl &t = terrain.impl();
  try {
    if (options.method == Method::walk) {
      std::vector<int *> rows;
      {
        std::lock_guard<std::mutex> hold(t.lock);
        if (!t.ints_ready) {
          t.ints.resize(static_cast<std::size_t>(v.rows * v.cols));
          for (std::int64_t r = 0; r < v.rows; ++r)
            for (std::int64_t c = 0; c < v.cols; ++c)
              t.ints[static_cast<std::size_t>(r * v.cols + c)] = walk_int(terrain.elevation(r, c));
          t.int_rows.resize(static_cast<std::size_t>(v.rows));
          for (std::int64_t r = 0; r < v.rows; ++r) t.int_rows[static_cast<std::size_t>(r)] = t.ints.data() + r * v.cols;
          t.ints_ready = true;
        }
      }
      std::vector<unsigned char *> result(static_cast<std::size_t>(v.rows));
      for (std::int64_t r = 0; r < v.rows; ++r)
        result[static_cast<std::size_t>(r)] =
            out.row_pointers != nullptr ? out.row_pointers[r]
                                        : out.cells + r * (out.row_stride > 0 ? out.row_stride : v.cols);
      engine::WalkSweep s{t.int_rows.data(), result.data(), static_cast<int>(v.rows), static_cast<int>(v.cols),
                          static_cast<int>(observer.row), static_cast<int>(observer.col), threads};
      s.skip = options.walk_skip == Options::WalkSkip::on    ? engine::Skip::on
               : options.walk_skip == Options::WalkSkip::off ? engine::Skip::off
                                                             : engine::Skip::automatic;
      const auto rows_n = v.rows;
      handled = engine::walk_sweep(
          s,
          [&](int row) {
            if (options.progress) (void)options.progress(static_cast<double>(row) / static_cast<double>(rows_n));
          },
          [&](int top, int bottom) {
            if (options.final_rows) options.final_rows(top, bottom);
          });
      return Status::ok;
    }
    {
      std::lock_guard<std::mutex> hold(t.lock);
      if (!t.floats_ready) {
        t.floats.resize(static_cast<std::size_t>(v.rows * v.cols));
        for (std::int64_t r = 0; r < v.rows; ++r)
          for (std::int64_t c = 0; c < v.cols; ++c)
            t.floats[static_cast<std::size_t>(r * v.cols + c)] = static_cast<float>(terrain.elevation(r, c));
        t.floats_ready = true;
      }
    }
    engine::LosOptions lo;
    lo.observer_height = observer.height;
    lo.target_height = observer.target_height;
    lo.curvature = options.curvature;
    lo.max_distance = options.max_distance;
    lo.pixel_width = v.pixel_width;
    lo.pixel_height = v.pixel_height;
    lo.threads = threads;
    const bool flat = out.row_pointers == nullptr && (out.row_stride == 0 || out.row_stride == v.cols);
    std::vector<unsigned char> buffer;
    if (!flat) buffer.resize(static_cast<std::size_t>(v.rows * v.cols));
    unsigned char *dest = flat ? out.cells : buffer.data();
    engine::los_viewshed(t.floats.data(), v.rows, v.cols, observer.row, observer.col, lo, dest, [&](double share) {
      if (options.progress) (void)options.progress(share);
    });
    if (!flat)
      for (std::int64_t r = 0; r < v.rows; ++r) {
        unsigned char *row = out.row_pointers != nullptr ? out.row_pointers[r] : out.cells + r * out.row_stride;
        std::copy_n(dest + r * v.cols, v.cols, row);
      }
    return Status::ok;
  } catch (const std::bad_alloc &) {
    return Status::out_of_memory;
  } catch (...) {
    return Status::out_of_memory;
  }
}

}  // namespace harnolt
