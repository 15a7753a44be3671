// The line of sight's fan bounds (docs/los-bounds.md, "Fan bounds, level by
// level") and the terrain's pyramid of block maxima, with the reading of
// cells in their own type that both share. Engine-internal: included by the
// line of sight.
#ifndef HARNOLT_ENGINE_LOS_FAN_H
#define HARNOLT_ENGINE_LOS_FAN_H

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "engine/los.h"
#include "engine/workers.h"

namespace engine {

// A place in the elevations as the caller holds them (16- or 32-bit
// integers, floats): reading gives the elevation as a double, NaN for
// nodata, so that no copy of the grid in another type is needed.
template <class T>
struct CellPtr {
  // The nodata value in the cells' own type, or one that no cell holds:
  // for integers a 64-bit value beyond their range, for floats NaN.
  using Nodata = std::conditional_t<std::is_floating_point_v<T>, T, std::int64_t>;
  const T *p;
  Nodata nd;
  double at(T v) const {
    if constexpr (std::is_floating_point_v<T>) return v == nd ? NAN : static_cast<double>(v);
    else return static_cast<std::int64_t>(v) == nd ? NAN : static_cast<double>(v);
  }
  double operator*() const { return at(*p); }
  double operator[](std::int64_t k) const { return at(p[k]); }
  CellPtr operator+(std::int64_t k) const { return {p + k, nd}; }
  CellPtr operator-(std::int64_t k) const { return {p - k, nd}; }
};

// The nearest float at or above v (at or below it with down), so that a
// bound kept as a float still holds for 32-bit integers beyond 2^24.
inline float float_above(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
  return f;
}
inline float float_below(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, -INFINITY);
  return f;
}

// Block maxima: at level L (2, 3, ...) block (i, j) of size B = 2^L holds the
// largest elevation of the cells in rows [iB - 1, (i + 1)B + 1] and columns
// [jB - 1, (j + 1)B + 1], nodata left out (-inf when there is none). A
// crossing whose position lies in [iB, (i + 1)B] x [jB, (j + 1)B] uses only
// cells of that block, even when rounding moves it a little.
class BlockMaxima {
 public:
  // Blocks of 4 x 4 cells at the finest: finer ones would cost more memory
  // than the budget leaves beside the fan bounds.
  static constexpr int kFirstLevel = 2;

  // row_of(r, buf) gives the values of row r as doubles, in buf or
  // elsewhere; NaN and -inf never win. low16: for 16-bit cells, the lowest
  // value of their type, and the first level is kept in 16 bits from there
  // (exact, and half the memory); NaN for other cells.
  template <class RowOf>
  BlockMaxima(std::int64_t rows, std::int64_t cols, const Team &threads, const RowOf &row_of, double low16 = NAN)
      : base16_(low16) {
    for (int level = kFirstLevel;; ++level) {
      const std::int64_t b = std::int64_t{1} << level;
      const std::int64_t nr = (rows - 1) / b + 1, nc = (cols - 1) / b + 1;
      nr_.push_back(nr);
      nc_.push_back(nc);
      if (level == kFirstLevel && narrow()) {
        first16_.resize(static_cast<std::size_t>(nr * nc));
        max_.emplace_back();
      } else {
        max_.emplace_back(static_cast<std::size_t>(nr * nc));
      }
      if (nr == 1 && nc == 1) break;
    }
    build_first(rows, cols, threads, row_of);
    for (std::size_t k = 1; k < max_.size(); ++k) build_next(k);
  }

  int top() const { return kFirstLevel - 1 + static_cast<int>(max_.size()); }
  std::int64_t block_rows(int level) const { return nr_[static_cast<std::size_t>(level - kFirstLevel)]; }
  std::int64_t block_cols(int level) const { return nc_[static_cast<std::size_t>(level - kFirstLevel)]; }
  // A level's maxima as floats; none for the first level when it is kept in
  // 16 bits (first16).
  const float *level(int level) const {
    return level == kFirstLevel && narrow() ? nullptr : max_[static_cast<std::size_t>(level - kFirstLevel)].data();
  }
  bool narrow() const { return !std::isnan(base16_); }
  const std::uint16_t *first16() const { return first16_.data(); }
  // A block of the first level kept in 16 bits. One without a height reads
  // as the type's lowest value: still at least every height it holds.
  float decode16(std::uint16_t v) const { return static_cast<float>(base16_ + v); }
  float at(int level, std::int64_t k) const {
    const float *l = this->level(level);
    return l != nullptr ? l[k] : decode16(first16_[static_cast<std::size_t>(k)]);
  }
  // The largest magnitude of an elevation, 0 when there is none.
  double magnitude() const {
    const double hi = at(top(), 0), lo = low_;
    return std::max(std::isinf(hi) ? 0 : std::fabs(hi), std::isinf(lo) ? 0 : std::fabs(lo));
  }

