// Many observers on one terrain: their viewsheds counted per cell.
//
// Observers run side by side, one a worker, each into a verdict buffer of
// its own, then add the buffer into the counts band by band under one lock
// a band of rows, so no lock is taken per cell and the adds of observers far
// apart never meet. An observer with a range works on the window of the
// cells in range plus one: a sight line toward a target runs inside the box
// of its two ends, so the window gives every verdict the whole grid gives
// there and reads nothing else. Counts are sums of integers, the same in
// any order, so any thread count gives the same counts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "engine/shared_blocks.h"
#include "engine/viewshed.h"
#include "engine/workers.h"

namespace harnolt {

namespace {

constexpr std::int64_t kBandRows = 32;  // rows of the counts under one lock
// The verdict buffers and the line of sight's own work for the observers
// running at once stay within this, or that of one observer when larger:
// a byte of verdict a cell, and for a window its own block maxima and slope
// bounds (0.67 bytes a cell; the whole grid's are made once and shared, and
// on cells in one block the windows share them too, keeping only their
// slope bounds).
constexpr double kWorkBudget = 1024.0 * 1024 * 1024;
constexpr double kWorkPerCell = 2;

std::size_t cell_size(CellType t) { return t == CellType::uint16 || t == CellType::int16 ? 2 : 4; }

std::uint32_t *count_row(const CountView &v, std::int64_t cols, std::int64_t r) {
  return v.cells + r * (v.row_stride > 0 ? v.row_stride : cols);
}

bool limits_valid(const Options &o) {
  const auto pitch = [](double p) { return std::isfinite(p) && p >= -90 && p <= 90; };
  return std::isfinite(o.min_distance) && o.min_distance >= 0 && std::isfinite(o.start_angle) &&
         std::isfinite(o.end_angle) && pitch(o.low_pitch) && pitch(o.high_pitch) && o.low_pitch <= o.high_pitch;
}

bool no_limits(const Options &o) {
  return o.min_distance == 0 && o.start_angle == 0 && o.end_angle == 0 && o.low_pitch == -90 && o.high_pitch == 90;
}

// Observers are handed out in the Z-order of the tiles of kTile x kTile
// cells that hold them, a few successive ones to a thread at a time, so that
// a thread's next window mostly overlaps its last and finds the terrain and
// the counts it reads still in its cache.
constexpr std::int64_t kTile = 64;
constexpr std::size_t kMostAtOnce = 16;  // successive observers a thread takes at most

std::uint64_t z_order(std::uint64_t r, std::uint64_t c) {
  const auto spread = [](std::uint64_t x) {
    x &= 0xffffffffu;
    x = (x | x << 16) & 0x0000ffff0000ffffull;
    x = (x | x << 8) & 0x00ff00ff00ff00ffull;
    x = (x | x << 4) & 0x0f0f0f0f0f0f0f0full;
    x = (x | x << 2) & 0x3333333333333333ull;
    return (x | x << 1) & 0x5555555555555555ull;
  };
  return spread(r) << 1 | spread(c);
}

// The next observers of n for one thread: [first, first + taken), fewer as
// fewer are left so that the threads end together; none when all are taken.
struct Handout {
  std::atomic<std::size_t> next{0};
  std::size_t n = 0, share = 1;
  bool take(std::size_t &first, std::size_t &taken) {
    std::size_t at = next.load(std::memory_order_relaxed);
    do {
      if (at >= n) return false;
      taken = std::clamp<std::size_t>((n - at) / share, 1, kMostAtOnce);
    } while (!next.compare_exchange_weak(at, at + taken, std::memory_order_relaxed));
    first = at;
    return true;
  }
};

// The cells one observer works on: the whole grid, or a window of it.
struct Window {
  std::int64_t r0 = 0, c0 = 0, rows = 0, cols = 0;
  bool whole = true;
  double cells() const { return static_cast<double>(rows) * static_cast<double>(cols); }
};

// The box of the cells within range of (row, col), plus one cell for the
// rounding of the distance, clipped to the grid; the whole grid without a
// range or on a geographic grid, whose cells are no fixed size.
Window window_of(const TerrainView &v, const Observer &o, double range) {
  Window w{0, 0, v.rows, v.cols, true};
  if (!(range > 0) || v.geographic.on) return w;
  const double hr = std::floor(range / v.pixel_height) + 1, hc = std::floor(range / v.pixel_width) + 1;
  if (hr >= static_cast<double>(v.rows) && hc >= static_cast<double>(v.cols)) return w;
  const auto span = [](std::int64_t at, double half, std::int64_t n, std::int64_t &lo, std::int64_t &len) {
    const double l = std::max(0.0, static_cast<double>(at) - half), h = std::min(static_cast<double>(n - 1), static_cast<double>(at) + half);
    lo = static_cast<std::int64_t>(l);
    len = static_cast<std::int64_t>(h) - lo + 1;
  };
  span(o.row, hr, v.rows, w.r0, w.rows);
  span(o.col, hc, v.cols, w.c0, w.cols);
  w.whole = w.rows == v.rows && w.cols == v.cols;
  return w;
}

// The window's cells as a view of the caller's, without a copy.
TerrainView window_view(const TerrainView &v, const Window &w, std::vector<const void *> &rows) {
  TerrainView s = v;
  s.rows = w.rows;
  s.cols = w.cols;
  const std::size_t size = cell_size(v.type);
  if (v.row_pointers != nullptr) {
    rows.resize(static_cast<std::size_t>(w.rows));
    for (std::int64_t r = 0; r < w.rows; ++r)
      rows[static_cast<std::size_t>(r)] =
          static_cast<const char *>(v.row_pointers[w.r0 + r]) + static_cast<std::size_t>(w.c0) * size;
    s.row_pointers = rows.data();
  } else {
    const std::int64_t stride = v.row_stride > 0 ? v.row_stride : v.cols;
    s.cells = static_cast<const char *>(v.cells) + static_cast<std::size_t>(w.r0 * stride + w.c0) * size;
    s.row_stride = stride;
  }
  return s;
}

// The counts, with one lock a band of rows.
class Tally {
 public:
  Tally(const CountView &counts, const CountView &covering, std::int64_t rows, std::int64_t cols, bool walk)
      : counts_(counts), covering_(covering), cols_(cols), walk_(walk),
        locks_(new std::mutex[static_cast<std::size_t>((rows + kBandRows - 1) / kBandRows)]) {}