 private:
  // The first level from the cells: a window of B + 3 cells every B cells.
  // Per row of blocks, the highest of each column over its rows first, then
  // the blocks' windows along that; the lowest elevation from each row once,
  // from the row of blocks whose own rows hold it.
  template <class RowOf>
  void build_first(std::int64_t rows, std::int64_t cols, const Team &threads, const RowOf &row_of) {
    constexpr std::int64_t kB = std::int64_t{1} << kFirstLevel;
    const std::int64_t nr = nr_[0], nc = nc_[0];
    std::vector<float> &out = max_[0];
    std::atomic<std::int64_t> next{0};
    std::mutex lock;
    const auto work = [&] {
      double low = INFINITY, lows[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
      std::vector<double> acc(static_cast<std::size_t>(nc)), col(static_cast<std::size_t>(cols)), buf(static_cast<std::size_t>(cols));
      for (std::int64_t i; (i = next++) < nr;) {
        std::fill(col.begin(), col.end(), -INFINITY);
        const std::int64_t r_lo = std::max<std::int64_t>(0, kB * i - 1), r_hi = std::min(rows - 1, kB * i + kB + 1);
        for (std::int64_t r = r_lo; r <= r_hi; ++r) {
          const double *row = row_of(r, buf.data());
          for (std::int64_t c = 0; c < cols; ++c) col[static_cast<std::size_t>(c)] = row[c] > col[static_cast<std::size_t>(c)] ? row[c] : col[static_cast<std::size_t>(c)];  // NaN never wins
          // The lowest in four lanes, which the compiler can keep in one
          // register: only its magnitude is used, so which of 0 and -0 a
          // lane keeps does not matter.
          if (r >= kB * i && r < kB * i + kB) {
            std::int64_t c = 0;
            for (; c + 4 <= cols; c += 4)
              for (int k = 0; k < 4; ++k) lows[k] = row[c + k] < lows[k] ? row[c + k] : lows[k];
            for (; c < cols; ++c) low = row[c] < low ? row[c] : low;
          }
        }
        for (std::int64_t j = 0; j < nc; ++j) {
          const std::int64_t c_lo = std::max<std::int64_t>(0, kB * j - 1), c_hi = std::min(cols - 1, kB * j + kB + 1);
          double m = -INFINITY;
          for (std::int64_t c = c_lo; c <= c_hi; ++c) m = col[static_cast<std::size_t>(c)] > m ? col[static_cast<std::size_t>(c)] : m;
          acc[static_cast<std::size_t>(j)] = m;
        }
        if (narrow())
          for (std::int64_t j = 0; j < nc; ++j) {
            const double m = acc[static_cast<std::size_t>(j)];
            first16_[static_cast<std::size_t>(i * nc + j)] = static_cast<std::uint16_t>(m == -INFINITY ? 0 : m - base16_);
          }
        else
          for (std::int64_t j = 0; j < nc; ++j) out[static_cast<std::size_t>(i * nc + j)] = float_above(acc[static_cast<std::size_t>(j)]);
      }
      for (const double l : lows) low = l < low ? l : low;
      std::lock_guard<std::mutex> hold(lock);
      low_ = std::min(low_, float_below(low));
    };
    run_on_threads(threads, work);
  }

  // A block's window is the union of its (up to) four children's windows.
  void build_next(std::size_t k) {
    const std::int64_t nr = nr_[k], nc = nc_[k], cr = nr_[k - 1], cc = nc_[k - 1];
    const int child = kFirstLevel + static_cast<int>(k) - 1;
    std::vector<float> &out = max_[k];
    for (std::int64_t i = 0; i < nr; ++i)
      for (std::int64_t j = 0; j < nc; ++j) {
        float m = -INFINITY;
        for (std::int64_t a = 2 * i; a <= std::min(2 * i + 1, cr - 1); ++a)
          for (std::int64_t b = 2 * j; b <= std::min(2 * j + 1, cc - 1); ++b) m = std::max(m, at(child, a * cc + b));
        out[static_cast<std::size_t>(i * nc + j)] = m;
      }
  }

  std::vector<std::int64_t> nr_, nc_;
  std::vector<std::vector<float>> max_;
  double base16_;
  std::vector<std::uint16_t> first16_;
  float low_ = INFINITY;
};

// floor(n / d) for 0 <= n < 2^53, 0 < d, from inv_d ~ 1 / d: the product is
// within one of the quotient, then set right in integers, without a division.
inline std::int64_t floor_by(std::int64_t n, std::int64_t d, double inv_d) {
  std::int64_t q = static_cast<std::int64_t>(static_cast<double>(n) * inv_d);
  while (q * d > n) --q;
  while ((q + 1) * d <= n) ++q;
  return q;
}

// Fan bounds: for every sight line, one number that is at least (h - drop(s)
// - E) / s for every crossing of the line up to a given major position a
// (see Los::Axis), looked up in O(1), and close to the line's own crest.
//
// In each octant around the observer (cells (j, y): j >= 0 along the major
// axis, 0 <= y <= j along the minor one), level L has the fan of lines from
// the observer through (J, i), J = 2^L, i = 0 .. J. Lines i and i + 1 make
// pair i; every line whose minor coordinate at J lies in [i, i + 1] lies
// between them at every j <= J, where they are j / J <= 1 apart, so each of
// its crossings at major position j uses only cells (j, y), floor(i j / J)
// <= y <= floor((i + 1) j / J) + 1, and a crossing of the other family in
// (j - 1, j) uses one such cell at j - 1 and one at j. alpha (as for the
// pyramid's slope bounds) bounds what any crossing using a cell can show, so
// the largest alpha over those cells of positions 0 .. P bounds every
// crossing of every line of the pair up to P. Pair i of level L lies within
// pair i / 2 of level L - 1, so a pair's bound over positions up to J / 2 is
// its parent's whole bound, and each level walks only (J / 2, J], keeping
// the bound every G positions. Beyond kFullLevel a pair spans 2^w lines
// (the same argument with w + 1 cells between them at J). Rounding that
// moves a crossing across a cell boundary weighs the cell beyond by about
// 1e-16: far inside the slack. docs/los-bounds.md has the whole argument.
template <class T>
class Fan {
 public:
  static constexpr int kFirstLevel = 5;  // positions 0 .. 32 one by one
  // Kept bounds per pair and level beyond the first: the more, the fewer
  // crossings a visible target is stepped through to reach one.
  static constexpr std::int64_t kSteps = 128;
  // Beyond this level a pair spans 2, 4, ... lines of its fan, so that no
  // level has more than 2^kFullLevel pairs to work out.
  static constexpr int kFullLevel = 9;
  // Up to this position the minor crossings of narrow pairs are bounded
  // one by one, each at its own distances: one value for all of them at j
  // takes a falling crossing at j's distance, up to twice its own.
  static constexpr std::int64_t kNearMinor = 64;

  Fan(CellPtr<T> elev, std::int64_t stride, std::int64_t rows, std::int64_t cols, std::int64_t r0, std::int64_t c0,
      const LosOptions &opt, double eye)
      : elev_(elev), rows_(rows), cols_(stride), eye_(eye), kc_(opt.curvature / (2 * kEarthRadius)),
        s_min_(std::min(opt.pixel_width, opt.pixel_height)), side_(std::max(opt.pixel_width, opt.pixel_height)),
        range_(opt.max_distance > 0 ? opt.max_distance : INFINITY) {
    int top = kFirstLevel;
    for (int o = 0; o < 8; ++o) {
      Octant &q = oct_[o];
      q.rows_major = (o & 4) != 0;
      q.sm = (o & 2) ? -1 : 1;
      q.sn = (o & 1) ? -1 : 1;
      const std::int64_t n_major = q.rows_major ? rows : cols;
      q.m0 = q.rows_major ? r0 : c0;
      q.n0 = q.rows_major ? c0 : r0;
      q.k_max = q.sm > 0 ? n_major - 1 - q.m0 : q.m0;
      q.m_max = q.sn > 0 ? (q.rows_major ? cols : rows) - 1 - q.n0 : q.n0;
      q.p_major = q.rows_major ? opt.pixel_height : opt.pixel_width;
      q.p_minor = q.rows_major ? opt.pixel_width : opt.pixel_height;
      while ((std::int64_t{1} << top) < q.k_max) ++top;
    }
    for (Octant &q : oct_) q.levels.resize(static_cast<std::size_t>(top - kFirstLevel + 1));
    // Every level's bounds in one block, left uninitialised: every kept
    // value is written with its chunk before it is read, so only the pages
    // of the chunks that targets need are ever touched. No block is kept
    // in a thread-local between runs: a module's thread-local storage is
    // allocated on first use, and under a memory limit the loader then
    // ends the process rather than report the failure.
    std::size_t total = 0;
    for (int level = kFirstLevel; level <= top; ++level) {
      const std::int64_t J = std::int64_t{1} << level;
      for (Octant &q : oct_) {
        if (q.k_max < 1 || (level > kFirstLevel && (std::int64_t{1} << (level - 1)) >= q.k_max)) continue;
        Level &v = q.levels[static_cast<std::size_t>(level - kFirstLevel)];
        v.g = level == kFirstLevel ? 1 : std::max<std::int64_t>(1, J / 2 / kSteps);
        v.shift = ceil_log2(v.g);
        v.q = level == kFirstLevel ? J : J / 2 / v.g;
        // The octant's last level has no children to hand its bounds down
        // to, so its pairs span twice the lines: half the work, looser only
        // for the targets beyond J / 2 (a many-observer run's windows spend
        // most of their fan there). So do the pairs of the level below it,
        // up to kFullLevel: at most two cells wide there, and a window's
        // next most (403 x 403 cells: level 7, positions 65 to 128).
        const bool last = level > kFirstLevel && J >= q.k_max;
        const bool next_to_last = level > kFirstLevel + 1 && level <= kFullLevel && !last && 2 * J >= q.k_max;
        v.w = std::max(0, level - kFullLevel) + (last || next_to_last ? 1 : 0);
        // A target beyond J / 2 at most m_max out on the minor axis lies in a
        // pair below 2 m_max, and so do the parents of such pairs.
        v.pairs = level == kFirstLevel ? J : std::min(J >> v.w, ((2 * q.m_max + 2) >> v.w) + 1);
        v.at = total;
        total += static_cast<std::size_t>(v.pairs * (v.q + 1));
      }
    }
    store_.reset(new float[total]);
    std::size_t n_chunks = 0;
    for (Octant &q : oct_)
      for (Level &v : q.levels) {
        v.bound = store_.get() + v.at;
        v.chunk_at = n_chunks;
        n_chunks += static_cast<std::size_t>((v.pairs + kChunk - 1) / kChunk);
      }
    // Nothing is worked out yet: a chunk of pairs is, with the chunks of
    // its ancestors, when a target first looks up a pair of it (pair_of).
    // Behind a ridge or outside a sector, whole chunks are never needed.
    chunks_.reset(new Chunk[n_chunks]);
  }