  // Adds the verdicts of one observer over window w (row stride w.cols);
  // returns the cells it sees. Bands another observer holds are left for
  // later, and waited for only when nothing else is left.
  std::uint64_t add(const Window &w, const unsigned char *verdicts) {
    std::uint64_t seen = 0;
    // A vector of this call's own, not a thread-local: a loaded module's
    // thread-local storage is allocated on first use, and under a memory
    // limit the loader ends the process there instead of failing the call.
    std::vector<std::int64_t> left;
    for (std::int64_t b = w.r0 / kBandRows; b <= (w.r0 + w.rows - 1) / kBandRows; ++b) left.push_back(b);
    while (!left.empty()) {
      bool any = false;
      for (std::size_t k = 0; k < left.size();) {
        std::mutex &m = locks_[static_cast<std::size_t>(left[k])];
        if (!m.try_lock()) {
          ++k;
          continue;
        }
        seen += add_band(w, verdicts, left[k]);
        m.unlock();
        left[k] = left.back();
        left.pop_back();
        any = true;
      }
      if (!any && !left.empty()) {
        std::lock_guard<std::mutex> hold(locks_[static_cast<std::size_t>(left.back())]);
        seen += add_band(w, verdicts, left.back());
        left.pop_back();
      }
    }
    return seen;
  }

 private:
  std::uint64_t add_band(const Window &w, const unsigned char *verdicts, std::int64_t band) {
    const std::int64_t lo = std::max(w.r0, band * kBandRows), hi = std::min(w.r0 + w.rows, (band + 1) * kBandRows);
    std::uint64_t seen = 0;
    for (std::int64_t r = lo; r < hi; ++r) {
      const unsigned char *v = verdicts + (r - w.r0) * w.cols;
      std::uint32_t *n = count_row(counts_, cols_, r) + w.c0;
      std::uint32_t row_seen = 0;
      for (std::int64_t c = 0; c < w.cols; ++c) {
        const std::uint32_t one = v[c] == Verdict::visible;
        n[c] += one;
        row_seen += one;
      }
      seen += row_seen;
      if (covering_.cells == nullptr) continue;
      std::uint32_t *m = count_row(covering_, cols_, r) + w.c0;
      // The walk gives every cell a verdict; the line of sight none out of
      // range or on nodata.
      if (walk_)
        for (std::int64_t c = 0; c < w.cols; ++c) m[c] += 1;
      else
        for (std::int64_t c = 0; c < w.cols; ++c) m[c] += v[c] <= Verdict::visible;
    }
    return seen;
  }