  ~Fan() = default;
  Fan(const Fan &) = delete;
  Fan &operator=(const Fan &) = delete;

  // The pair holding a sight line, at the level of its length am along the
  // major axis (am >= 2), an along the minor one.
  struct Pair {
    const void *octant;
    int level;
    std::int64_t i;
  };
  // Its chunk of pairs, and the chunks below that it starts from, are
  // worked out here if no target looked them up before.
  Pair pair_of(bool rows_major, std::int64_t sm, std::int64_t sn, std::int64_t am, std::int64_t an, double inv_am) const {
    const int level = std::max(kFirstLevel, ceil_log2(am));
    const std::int64_t i = std::min(floor_by(an << level, am, inv_am), (std::int64_t{1} << level) - 1);
    const Octant &q = oct_[(rows_major ? 4 : 0) | (sm < 0 ? 2 : 0) | (sn < 0 ? 1 : 0)];
    const Level &v = q.levels[static_cast<std::size_t>(level - kFirstLevel)];
    const std::int64_t c = std::min(i >> v.w, v.pairs - 1) / kChunk;
    if (!chunks_[v.chunk_at + static_cast<std::size_t>(c)].ready.load(std::memory_order_acquire)) ensure(q, level, c);
    return {&q, level, i};
  }

  // The last position at or before a (a >= 1) whose bound is kept: there
  // bound() covers the crossings up to it and none beyond.
  std::int64_t kept_below(const Pair &p, std::int64_t a) const {
    if (a <= (std::int64_t{1} << kFirstLevel)) return a;
    const int at = ceil_log2(a);
    const Level &v = static_cast<const Octant *>(p.octant)->levels[static_cast<std::size_t>(at - kFirstLevel)];
    const std::int64_t half = std::int64_t{1} << (at - 1);
    return half + (((a - half) >> v.shift) << v.shift);
  }

  // A bound on every crossing of the pair's line whose major position is at
  // most a (1 <= a < am).
  float bound(const Pair &p, std::int64_t a) const {
    const Octant &q = *static_cast<const Octant *>(p.octant);
    int at = kFirstLevel;
    std::int64_t step = a;
    if (a > (std::int64_t{1} << kFirstLevel)) {
      at = ceil_log2(a);
      const Level &v = q.levels[static_cast<std::size_t>(at - kFirstLevel)];
      step = (a - (std::int64_t{1} << (at - 1)) + v.g - 1) >> v.shift;
    }
    const Level &v = q.levels[static_cast<std::size_t>(at - kFirstLevel)];
    return v.bound[static_cast<std::size_t>(((p.i >> (p.level - at)) >> v.w) * (v.q + 1) + step)];
  }
 private:
  struct Level {
    std::int64_t g = 1, q = 0;  // positions between kept bounds, and their count
    int shift = 0;              // g = 2^shift
    int w = 0;                  // pair i: lines i 2^w and (i + 1) 2^w of the fan
    std::int64_t pairs = 0;     // pairs 0 .. pairs - 1 are kept
    std::size_t at = 0;         // where the bounds start in the block
    std::size_t chunk_at = 0;   // its first chunk in chunks_
    float *bound = nullptr;     // pair i's bound up to position J / 2 + s g at [i (q + 1) + s]
  };
  // Octant o: the major axis (rows when o & 4), its sign (o & 2) and the
  // minor sign (o & 1), as Los::axis_of gives them.
  struct Octant {
    bool rows_major = false;
    std::int64_t sm = 1, sn = 1, m0 = 0, n0 = 0, k_max = 0, m_max = 0;  // m_max: cells beyond n0 on the minor side
    double p_major = 1, p_minor = 1;
    std::vector<Level> levels;
  };

  // Pairs worked out together, by the first thread that needs one of them:
  // the values do not depend on which thread that is, nor on when.
  static constexpr std::int64_t kChunk = 64;
  // Cells of one centre line read into a buffer for a chunk's position: a
  // chunk of pairs of up to 16 lines (64 x 16 cells wide, and one more at
  // either end); 16 KiB of stack for the two.
  static constexpr std::int64_t kRun = 64 * 16 + 2;
  struct Chunk {
    std::atomic<bool> ready{false};  // set once its bounds are written
    std::once_flag once;
  };

  // Chunk c of a level, after the chunks one level down that hold its
  // pairs' parents (and so theirs, down to the first level). Once ready is
  // seen set, so is every ancestor's: they were ready before it was built.
  [[gnu::noinline]] void ensure(const Octant &q, int level, std::int64_t c) const {
    const Level &v = q.levels[static_cast<std::size_t>(level - kFirstLevel)];
    Chunk &k = chunks_[v.chunk_at + static_cast<std::size_t>(c)];
    if (k.ready.load(std::memory_order_acquire)) return;
    const std::int64_t lo = c * kChunk, hi = std::min(v.pairs, lo + kChunk);
    if (level > kFirstLevel) {
      const Level &up = q.levels[static_cast<std::size_t>(level - 1 - kFirstLevel)];
      const std::int64_t p_lo = (lo << v.w) >> (up.w + 1), p_hi = std::min(((hi << v.w) - 1) >> (up.w + 1), up.pairs - 1);
      for (std::int64_t pc = p_lo / kChunk; pc <= p_hi / kChunk; ++pc) ensure(q, level - 1, pc);
    }
    std::call_once(k.once, [&] {
      pairs(q, level, lo, hi);
      k.ready.store(true, std::memory_order_release);
    });
  }