  CountView counts_, covering_;
  std::int64_t cols_;
  bool walk_;
  std::unique_ptr<std::mutex[]> locks_;
};

struct Failure {
  std::atomic<int> status{static_cast<int>(Status::ok)};
  void set(Status s) {
    int ok = static_cast<int>(Status::ok);
    status.compare_exchange_strong(ok, static_cast<int>(s));
  }
  bool failed() const { return status.load(std::memory_order_relaxed) != static_cast<int>(Status::ok); }
};

}  // namespace

Status cumulative(const Terrain &terrain, const Observer *observers, std::size_t count, const double *max_distances,
                  const Options &options, const CountView &counts, const CountView &covering,
                  ObserverRun *runs) noexcept {
  if (const Status s = terrain.check(); s != Status::ok) return s;
  const TerrainView &v = terrain.view();
  const bool walk = options.method == Method::walk;
  if (counts.cells == nullptr || (counts.row_stride != 0 && counts.row_stride < v.cols)) return Status::bad_options;
  if (covering.cells != nullptr && covering.row_stride != 0 && covering.row_stride < v.cols) return Status::bad_options;
  if (covering.cells == counts.cells) return Status::bad_options;
  if (count > 0 && observers == nullptr) return Status::bad_options;
  if (options.mode != Mode::visibility) return Status::bad_options;
  const auto range_of = [&](std::size_t k) { return max_distances != nullptr ? max_distances[k] : options.max_distance; };
  // Everything checked before any count changes: a bad option fails the
  // call as a whole, never half-way.
  if (walk) {
    if (!no_limits(options) || options.max_distance != 0) return Status::bad_options;  // the walk has no range
    for (std::size_t k = 0; k < count; ++k)
      if (range_of(k) != 0) return Status::bad_options;
  } else {
    if (!std::isfinite(options.curvature) || !std::isfinite(options.max_distance) || options.max_distance < 0 ||
        !limits_valid(options))
      return Status::bad_options;
    for (std::size_t k = 0; k < count; ++k)
      if (!std::isfinite(range_of(k)) || range_of(k) < 0 || !std::isfinite(observers[k].height) ||
          !std::isfinite(observers[k].target_height))
        return Status::bad_options;
  }
  Failure failure;
  try {
    // Which observers run, and on what cells: those with a small window
    // first, one thread each; the larger after them, as many at once as
    // the work budget holds, sharing the threads out.
    std::vector<std::size_t> small, large;
    std::vector<Window> windows(count);
    unsigned threads = options.threads == 1 ? 1u
                       : options.threads > 0 ? options.threads
                       : options.executor != nullptr ? options.executor->threads()
                                                     : hardware_threads();
    std::unique_ptr<Executor> own;
    Executor *pool = options.executor;
    if (threads > 1 && (pool == nullptr || pool->threads() < threads)) {
      own = std::make_unique<Executor>(threads);
      pool = own.get();
    }
    if (threads > 1 && pool->impl() == nullptr) threads = 1;
    double large_cells = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const Observer &o = observers[k];
      if (runs != nullptr) runs[k] = ObserverRun{};
      if (o.row < 0 || o.row >= v.rows || o.col < 0 || o.col >= v.cols || terrain.is_nodata(o.row, o.col)) {
        if (runs != nullptr) runs[k].status = Status::bad_observer;
        continue;
      }
      windows[k] = walk ? Window{0, 0, v.rows, v.cols, true} : window_of(v, o, range_of(k));
      if (windows[k].cells() * kWorkPerCell * threads <= kWorkBudget) {
        small.push_back(k);
      } else {
        large.push_back(k);
        large_cells = std::max(large_cells, windows[k].cells());
      }
    }
    const unsigned at_once =
        large.empty() ? 1u
                      : static_cast<unsigned>(std::clamp(std::floor(kWorkBudget / (large_cells * kWorkPerCell)), 1.0,
                                                         static_cast<double>(threads)));
    Tally tally(counts, covering, v.rows, v.cols, walk);
    // The windows take the whole grid's block maxima, made here once on
    // every thread, rather than each its own (a twentieth of a window's
    // time, 403 x 403 cells).
    const bool share = !walk && shares_blocks(terrain) &&
                       std::any_of(windows.begin(), windows.end(), [](const Window &w) { return !w.whole; });
    if (share) prepare_line_of_sight(terrain, engine::Team{threads, pool != nullptr ? pool->impl() : nullptr});
    // Progress by observers done, the skipped ones counted done at once.
    std::atomic<std::int64_t> done{static_cast<std::int64_t>(count - small.size() - large.size())};
    engine::Reporter reporter(options.progress ? std::function<bool(std::int64_t)>([&](std::int64_t k) {
      return options.progress(static_cast<double>(k + 1) / static_cast<double>(count));
    })
                                               : std::function<bool(std::int64_t)>());
    reporter.reach(done.load());
    const auto one = [&](std::size_t k, unsigned inner_threads, std::vector<unsigned char> &buffer,
                         std::vector<const void *> &rows) {
      const Window &w = windows[k];
      Observer o = observers[k];
      Options inner = options;
      inner.threads = inner_threads;
      inner.executor = pool;
      inner.max_distance = range_of(k);
      inner.final_rows = nullptr;
      inner.progress = [&](double) { return !reporter.stopped() && !failure.failed(); };
      buffer.resize(static_cast<std::size_t>(w.rows * w.cols));
      Status s;
      if (w.whole) {
        s = viewshed(terrain, o, inner, ResultView{buffer.data(), 0, nullptr});
      } else {
        const Terrain part(window_view(v, w, rows));
        if (share) share_blocks(part, terrain, w.r0, w.c0);
        o.row -= w.r0;
        o.col -= w.c0;
        s = viewshed(part, o, inner, ResultView{buffer.data(), 0, nullptr});
      }
      if (s != Status::ok) {
        if (s != Status::cancelled || !reporter.stopped()) failure.set(s);
        return;
      }
      const std::uint64_t seen = tally.add(w, buffer.data());
      if (runs != nullptr) runs[k].visible = seen;
      reporter.reach(done.fetch_add(1, std::memory_order_relaxed) + 1);
    };
    const auto going = [&] { return !reporter.stopped() && !failure.failed(); };
    if (!small.empty()) {
      std::stable_sort(small.begin(), small.end(), [&](std::size_t a, std::size_t b) {
        const auto key = [&](std::size_t k) {
          return z_order(static_cast<std::uint64_t>(observers[k].row / kTile), static_cast<std::uint64_t>(observers[k].col / kTile));
        };
        return key(a) < key(b);
      });
      const int workers = static_cast<int>(std::min<std::size_t>(small.size(), threads));
      Handout handout;
      handout.n = small.size();
      handout.share = 4 * static_cast<std::size_t>(workers);
      engine::in_bands(workers, engine::Team{threads, pool != nullptr ? pool->impl() : nullptr}, [&](int) {
        std::vector<unsigned char> buffer;
        std::vector<const void *> rows;
        for (std::size_t first = 0, taken = 0; going() && handout.take(first, taken);)
          for (std::size_t i = first; i < first + taken && going(); ++i)
            // The last observers ask for every thread: the pool's threads
            // whose own observers are done join them, rather than wait idle.
            one(small[i], small.size() - i < threads ? threads : 1, buffer, rows);
      });
    }
    if (!large.empty() && going()) {
      // Worker j of at_once takes threads / at_once threads, the first
      // threads % at_once one more.
      std::atomic<std::size_t> next{0};
      engine::in_bands(static_cast<int>(std::min<std::size_t>(large.size(), at_once)),
                       engine::Team{threads, pool != nullptr ? pool->impl() : nullptr}, [&](int j) {
                         const unsigned mine = threads / at_once + (static_cast<unsigned>(j) < threads % at_once ? 1 : 0);
                         std::vector<unsigned char> buffer;
                         std::vector<const void *> rows;
                         for (std::size_t i; going() && (i = next++) < large.size();)
                           one(large[i], std::max(1u, mine), buffer, rows);
                       });
    }
    if (failure.failed()) return static_cast<Status>(failure.status.load());
    if (reporter.stopped()) return Status::cancelled;
    reporter.finish(static_cast<std::int64_t>(count));
    return reporter.stopped() ? Status::cancelled : Status::ok;
  } catch (const std::bad_alloc &) {
    return Status::out_of_memory;
  } catch (const std::system_error &) {
    return Status::out_of_memory;  // no thread could be had
  } catch (...) {
    return Status::out_of_memory;
  }
}

}  // namespace harnolt