  static int ceil_log2(std::int64_t v) {
    return v <= 1 ? 0 : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(v - 1)));
  }

  // One position j of pairs i_lo .. live - 1 (0 < j <= the grid's end,
  // some of them inside the grid): each pair's bound raised by what its
  // crossings at j show. line(y) and before(y) give cell y of centre lines j
  // and j - 1 as doubles, NaN for nodata.
  template <class Line, class Before>
  [[gnu::always_inline]] inline void position(const Octant &q, int level, const Level &v, std::int64_t j, std::int64_t i_lo,
                                              std::int64_t live, const std::array<double, kChunk + 1> &len,
                                              const std::array<double, kChunk + 1> &inv_len, const std::array<double, kChunk + 1> &per,
                                              std::array<double, kChunk> &best, const Line &line, const Before &before) const {
    const double inv_J = 1 / static_cast<double>(std::int64_t{1} << level);  // exact: J is a power of two
    // What a crossing can show whose height is at most z and whose ground
    // distance lies in [lo, hi] (as alpha of the pyramid's slope bounds);
    // NaN (a crossing with a nodata end, skipped) and -inf raise nothing.
    const auto up = [](double &b, double v) { b = v > b ? v : b; };  // NaN never wins
    const auto raise = [&](double &b, double z, double lo, double inv_lo, double inv_hi) {
      const double rise = z - eye_ - kc_ * lo * lo;
      up(b, rise * (rise > 0 ? inv_lo : inv_hi));
    };
    // No crossing lies at j = 0. A line of pair i (minor share f of the
    // major step, i / J <= f <= (i + 1) / J) crosses centre line j at y
    // = f j, j len(f) from the eye: the heights there, linear between
    // cell centres, are highest at an end of [i j / J, (i + 1) j / J]
    // (cut at the grid's edge) or at a cell centre inside. It crosses a
    // minor line y in (j - 1, j) at x = y / f, between (j - 1, y) and (j,
    // y): highest at an end of that range.
    const double jd = static_cast<double>(j), inv_j = 1 / jd, inv_before = 1 / std::max(jd - 1, 1.0);
    // The height where the line through (J, u) crosses centre line j, from
    // u j (a, in J-ths of a cell): the cell below it, and its share toward
    // the next as a / J less that cell, exact in doubles either way.
    const std::int64_t mask = (std::int64_t{1} << level) - 1, a_top = q.m_max << level, a_step = j << v.w;
    const auto on_line = [&](std::int64_t a) {
      if (a >= a_top) return line(q.m_max);
      const std::int64_t c = a >> level;
      const double f = static_cast<double>(a & mask) * inv_J, z0 = line(c);
      return f == 0 ? z0 : z0 + f * (line(c + 1) - z0);
    };
    std::int64_t a_in = (i_lo << v.w) * j;  // pair i's first line, times j
    double h_in = on_line(a_in);
    for (std::int64_t i = i_lo; i < live; ++i, a_in += a_step) {
      const std::int64_t y0 = a_in >> level;
      if (y0 > q.m_max) break;
      const std::size_t k = static_cast<std::size_t>(i - i_lo);
      const double h_out = on_line(a_in + a_step);
      const std::int64_t y1 = std::min((a_in + a_step) >> level, q.m_max);
      double h = -INFINITY;
      up(h, h_in);
      up(h, h_out);
      for (std::int64_t y = y0 + 1; y <= y1; ++y) up(h, line(y));
      double &b = best[k];
      raise(b, h, jd * len[k], inv_j * inv_len[k], inv_j * inv_len[k + 1]);
      h_in = h_out;
      // Every minor crossing in (j - 1, j) lies at x >= max(j - 1, y) >=
      // max(j - 1, 1) and x <= j, so one raise by the highest of their
      // heights bounds them all (what a crossing shows grows with its height).
      double e = -INFINITY;
      const std::int64_t y_first = ((a_in - (i << v.w)) >> level) + 1;
      if (v.w == 0) {
        for (std::int64_t y = y_first; y <= y1; ++y) {
          const double yd = static_cast<double>(y);
          const double xa = std::max(jd - 1, yd * per[k + 1]), xb = std::min(jd, yd * per[k]);
          if (xa > xb) continue;
          const double za = before(y), zb = line(y);
          const double ha = za + (xa - (jd - 1)) * (zb - za), hb = za + (xb - (jd - 1)) * (zb - za);
          // The ends of the range: exactly a cell centre where it is cut there.
          double hc = -INFINITY;
          up(hc, xa == jd - 1 ? za : ha);
          up(hc, xb == jd ? zb : hb);
          if (j > kNearMinor) {
            up(e, hc);
            continue;
          }
          // Near the eye, (j - 1) / j is far from 1: each crossing at
          // its own distances, (xa, y) to (xb, y) from the eye.
          const double ym = yd * q.p_minor, xa_m = xa * q.p_major, xb_m = xb * q.p_major;
          // Square roots rather than hypot: a few ulps, far inside the slack.
          const double lo = std::sqrt(xa_m * xa_m + ym * ym), hi = std::sqrt(xb_m * xb_m + ym * ym);
          raise(b, hc, lo, 1 / lo, 1 / hi);
        }
      } else {
        // A pair of several lines, already wide: each crossing's height
        // lies between its two cells', which is cheaper to take whole.
        for (std::int64_t y = y_first; y <= y1; ++y) {
          up(e, before(y));
          up(e, line(y));
        }
      }
      raise(b, e, std::max(jd - 1, 1.0) * len[k], inv_before * inv_len[k], inv_j * inv_len[k + 1]);
    }
  }

  // Pairs i_lo .. i_hi - 1 of a level, position by position, so that the
  // cells read at one position lie together.
  void pairs(const Octant &q, int level, std::int64_t i_lo, std::int64_t i_hi) const {
    const std::int64_t J = std::int64_t{1} << level, n = i_hi - i_lo;
    const Level &v = q.levels[static_cast<std::size_t>(level - kFirstLevel)];
    // Per line of the pairs: the ground length of a major step and its
    // inverse, and the major positions per minor step, J / i; then the
    // pairs' bounds so far. Inverses and quotients are rounded: a few ulps,
    // which the slack covers.
    // On the stack (n <= kChunk): a chunk is built inside a worker, where
    // an allocation that fails would have nowhere to go.
    std::array<double, kChunk + 1> len, inv_len, per;
    std::array<double, kChunk> best;
    std::fill(best.begin(), best.begin() + n, -INFINITY);
    for (std::int64_t i = i_lo; i <= i_hi; ++i) {
      const double f = static_cast<double>(i << v.w) / static_cast<double>(J);
      const std::size_t k = static_cast<std::size_t>(i - i_lo);
      len[k] = std::sqrt(q.p_major * q.p_major + f * f * q.p_minor * q.p_minor);
      inv_len[k] = 1 / len[k];
      per[k] = i == 0 ? INFINITY : 1 / f;
    }
    // Within a range, a target on a line of pair i lies at most range /
    // len(i) major positions out, len(i) being the shortest step of the
    // pair's lines, and no bound is looked up at or beyond the target: the
    // pair is worked out that far (a little beyond, for the rounding of the
    // target's distance), and a kept position past it holds +inf, which
    // never clears a target. The limits fall as i grows, so the pairs
    // still worked out at a position are the first ones.
    std::array<std::int64_t, kChunk> last;
    for (std::int64_t k = 0; k < n; ++k) {
      const double reach = range_ * (1 + 1e-9) / len[static_cast<std::size_t>(k)] + 1;
      last[static_cast<std::size_t>(k)] = reach < static_cast<double>(J) ? static_cast<std::int64_t>(reach) : J;
    }
    std::int64_t live = i_hi;  // pairs i_lo .. live - 1 are worked out at j
    std::int64_t j = 0;
    if (level != kFirstLevel) {
      const Level &up = q.levels[static_cast<std::size_t>(level - 1 - kFirstLevel)];
      // The pairs one level down that hold pair i's lines: one, or two where
      // the last level's pairs span twice the lines of the level before.
      for (std::int64_t i = i_lo; i < i_hi; ++i) {
        const std::int64_t p_lo = (i << v.w) >> (up.w + 1);
        const std::int64_t p_hi = std::min(((((i + 1) << v.w) - 1) >> (up.w + 1)), up.pairs - 1);
        float b = up.bound[static_cast<std::size_t>(p_lo * (up.q + 1) + up.q)];
        for (std::int64_t p = p_lo + 1; p <= p_hi; ++p) b = std::max(b, up.bound[static_cast<std::size_t>(p * (up.q + 1) + up.q)]);
        best[static_cast<std::size_t>(i - i_lo)] = b;
        v.bound[static_cast<std::size_t>(i * (v.q + 1))] = b;
      }
      j = J / 2 + 1;
    }
    // Past the grid's end along the major axis no cell is left to raise it.
    const std::int64_t j_end = std::min(J, q.k_max);
    // Cell (j, y) of the octant lies at origin + j dj + y dy.
    const std::int64_t dj = q.rows_major ? q.sm * cols_ : q.sm, dy = q.rows_major ? q.sn : q.sn * cols_;
    const CellPtr<T> origin = elev_ + (q.rows_major ? q.m0 * cols_ + q.n0 : q.n0 * cols_ + q.m0);
    // The cells one position reads, in doubles: at position j the pairs
    // i_lo .. live - 1 read cells y of [lo(j), hi(j)] of centre line j and,
    // for their minor crossings, of centre line j - 1 (within [lo(j - 1),
    // hi(j - 1)], the lines being at most one cell apart per position).
    // Each cell is read in its own type once, not by each pair that uses
    // it; the values are the same, so are the bounds. Ranges wider than
    // the buffers (pairs of 32 lines and more) read the cells in place.
    std::array<double, kRun> run_a, run_b;
    double *cur = run_a.data(), *prev = run_b.data();
    std::int64_t cur_lo = 0, prev_lo = 0;
    bool prev_held = false;  // prev holds position j - 1
    const auto span = [&](std::int64_t jj, std::int64_t lo_i, std::int64_t hi_i, std::int64_t &lo, std::int64_t &hi) {
      lo = ((lo_i << v.w) * jj) >> level;
      hi = std::min((((hi_i << v.w) * jj) >> level) + 1, q.m_max);
      return lo <= hi && hi - lo < kRun;
    };
    const auto fill = [&](double *to, std::int64_t jj, std::int64_t lo, std::int64_t hi) {
      const CellPtr<T> at = origin + jj * dj;
      for (std::int64_t y = lo; y <= hi; ++y) to[y - lo] = at[y * dy];
    };
    for (; j <= J; ++j) {
      while (live > i_lo && last[static_cast<std::size_t>(live - 1 - i_lo)] < j) --live;
      if (j > 0 && j <= j_end && live > i_lo) {
        std::int64_t lo = 0, hi = 0, lo_b = 0, hi_b = 0;
        if (span(j, i_lo, live, lo, hi) && span(j - 1, i_lo, live, lo_b, hi_b)) {
          if (!prev_held) {
            fill(prev, j - 1, lo_b, hi_b);
            prev_lo = lo_b;
          }
          fill(cur, j, lo, hi);
          cur_lo = lo;
          const double *c_at = cur - cur_lo, *p_at = prev - prev_lo;
          position(q, level, v, j, i_lo, live, len, inv_len, per, best,
                   [c_at](std::int64_t y) { return c_at[y]; }, [p_at](std::int64_t y) { return p_at[y]; });
          std::swap(cur, prev);
          prev_lo = cur_lo;
          prev_held = true;
        } else {
          // Nothing to read (the pairs lie beyond the grid's minor edge) or
          // more than the buffers hold.
          if (lo <= q.m_max) {
            const CellPtr<T> line = origin + j * dj, before = line - dj;
            position(q, level, v, j, i_lo, live, len, inv_len, per, best,
                     [line, dy](std::int64_t y) { return line[y * dy]; }, [before, dy](std::int64_t y) { return before[y * dy]; });
          }
          prev_held = false;
        }
      } else {
        prev_held = false;
      }
      const std::int64_t s = level == kFirstLevel ? j : j - J / 2;
      if (s % v.g == 0)
        for (std::int64_t i = i_lo; i < i_hi; ++i) {
          const std::size_t k = static_cast<std::size_t>(i - i_lo);
          v.bound[static_cast<std::size_t>(i * (v.q + 1) + s / v.g)] = j <= last[k] ? static_cast<float>(best[k]) : INFINITY;
        }
    }
  }

  CellPtr<T> elev_;
  std::int64_t rows_, cols_;  // cols_: cells from a row to the next
  double eye_, kc_, s_min_, side_;
  double range_;  // max_distance, or infinity
  std::unique_ptr<float[]> store_;  // every level's bounds
  std::unique_ptr<Chunk[]> chunks_;  // every level's chunks of pairs, in the order of their bounds
  Octant oct_[8];
};

}  // namespace engine

#endif
