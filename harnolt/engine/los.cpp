// The line-of-sight method. Every verdict is that of checking each crossing
// of the sight line, but most crossings are never looked at. Per target, in
// order: a fan bound along the target's own line (worked out level by
// level outward from the observer) may show at once that nothing on the way reaches the line; the
// place that hid the previous target is tried; then the line is walked back
// from the target, crossing by crossing near it and in blocks of a pyramid
// of block maxima (and of their slope bounds) farther on, stopping at the first blocking crossing or
// where the fan bound covers the rest. Every bound leaves room far above
// any rounding, and a crossing that is close to the line is computed with
// the plain check's own expressions, so shortcuts change the time, never
// the verdict. Targets are shared out by rows; each verdict depends on its
// target alone, so any thread count gives the same grid.
#include "engine/los.h"

#include "engine/los_fan.h"
#include "engine/los_probe.h"
#include "engine/quotient.h"
#include "engine/workers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <type_traits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace engine {

namespace {

constexpr double kDegree = 180 / 3.14159265358979323846;

// Slope bounds of the pyramid's blocks: every crossing that uses a cell of
// a block's window lies within the larger pixel side of that cell's centre
// and no nearer the observer than the smaller one, so its rise seen from the eye is at most that of the block's highest
// elevation at the window's least distance (over its greatest when it
// falls). A block whose bound stays below the target's slope cannot hide it,
// however far the line falls across it. A block takes the least of its own
// bound and its children's largest.
class Rise {
 public:
  // The cells are rows x cols of the grid of pyr from its row br and column
  // bc on (a window of it, or all of it): only the blocks over them are
  // bounded, and (r0, c0) is the observer in the cells' own coordinates.
  // The levels with many blocks are bounded on the team's threads, rows of
  // blocks each once: every bound is a function of its block alone.
  Rise(const BlockMaxima &pyr, std::int64_t rows, std::int64_t cols, std::int64_t r0, std::int64_t c0,
       const LosOptions &opt, double eye, std::int64_t br = 0, std::int64_t bc = 0, const Team &team = Team{})
      : row0(br), col0(bc) {
    const double kc = opt.curvature / (2 * kEarthRadius), side = std::max(opt.pixel_width, opt.pixel_height);
    const double s_min = std::min(opt.pixel_width, opt.pixel_height);
    // The nearest and farthest cell centre of [lo, hi] along one axis, in cells.
    const auto span = [](std::int64_t o, std::int64_t lo, std::int64_t hi, double &near, double &far) {
      near = static_cast<double>(o < lo ? lo - o : o > hi ? o - hi : 0);
      far = static_cast<double>(std::max(o - lo, hi - o));
    };
    // The bound of block (i, j) of a level from its own highest elevation,
    // over its cells that lie among these: no sight line here uses others.
    const auto own = [&](int level, std::int64_t i, std::int64_t j) {
      const std::int64_t b = std::int64_t{1} << level;
      const float z = pyr.at(level, i * pyr.block_cols(level) + j);
      if (std::isinf(z)) return -INFINITY;
      double ny, fy, nx, fx;
      span(r0, std::max<std::int64_t>(0, b * i - 1 - br), std::min(rows - 1, b * i + b + 1 - br), ny, fy);
      span(c0, std::max<std::int64_t>(0, b * j - 1 - bc), std::min(cols - 1, b * j + b + 1 - bc), nx, fx);
      ny *= opt.pixel_height;
      fy *= opt.pixel_height;
      nx *= opt.pixel_width;
      fx *= opt.pixel_width;
      const double lo = std::max(s_min, std::sqrt(nx * nx + ny * ny) - side);
      const double hi = std::sqrt(fx * fx + fy * fy) + side;
      const double up = z - eye - kc * lo * lo;
      return static_cast<float>(up / (up > 0 ? lo : hi));
    };
    // The blocks of a level that the walk over these cells can look up: a
    // crossing's minor coordinate may round to a cell before the first.
    const auto range = [&](int level, std::int64_t &i0, std::int64_t &ni, std::int64_t &j0, std::int64_t &nj) {
      i0 = std::max<std::int64_t>(0, br - 1) >> level;
      j0 = std::max<std::int64_t>(0, bc - 1) >> level;
      ni = std::min(pyr.block_rows(level) - 1, (br + rows) >> level) - i0 + 1;
      nj = std::min(pyr.block_cols(level) - 1, (bc + cols) >> level) - j0 + 1;
    };
    // The first level is not kept: there a block's bound never clears a run
    // that its highest elevation against the line does not (see
    // docs/los-bounds.md), so it only feeds the level above.
    for (int level = BlockMaxima::kFirstLevel + 1; level <= pyr.top(); ++level) {
      Level &out = max_.emplace_back();
      range(level, out.i0, out.ni, out.j0, out.nj);
      out.v.resize(static_cast<std::size_t>(out.ni * out.nj));
      const Level *child = level > BlockMaxima::kFirstLevel + 1 ? &max_[max_.size() - 2] : nullptr;
      std::int64_t ci0, cni, cj0, cnj;
      range(level - 1, ci0, cni, cj0, cnj);
      const auto block_row = [&](std::int64_t i) {
        for (std::int64_t j = out.j0; j < out.j0 + out.nj; ++j) {
          float m = -INFINITY;
          for (std::int64_t a = std::max(2 * i, ci0); a <= std::min(2 * i + 1, ci0 + cni - 1); ++a)
            for (std::int64_t c = std::max(2 * j, cj0); c <= std::min(2 * j + 1, cj0 + cnj - 1); ++c)
              m = std::max(m, child != nullptr ? child->at(a, c) : own(level - 1, a, c));
          out.v[static_cast<std::size_t>((i - out.i0) * out.nj + (j - out.j0))] = std::min(own(level, i, j), m);
        }
      };
      // Fewer blocks take less than waking the threads would (a grid of
      // 1024 x 1024 cells has 1024 of the first level kept).
      if (team.threads > 1 && out.ni * out.nj >= 1024)
        in_bands(static_cast<int>(out.ni), team, [&](int k) { block_row(out.i0 + k); });
      else
        for (std::int64_t i = out.i0; i < out.i0 + out.ni; ++i) block_row(i);
    }
  }

  // Where the cells lie in the grid of the block maxima.
  std::int64_t row0, col0;

  // The bounds of a level, block (i, j) as the block maxima number it at
  // v[(i - i0) w + j - j0]; none (v null) for the first level.
  struct View {
    const float *v;
    std::int64_t i0, j0, w;
  };
  View level(int level) const {
    if (level <= BlockMaxima::kFirstLevel) return {nullptr, 0, 0, 0};
    const Level &l = max_[static_cast<std::size_t>(level - BlockMaxima::kFirstLevel - 1)];
    return {l.v.data(), l.i0, l.j0, l.nj};
  }

 private:
  struct Level {
    std::int64_t i0 = 0, ni = 0, j0 = 0, nj = 0;  // the blocks kept: rows i0 .. i0 + ni - 1, the same for columns
    std::vector<float> v;
    float at(std::int64_t i, std::int64_t j) const { return v[static_cast<std::size_t>((i - i0) * nj + (j - j0))]; }
  };
  std::vector<Level> max_;
};

template <class T>
struct Los {
  using Fan = engine::Fan<T>;
  // Crossing by crossing back from the target before the walk in blocks.
  static constexpr int kBackSteps = 6;
  // At most this many more, on to a position whose fan bound is kept.
  static constexpr std::int64_t kToKept = 64;
  // and on to this many kept positions before the walk in blocks.
  static constexpr int kKeptTries = 2;
  // The fan bound is tried again each time the walk has come this share (a
  // power of two) of the remaining way nearer the observer.
  static constexpr int kTestShift = 2;
  // The loop of the walk's finest runs reaches back this far beyond its
  // run once two in a row passed, and at most kMaxReach (see walk).
  static constexpr std::int64_t kFirstReach = 8, kMaxReach = 128;
  CellPtr<T> elev;
  std::int64_t stride;  // cells from a row to the next
  std::int64_t rows, cols, r0, c0;
  LosOptions opt;
  double eye;
  double zabs;  // largest |elevation|, for the rounding allowance
  const BlockMaxima &pyr;
  const Rise &rise;
  const Fan &fan;

  double kc;    // curvature / (2 R), for estimates
  // Room for rounding in the fan bounds and the plain check's quotient,
  // the part that does not depend on the target.
  double slack_base;
  double z(std::int64_t r, std::int64_t c) const { return elev[r * stride + c]; }
  double drop(double s) const { return opt.curvature * s * s / (2 * kEarthRadius); }

  // A crossing with a nodata end has no height (NaN): nodata never blocks.
  static double between(double a, double b, double f) { return a + f * (b - a); }

  // The limits of the view beyond max_distance, worked out once.
  struct Limits {
    bool any = false;     // some limit below is set
    bool sector = false;  // the azimuths from start, span degrees clockwise
    double start = 0, span = 0;
    bool pitched = false;  // pitch bounds other than straight down and up
  };
  Limits limits;
  // inv[k] = 1 / k for k < n_inv, inv[0] = 1: no division per target for
  // these on any but the longest lines, in a table that stays small on a
  // long strip.
  const double *inv = nullptr;
  std::int64_t n_inv = 0;
  // Targets whose squared distance is at most this lie within max_distance
  // however d rounds (and every target does without a limit): beyond, or
  // with any other limit, hidden_at_hint is not tried.
  double inner_d2 = INFINITY;
  // No cell's value is the nodata value (floats whose nodata is NaN read as
  // NaN anyway): cells may be read as they are.
  bool plain_cells = false;
  double recip(std::int64_t k) const { return k < n_inv ? inv[k] : 1 / static_cast<double>(k); }

  // One target's sight line: the plain check's quantities, and the crossings
  // of either family by their index k along it.
  struct Line {
    std::int64_t r1, c1, dr, dc, adr, adc;
    double zt, d;
    double d2;  // d squared, from the same products
    // The target's slope within a few ulps of the plain check's, for the
    // bounds, whose allowances are far wider; a crossing computed the plain
    // way compares with exact_slope.
    double slope;
    // slope d, the target's rise over the eye less the curvature's drop:
    // the estimates need neither the square root nor the division.
    double rise;
    double inv_adc, inv_adr;  // for estimates only
    double inv_am;            // 1 / the major length, for integer quotients
    double tol;               // in metres: far above any rounding of a crossing's margin
    typename Fan::Pair pair;  // for its fan bounds
  };

  // The target's slope by the plain check's expressions.
  double exact_slope(const Line &l) const { return (l.zt + opt.target_height - drop(l.d) - eye) / l.d; }

  // Whether a crossing at share u of the way, between cells a and b (f from
  // a), rises above the line, by an estimate with products only: decided
  // when its margin is far beyond any rounding, else -1.
  int estimate(const Line &l, double u, CellPtr<T> pa, CellPtr<T> pb, double f) const {
    const double a = *pa;
    double h;
    if (f == 0) {
      if (std::isnan(a)) return -1;
      h = a;
    } else {
      const double b = *pb;
      if (std::isnan(a) || std::isnan(b)) return -1;
      h = a + f * (b - a);
    }
    // At s = u d: slope s = rise u and k' s^2 = k' u^2 d^2, so that a
    // hidden target is found while its square root is still on the way.
    const double margin = h - kc * (u * u * l.d2) - eye - l.rise * u;
    return margin > l.tol ? 1 : margin < -l.tol ? 0 : -1;
  }

  // The estimate of the k-th column (row) centre line crossed: 1 above the
  // line, 0 below, -1 when it cannot tell (a near tie, no height, or next
  // to the grid's edge, where the plain way computes it).
  int col_estimate(const Line &l, std::int64_t k) const {
    const std::int64_t c = c0 + (l.dc > 0 ? k : -k);
    const double u = static_cast<double>(k) * l.inv_adc;
    const double y = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    const std::int64_t lo = static_cast<std::int64_t>(y);
    const double f = y - static_cast<double>(lo);
    if (!(lo >= 0 && lo < rows && (f == 0 || lo + 1 < rows))) return -1;
    const CellPtr<T> a = elev + (lo * stride + c);
    return estimate(l, u, a, f == 0 ? a : a + stride, f);
  }
  int row_estimate(const Line &l, std::int64_t k) const {
    const std::int64_t r = r0 + (l.dr > 0 ? k : -k);
    const double u = static_cast<double>(k) * l.inv_adr;
    const double x = static_cast<double>(c0) + u * static_cast<double>(l.dc);
    const std::int64_t lo = static_cast<std::int64_t>(x);
    const double f = x - static_cast<double>(lo);
    if (!(lo >= 0 && lo < cols && (f == 0 || lo + 1 < cols))) return -1;
    const CellPtr<T> a = elev + (r * stride + lo);
    return estimate(l, u, a, f == 0 ? a : a + 1, f);
  }

  // The k-th column centre line crossed: true when it rises above the line.
  // The quick estimate decides nearly always; when it cannot, the plain
  // check's own expressions do.
  bool col_blocks(const Line &l, std::int64_t k) const {
    const std::int64_t c = c0 + (l.dc > 0 ? k : -k);
    if (const int e = col_estimate(l, k); e >= 0) return e == 1;
    const double u = static_cast<double>(k) / static_cast<double>(l.adc);
    const double y = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    const std::int64_t lo = static_cast<std::int64_t>(y);  // y >= 0: floor
    const double f = y - static_cast<double>(lo);
    const double h = f == 0 ? z(lo, c) : between(z(lo, c), z(lo + 1, c), f);
    if (std::isnan(h)) return false;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s > exact_slope(l);
  }

  bool row_blocks(const Line &l, std::int64_t k) const {
    const std::int64_t r = r0 + (l.dr > 0 ? k : -k);
    if (const int e = row_estimate(l, k); e >= 0) return e == 1;
    const double u = static_cast<double>(k) / static_cast<double>(l.adr);
    const double x = static_cast<double>(c0) + u * static_cast<double>(l.dc);
    const std::int64_t lo = static_cast<std::int64_t>(x);  // x >= 0: floor
    const double f = x - static_cast<double>(lo);
    const double h = f == 0 ? z(r, lo) : between(z(r, lo), z(r, lo + 1), f);
    if (std::isnan(h)) return false;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s > exact_slope(l);
  }

  // The line seen along its major axis (the one it advances most on):
  // positions a = 0 .. am along it, the minor coordinate b = b0 + a * db / am.
  struct Axis {
    bool rows_major;
    std::int64_t m0, am, sm;  // start, length and sign on the major axis
    std::int64_t n0, an, sn;  // the same on the minor axis
  };

  static Axis axis_of(const Line &l, std::int64_t r0, std::int64_t c0) {
    const std::int64_t sr = l.dr > 0 ? 1 : -1, sc = l.dc > 0 ? 1 : -1;
    if (l.adr > l.adc) return {true, r0, l.adr, sr, c0, l.adc, sc};
    return {false, c0, l.adc, sc, r0, l.adr, sr};
  }

  // Exact check of the crossings whose major position a lies in [a_lo, a_hi]
  // (exact integer bounds, so no crossing falls between two runs). The
  // position of the first blocking crossing goes to where.
  bool run_blocks(const Line &l, const Axis &ax, std::int64_t a_lo, std::int64_t a_hi, double *where) const {
    const std::int64_t lo = std::max<std::int64_t>(a_lo, 1), hi = std::min(a_hi, ax.am - 1);
    // Major lines at a = k; minor lines k where k * am / an lies in the run.
    const std::int64_t k_lo = std::max<std::int64_t>(1, floor_by(std::max<std::int64_t>(a_lo * ax.an + ax.am - 1, 0), ax.am, l.inv_am));
    const std::int64_t k_hi = std::min(ax.an - 1, floor_by(std::max<std::int64_t>(a_hi, 0) * ax.an, ax.am, l.inv_am));
    for (std::int64_t a = lo; a <= hi; ++a)
      if (ax.rows_major ? row_blocks(l, a) : col_blocks(l, a)) {
        *where = static_cast<double>(a) / static_cast<double>(ax.am);
        return true;
      }
    for (std::int64_t k = k_lo; k <= k_hi; ++k)
      if (ax.rows_major ? col_blocks(l, k) : row_blocks(l, k)) {
        *where = static_cast<double>(k) / static_cast<double>(ax.an);
        return true;
      }
    return false;
  }

  // Exact check of the crossings whose major position lies in (a, a + 1].
  bool step_blocks(const Line &l, const Axis &ax, std::int64_t a, double *where) const {
    if (a + 1 <= ax.am - 1 && (ax.rows_major ? row_blocks(l, a + 1) : col_blocks(l, a + 1))) {
      *where = static_cast<double>(a + 1) / static_cast<double>(ax.am);
      return true;
    }
    const std::int64_t k_hi = std::min(ax.an - 1, floor_by((a + 1) * ax.an, ax.am, l.inv_am));
    for (std::int64_t k = floor_by(a * ax.an, ax.am, l.inv_am) + 1; k <= k_hi; ++k)
      if (ax.rows_major ? col_blocks(l, k) : row_blocks(l, k)) {
        *where = static_cast<double>(k) / static_cast<double>(ax.an);
        return true;
      }
    return false;
  }

  // Whether every crossing whose major position lies in (lo, hi] (0 <= lo,
  // hi < am) is below the line by the estimate of col_blocks and
  // row_blocks, margin < -tol, in one loop a family without a call or a
  // branch per crossing. false when any is not (it may block, be a near
  // tie, have no height or lie where those would compute it the plain
  // way): then they are checked one by one, so this decides nothing else.
  bool stretch_below(const Line &l, const Axis &ax, std::int64_t lo, std::int64_t hi) const {
    return stretch_below_here(l, ax, lo, hi);
  }
  // The same, inlined where the steps back from a target call it: most
  // stretches there hold a few crossings, and a call's set-up cost more
  // than they did (a bowl seen from its rim).
  [[gnu::always_inline]] bool stretch_below_here(const Line &l, const Axis &ax, std::int64_t lo, std::int64_t hi) const {
    // Major crossings at lo + 1 .. hi; minor ones k with lo < k am / an <= hi.
    const std::int64_t k_lo = floor_by(lo * ax.an, ax.am, l.inv_am) + 1;
    // Up to the target (hi = am - 1, the steps back start there): floor((am
    // - 1) an / am) = an - 1 for 1 <= an <= am, and no minor line for an = 0.
    const std::int64_t k_hi = hi == ax.am - 1 ? ax.an - 1 : std::min(ax.an - 1, floor_by(hi * ax.an, ax.am, l.inv_am));
    return ax.rows_major ? rows_below(l, lo + 1, hi) && cols_below(l, k_lo, k_hi)
                         : cols_below(l, lo + 1, hi) && rows_below(l, k_lo, k_hi);
  }
  // Column centre lines k_lo .. k_hi (row centre lines: rows_below), each
  // computed as the estimate of col_blocks (row_blocks) computes it; where
  // the crossing lies on a cell centre the second cell is the first, which
  // gives that cell's height.
  //
  // The crossings' rows (columns) are monotone in k, as each step of their
  // computation is: when those of both ends have a row below them in the
  // grid, so do all, and none needs the edge's test. Where a cell is read
  // as it is (plain_cells), a crossing on a cell centre takes 0 times the
  // cell beyond, which leaves the height as it is, or NaN (a NaN beyond),
  // which says "not below", as a stretch may.
  [[gnu::always_inline]] bool cols_below(const Line &l, std::int64_t k_lo, std::int64_t k_hi) const {
    const std::int64_t sc = l.dc > 0 ? 1 : -1;
    const double dr = static_cast<double>(l.dr), rr = static_cast<double>(r0);
    if (plain_cells && k_lo <= k_hi) {
      const double u_lo = static_cast<double>(k_lo) * l.inv_adc, u_hi = static_cast<double>(k_hi) * l.inv_adc;
      const std::int64_t a = static_cast<std::int64_t>(rr + u_lo * dr), b = static_cast<std::int64_t>(rr + u_hi * dr);
      if (std::min(a, b) >= 0 && std::max(a, b) + 1 < rows) {
        const T *p = elev.p + c0;
        bool ok = true;
        for (std::int64_t k = k_lo; k <= k_hi; ++k) {
          const double u = static_cast<double>(k) * l.inv_adc;
          const double y = rr + u * dr;
          const std::int64_t lo = static_cast<std::int64_t>(y);
          const double f = y - static_cast<double>(lo);
          const std::int64_t at = lo * stride + sc * k;
          const double za = static_cast<double>(p[at]), zb = static_cast<double>(p[at + stride]);
          const double margin = za + f * (zb - za) - kc * (u * u * l.d2) - eye - l.rise * u;
          ok &= margin < -l.tol;  // NaN: false
        }
        return ok;
      }
    }
    bool ok = true;
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      const double u = static_cast<double>(k) * l.inv_adc;
      const double y = rr + u * dr;
      const std::int64_t lo = static_cast<std::int64_t>(y);
      const double f = y - static_cast<double>(lo);
      const bool in = lo >= 0 && lo < rows && (f == 0 || lo + 1 < rows);
      const std::int64_t at = (in ? lo : 0) * stride + c0 + sc * k;
      const double za = elev[at], zb = elev[at + (in && f != 0 ? stride : 0)];
      const double margin = za + f * (zb - za) - kc * (u * u * l.d2) - eye - l.rise * u;
      ok &= in & (margin < -l.tol);  // NaN: false
    }
    return ok;
  }
  [[gnu::always_inline]] bool rows_below(const Line &l, std::int64_t k_lo, std::int64_t k_hi) const {
    const std::int64_t sr = l.dr > 0 ? stride : -stride;
    const double dc = static_cast<double>(l.dc), cc = static_cast<double>(c0);
    if (plain_cells && k_lo <= k_hi) {
      const double u_lo = static_cast<double>(k_lo) * l.inv_adr, u_hi = static_cast<double>(k_hi) * l.inv_adr;
      const std::int64_t a = static_cast<std::int64_t>(cc + u_lo * dc), b = static_cast<std::int64_t>(cc + u_hi * dc);
      if (std::min(a, b) >= 0 && std::max(a, b) + 1 < cols) {
        const T *p = elev.p + r0 * stride;
        bool ok = true;
        for (std::int64_t k = k_lo; k <= k_hi; ++k) {
          const double u = static_cast<double>(k) * l.inv_adr;
          const double x = cc + u * dc;
          const std::int64_t lo = static_cast<std::int64_t>(x);
          const double f = x - static_cast<double>(lo);
          const std::int64_t at = sr * k + lo;
          const double za = static_cast<double>(p[at]), zb = static_cast<double>(p[at + 1]);
          const double margin = za + f * (zb - za) - kc * (u * u * l.d2) - eye - l.rise * u;
          ok &= margin < -l.tol;
        }
        return ok;
      }
    }
    bool ok = true;
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      const double u = static_cast<double>(k) * l.inv_adr;
      const double x = cc + u * dc;
      const std::int64_t lo = static_cast<std::int64_t>(x);
      const double f = x - static_cast<double>(lo);
      const bool in = lo >= 0 && lo < cols && (f == 0 || lo + 1 < cols);
      const std::int64_t at = r0 * stride + sr * k + (in ? lo : 0);
      const double za = elev[at], zb = elev[at + (in && f != 0 ? 1 : 0)];
      const double margin = za + f * (zb - za) - kc * (u * u * l.d2) - eye - l.rise * u;
      ok &= in & (margin < -l.tol);
    }
    return ok;
  }

  // A fan bound, stored to float precision, below the target's slope.
  static bool covered(float w, double slack, double slope) {
    const double v = w;
    return v + 1.2e-7 * std::fabs(v) + slack <= slope;
  }

  // The fan bound of the line up to major position a: it bounds every
  // crossing up to a.
  float fan_bound(const Line &l, std::int64_t a) const { return fan.bound(l.pair, a); }

  // The run [start, a] of major positions that ends at a within one block of
  // the given level along the major axis, and the highest elevation and
  // slope bound of the one or two blocks along the minor axis it crosses.
  struct BlockRun {
    std::int64_t start;
    float highest, rise;
  };
  BlockRun block_run(const Axis &ax, int level, std::int64_t a, double per, double n0) const {
    const std::int64_t b = std::int64_t{1} << level;
    // Blocks counted in the grid of the block maxima, of which these cells
    // may be a window from (rise.row0, rise.col0) on.
    const std::int64_t om = ax.rows_major ? rise.row0 : rise.col0, on = ax.rows_major ? rise.col0 : rise.row0;
    const std::int64_t pos = ax.m0 + om + ax.sm * a;
    std::int64_t jb, start;
    if (ax.sm > 0) {
      jb = ((pos + b - 1) >> level) - 1;
      start = jb * b - ax.m0 - om;
    } else {
      jb = pos >> level;
      start = ax.m0 + om - (jb + 1) * b;
    }
    start = std::max<std::int64_t>(start, 0);
    // Minor coordinates at both ends, never below -1 / 2 here, so that
    // truncation finds the block (or the one before, whose window holds
    // the cell after it too).
    const double n = n0 + static_cast<double>(on);
    const std::int64_t i1 = static_cast<std::int64_t>(n + static_cast<double>(start) * per) >> level;
    const std::int64_t i2 = static_cast<std::int64_t>(n + static_cast<double>(a) * per) >> level;
    const float *base = pyr.level(level);
    const std::uint16_t *base16 = base == nullptr ? pyr.first16() : nullptr;
    const std::int64_t w = pyr.block_cols(level), nb = ax.rows_major ? w : pyr.block_rows(level);
    const Rise::View sv = rise.level(level);
    float m = -INFINITY, ms = -INFINITY;
    for (std::int64_t i = std::min(i1, i2), hi = std::min(std::max(i1, i2), nb - 1); i <= hi; ++i) {
      const std::int64_t at = ax.rows_major ? jb * w + i : i * w + jb;
      const float z = base != nullptr ? base[at] : pyr.decode16(base16[at]);
      m = z > m ? z : m;
      if (sv.v != nullptr) {
        const float r = sv.v[ax.rows_major ? (jb - sv.i0) * sv.w + i - sv.j0 : (i - sv.i0) * sv.w + jb - sv.j0];
        ms = r > ms ? r : ms;
      }
    }
    // No slope bound at the first level: the highest elevation decides there.
    return {start, m, sv.v != nullptr ? ms : INFINITY};
  }

  // Walks the line back from the target in the largest blocks the pyramid
  // can clear: one level up after a cleared run, one down after a failed one
  // (and never a block reaching beyond the observer), the crossings
  // themselves below the first level; it stops as soon as the fan bound
  // at the point reached covers the rest of the way. A run [start, a] of
  // major positions lies in one block along the major axis and in one or two
  // along the minor one; it is clear when their maximum stays below the
  // lowest point of the line over the run, curvature taken at its near end,
  // or their slope bound below the target's, by a margin far above any
  // rounding. Returns kVisible or kInvisible.
  unsigned char walk(const Line &l, const Axis &ax, std::int64_t a, double hslack, double *where) const {
    const double per = static_cast<double>(ax.an) / static_cast<double>(ax.am) * static_cast<double>(ax.sn);
    const double n0 = static_cast<double>(ax.n0);
    const double step = l.d / static_cast<double>(ax.am);
    const double kc = opt.curvature / (2 * kEarthRadius);
    const double slack = 1e-10 * (zabs + std::fabs(eye) + std::fabs(l.slope) * l.d + kc * l.d * l.d + 1);
    const bool rising = l.slope >= 0;  // the line's lowest point over a run is at its near end
    const int top = pyr.top(), first = BlockMaxima::kFirstLevel;
    int level = first;
    std::int64_t next_test = a;
    bool loop = true;
    // How far the loop reaches back beyond the run, once runs of the
    // finest level have followed one another with nothing cleared between.
    std::int64_t reach = 0;
    // Every crossing beyond major position a is cleared.
    while (a > 0) {
      while (level > first && (std::int64_t{1} << level) > a) --level;
      const BlockRun run = block_run(ax, level, a, per, n0);
      const std::int64_t start = run.start;
      const float m = run.highest, ms = run.rise;
      const double sa = static_cast<double>(start) * step, sb = static_cast<double>(a) * step;
      const double low = l.slope * (rising ? sa : sb) + kc * sa * sa;
      if (m - eye <= low - slack || covered(ms, hslack, l.slope)) {
        a = start;
        reach = 0;
        if (level < top) ++level;
      } else if (level > first) {
        --level;
        continue;
      } else {
        // All below by the estimates in one loop, or one by one: (start - 1,
        // a] holds every crossing of [start, a]. After a run the loop could
        // not pass, the rest one by one: where the ground grazes the line (a
        // plane seen from its surface) none would pass. Where run after run
        // fails its block but passes the loop (ground just below the line all
        // along), the loop reaches twice as far each time: a passed (lo, a]
        // clears every crossing beyond lo, and a failed longer one is tried
        // again over the run alone, so that only the time changes.
        const std::int64_t hi = std::min(a, ax.am - 1), lo = std::max<std::int64_t>(start - 1, 0);
        const std::int64_t far = std::max<std::int64_t>(std::min(lo, a - reach), 0);
        if (loop && far < lo && stretch_below(l, ax, far, hi)) {
          a = far;
          reach = std::min<std::int64_t>(2 * reach, kMaxReach);
        } else {
          if ((!loop || !(loop = stretch_below(l, ax, lo, hi))) && run_blocks(l, ax, start, a, where)) return kInvisible;
          // The first run passed arms the reach, the second starts it.
          reach = !loop ? 0 : reach == 0 ? 1 : std::max<std::int64_t>(reach / 2, kFirstReach);
          a = start;
        }
      }
      // The bound is looked up now and then only: far from the target it
      // costs a cache miss.
      if (a > 0 && a <= next_test) {
        if (covered(fan_bound(l, a), hslack, l.slope)) return kVisible;
        next_test = a - (a >> kTestShift) - 1;
      }
    }
    return kVisible;
  }

  // The pitch of the target point, in degrees above the horizontal.
  double pitch(double zt, double d) const { return std::atan2(zt + opt.target_height - drop(d) - eye, d) * kDegree; }

  // Whether a target at ground distance d, zt high, lies outside the limits.
  [[gnu::noinline]] bool outside(const Line &l, double zt) const {
    if (l.d < opt.min_distance) return true;
    if (limits.sector && (l.dr != 0 || l.dc != 0)) {
      double az = std::atan2(static_cast<double>(l.dc) * opt.pixel_width, -static_cast<double>(l.dr) * opt.pixel_height) * kDegree;
      if (az < 0) az += 360;
      double rel = az - limits.start;
      if (rel < 0) rel += 360;
      if (rel >= 360) rel -= 360;
      if (rel > limits.span) return true;
    }
    if (limits.pitched) {
      const double p = pitch(zt, l.d);
      if (p < opt.low_pitch || p > opt.high_pitch) return true;
    }
    return false;
  }

  // What every target needs first: its line, and the verdicts that do not
  // depend on the crossings (kVisible for the observer's cell), or -1.
  [[gnu::always_inline]] int prelude(std::int64_t r1, std::int64_t c1, double zt, Line &l) const {
    if (std::isnan(zt)) return kNoData;
    l.r1 = r1;
    l.c1 = c1;
    l.dr = r1 - r0;
    l.dc = c1 - c0;
    l.adr = std::abs(l.dr);
    l.adc = std::abs(l.dc);
    const double gx = static_cast<double>(l.dc) * opt.pixel_width, gy = static_cast<double>(l.dr) * opt.pixel_height;
    l.d2 = gx * gx + gy * gy;
    l.d = std::sqrt(l.d2);
    if (opt.max_distance > 0 && l.d > opt.max_distance) return kOutOfRange;
    if (limits.any && outside(l, zt)) return kOutOfRange;
    if (l.dr == 0 && l.dc == 0) return kVisible;
    return -1;
  }

  // The line toward a target and its axes as the search needs them, or the
  // verdict when no crossing is needed for it.
  [[gnu::always_inline]] int line_of(std::int64_t r1, std::int64_t c1, Line &l, Axis &ax) const {
    const double zt = z(r1, c1);
    if (const int v = prelude(r1, c1, zt, l); v >= 0) return v;
    // A product for the curvature's drop, and the allowance from the rise
    // itself, so that only one division waits on the square root.
    l.zt = zt;
    const double rise = zt + opt.target_height - kc * l.d2 - eye;
    l.rise = rise;
    l.slope = rise / l.d;
    l.inv_adc = recip(l.adc);
    l.inv_adr = recip(l.adr);
    l.tol = 1e-9 * (zabs + std::fabs(eye) + std::fabs(rise) + kc * l.d2 + 1);
    ax = axis_of(l, r0, c0);
    if (ax.am < 2) return kVisible;  // no crossing strictly between
    l.inv_am = ax.rows_major ? l.inv_adr : l.inv_adc;
    return -1;
  }

  [[gnu::always_inline]] unsigned char verdict(std::int64_t r1, std::int64_t c1, double *hint) const {
    Line l;
    Axis ax;
    if (const int v = line_of(r1, c1, l, ax); v >= 0) return static_cast<unsigned char>(v);
    const double slack = slack_base + 1e-11 * std::fabs(l.slope);
    // Where the previous target was seen, the fan bound first, and the
    // place that hid an earlier target is not tried: most such targets are
    // seen too, and it cost a visible target four crossings for nothing.
    // Where it was hidden, what hid it first (hint[2] tells which), before
    // the line's pair of the fan is even looked for.
    const bool seen_before = hint[2] == 0;
    // hint[3]: how many targets in a row were seen, not at once but at the
    // first kept position behind them (the ground rising toward the
    // targets, as in a bowl seen from its rim). From two on this one most
    // likely is too, and the bound at once, which takes in the ground
    // beyond the target, is tried only every 16th time.
    const std::int64_t run = static_cast<std::int64_t>(hint[3]);
    const bool at_once = run < 2 || (run & 15) == 0;
    hint[3] = 0;
    if (seen_before) {
      l.pair = fan.pair_of(ax.rows_major, ax.sm, ax.sn, ax.am, ax.an, l.inv_am);
      if (at_once && covered(fan_bound(l, ax.am - 1), slack, l.slope)) return kVisible;
    }
    double where;
    // What hid the previous target (at hint[0], hint[1] in cell
    // coordinates) most likely hides this one too: the crossings nearest
    // it are those at its major and at its minor coordinate.
    if (!seen_before && !std::isnan(hint[0])) {
      const double ua = ((ax.rows_major ? hint[0] : hint[1]) - static_cast<double>(ax.m0)) * static_cast<double>(ax.sm);
      if (ua > 0 && ua < static_cast<double>(ax.am)) {
        const double ub = ((ax.rows_major ? hint[1] : hint[0]) - static_cast<double>(ax.n0)) * static_cast<double>(ax.sn);
        // The nearest crossing of each family first, then their neighbours.
        const std::int64_t a = std::clamp<std::int64_t>(static_cast<std::int64_t>(ua + 0.5), 1, ax.am - 1);
        const std::int64_t k = static_cast<std::int64_t>(ub + 0.5);
        bool hit = ax.rows_major ? row_blocks(l, a) : col_blocks(l, a);
        if (hit) where = static_cast<double>(a) / static_cast<double>(ax.am);
        if (!hit && k >= 1 && k < ax.an && (ax.rows_major ? col_blocks(l, k) : row_blocks(l, k))) {
          hit = true;
          where = static_cast<double>(k) / static_cast<double>(ax.an);
        }
        if (hit || run_blocks(l, ax, a - 1, a + 1, &where)) {
          note(l, where, hint);
          return kInvisible;
        }
      }
    }
    if (!seen_before) {
      l.pair = fan.pair_of(ax.rows_major, ax.sm, ax.sn, ax.am, ax.an, l.inv_am);
      if (covered(fan_bound(l, ax.am - 1), slack, l.slope)) return kVisible;
    }
    // Back from the target, crossing by crossing, until the fan bound
    // covers the rest of the way: the ground just before a target decides
    // most of the time. The bound is kept at some positions only, and
    // looked up at a position it covers the way to the next kept one, so
    // that it is tried where it is kept (where it covers the way up to there
    // and no farther): at least once, on ground rising toward the target
    // too (a bowl seen from its rim), however far back the first one lies.
    std::int64_t a = ax.am - 1;  // crossings beyond a are checked
    std::int64_t kept = a > 1 ? fan.kept_below(l.pair, a - 1) : 0;  // the next kept position before a
    int tried = 0;
    // A stretch up to the next kept position (or the last step) at a time:
    // all of it below the line by the estimates in one loop, else step by
    // step, the steps and stops the same either way.
    for (std::int64_t step = 0; a > 1 && step < kBackSteps + kToKept && (step < kBackSteps || tried < kKeptTries);) {
      const std::int64_t limit = tried < kKeptTries ? kBackSteps + kToKept : kBackSteps;
      const std::int64_t lo = std::max({kept, a - (limit - step), std::int64_t{1}});
      if (!stretch_below_here(l, ax, lo, a))
        for (std::int64_t b = a; b > lo;)
          if (step_blocks(l, ax, --b, &where)) {
            note(l, where, hint);
            return kInvisible;
          }
      step += a - lo;
      a = lo;
      if (a == kept) {
        if (covered(fan_bound(l, a), slack, l.slope)) {
          hint[3] = seen_before && tried == 0 ? static_cast<double>(run + 1) : 0;
          return kVisible;
        }
        ++tried;
        kept = a > 1 ? fan.kept_below(l.pair, a - 1) : 0;
      }
    }
    // Near the observer, where a small distance makes the most of a small
    // rise: where the ground grazes the line all along (a plane seen from
    // its surface) this is where it is found to rise above it.
    for (std::int64_t n = 0; n < 4 && n + 1 < a; ++n)
      if (step_blocks(l, ax, n, &where)) {
        note(l, where, hint);
        return kInvisible;
      }
    const unsigned char v = walk(l, ax, a, slack, &where);
    if (v == kInvisible) note(l, where, hint);
    return v;
  }

  // A target after a hidden one, first: only the crossing of its own line
  // nearest the place that hid the previous target (hint, in cell
  // coordinates), the one of the major family, judged by the estimate of
  // col_blocks and row_blocks from the same quantities, computed as
  // line_of computes them, before the square root, the slope and the fan.
  // true (the place noted) when that crossing rises above the line by
  // more than tol, which is what verdict concludes from it; false decides
  // nothing, and the target goes the whole way. Only where no limit of the
  // view can put the target out of range (d2 <= inner_d2).
  [[gnu::always_inline]] bool hidden_at_hint(std::int64_t r1, std::int64_t c1, double *hint) const {
    const double zt = z(r1, c1);
    if (std::isnan(zt)) return false;
    Line l;
    l.dr = r1 - r0;
    l.dc = c1 - c0;
    l.adr = std::abs(l.dr);
    l.adc = std::abs(l.dc);
    const bool rows_major = l.adr > l.adc;
    const std::int64_t am = rows_major ? l.adr : l.adc;
    const double sm = (rows_major ? l.dr : l.dc) > 0 ? 1 : -1;
    const double ua = ((rows_major ? hint[0] : hint[1]) - static_cast<double>(rows_major ? r0 : c0)) * sm;
    if (am < 2 || !(ua > 0 && ua < static_cast<double>(am))) return false;  // a NaN hint too
    const double gx = static_cast<double>(l.dc) * opt.pixel_width, gy = static_cast<double>(l.dr) * opt.pixel_height;
    l.d2 = gx * gx + gy * gy;
    if (!(l.d2 <= inner_d2)) return false;
    const double rise = zt + opt.target_height - kc * l.d2 - eye;
    l.rise = rise;
    l.tol = 1e-9 * (zabs + std::fabs(eye) + std::fabs(rise) + kc * l.d2 + 1);
    const std::int64_t a = std::clamp<std::int64_t>(static_cast<std::int64_t>(ua + 0.5), 1, am - 1);
    if (rows_major) {
      l.inv_adr = recip(l.adr);
      if (row_estimate(l, a) != 1) return false;
    } else {
      l.inv_adc = recip(l.adc);
      if (col_estimate(l, a) != 1) return false;
    }
    note(l, static_cast<double>(a) * recip(am), hint);
    return true;
  }

  // The k-th column (row) centre line crossed: its (h - drop(s) - E) / s by
  // the plain check's expressions, -inf when it has no height.
  double col_rise(const Line &l, std::int64_t k) const {
    const std::int64_t c = c0 + (l.dc > 0 ? k : -k);
    const double u = static_cast<double>(k) / static_cast<double>(l.adc);
    const double y = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    const std::int64_t lo = static_cast<std::int64_t>(y);  // y >= 0: floor
    const double f = y - static_cast<double>(lo);
    const double h = f == 0 ? z(lo, c) : between(z(lo, c), z(lo + 1, c), f);
    if (std::isnan(h)) return -INFINITY;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s;
  }

  double row_rise(const Line &l, std::int64_t k) const {
    const std::int64_t r = r0 + (l.dr > 0 ? k : -k);
    const double u = static_cast<double>(k) / static_cast<double>(l.adr);
    const double x = static_cast<double>(c0) + u * static_cast<double>(l.dc);
    const std::int64_t lo = static_cast<std::int64_t>(x);  // x >= 0: floor
    const double f = x - static_cast<double>(lo);
    const double h = f == 0 ? z(r, lo) : between(z(r, lo), z(r, lo + 1), f);
    if (std::isnan(h)) return -INFINITY;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s;
  }

  // Every crossing whose major position lies in [a_lo, a_hi], raising best
  // (and where, its share of the way) to the highest.
  void run_crest(const Line &l, const Axis &ax, std::int64_t a_lo, std::int64_t a_hi, double &best, double &where) const {
    const std::int64_t lo = std::max<std::int64_t>(a_lo, 1), hi = std::min(a_hi, ax.am - 1);
    const std::int64_t k_lo = std::max<std::int64_t>(1, floor_quotient(std::max<std::int64_t>(a_lo * ax.an + ax.am - 1, 0), ax.am));
    const std::int64_t k_hi = std::min(ax.an - 1, floor_quotient(std::max<std::int64_t>(a_hi, 0) * ax.an, ax.am));
    for (std::int64_t a = lo; a <= hi; ++a) {
      const double v = ax.rows_major ? row_rise(l, a) : col_rise(l, a);
      if (v > best) {
        best = v;
        where = static_cast<double>(a) / static_cast<double>(ax.am);
      }
    }
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      const double v = ax.rows_major ? col_rise(l, k) : row_rise(l, k);
      if (v > best) {
        best = v;
        where = static_cast<double>(k) / static_cast<double>(ax.an);
      }
    }
  }

  // The largest (h - drop(s) - E) / s over every crossing of the line, -inf
  // when none has a height: the walk of walk() with the best slope found so
  // far as the line, so that a block is passed over when nothing in it can
  // rise above the best, and the walk ends where the fan bound does.
  // What is passed over lies within a rounding allowance of the best, far
  // below the values' precision.
  double crest(const Line &l, const Axis &ax, double *hint) const {
    double best = -INFINITY, where = NAN;
    // The crest of the previous target most likely bounds this one's.
    if (!std::isnan(hint[0])) {
      const double pr = hint[0] - static_cast<double>(r0), pc = hint[1] - static_cast<double>(c0);
      const double u = (pr * static_cast<double>(l.dr) + pc * static_cast<double>(l.dc)) /
                       (static_cast<double>(l.dr) * static_cast<double>(l.dr) + static_cast<double>(l.dc) * static_cast<double>(l.dc));
      if (u > 0 && u < 1) {
        const std::int64_t a = std::clamp<std::int64_t>(static_cast<std::int64_t>(u * static_cast<double>(ax.am) + 0.5), 1, ax.am - 1);
        run_crest(l, ax, a - 1, a + 1, best, where);
      }
    }
    const double per = static_cast<double>(ax.an) / static_cast<double>(ax.am) * static_cast<double>(ax.sn);
    const double n0 = static_cast<double>(ax.n0);
    const double step = l.d / static_cast<double>(ax.am);
    const int top = pyr.top(), first = BlockMaxima::kFirstLevel;
    int level = first;
    std::int64_t a = ax.am - 1, next_test = a;
    while (a > 0) {
      while (level > first && (std::int64_t{1} << level) > a) --level;
      const BlockRun run = block_run(ax, level, a, per, n0);
      const std::int64_t start = run.start;
      const float m = run.highest, ms = run.rise;
      bool clear = m == -INFINITY;  // no cell with a height
      if (!clear && best > -INFINITY) {
        const double sa = static_cast<double>(start) * step, sb = static_cast<double>(a) * step;
        const double slack = 1e-10 * (zabs + std::fabs(eye) + std::fabs(best) * l.d + kc * l.d * l.d + 1);
        const double low = best * (best >= 0 ? sa : sb) + kc * sa * sa;
        clear = m - eye <= low - slack || covered(ms, slack_base + 1e-11 * std::fabs(best), best);
      }
      if (clear) {
        a = start;
        if (level < top) ++level;
      } else if (level > first) {
        --level;
        continue;
      } else {
        run_crest(l, ax, start, a, best, where);
        a = start;
      }
      if (a > 0 && a <= next_test && best > -INFINITY) {
        if (covered(fan_bound(l, a), slack_base + 1e-11 * std::fabs(best), best)) break;
        next_test = a - (a >> kTestShift) - 1;
      }
    }
    if (!std::isnan(where)) note(l, where, hint);
    return best;
  }

  // The value of the mode at a target, NaN for none, and its verdict.
  [[gnu::noinline]] unsigned char value(std::int64_t r1, std::int64_t c1, double *hint, float *out) const {
    const double zt = z(r1, c1);
    *out = NAN;
    if (opt.mode == LosMode::angle) {
      const unsigned char v = verdict(r1, c1, hint);
      if (v == kVisible) {
        const std::int64_t dr = r1 - r0, dc = c1 - c0;
        const double gx = static_cast<double>(dc) * opt.pixel_width, gy = static_cast<double>(dr) * opt.pixel_height;
        *out = static_cast<float>(90 + pitch(zt, std::sqrt(gx * gx + gy * gy)));
      }
      return v;
    }
    Line l;
    if (const int v = prelude(r1, c1, zt, l); v != -1) {
      if (v == kVisible) *out = static_cast<float>(opt.mode == LosMode::dem ? zt : 0);  // the observer's cell
      return static_cast<unsigned char>(v);
    }
    l.zt = zt;
    l.slope = exact_slope(l);
    const Axis ax = axis_of(l, r0, c0);
    if (ax.am >= 2) l.pair = fan.pair_of(ax.rows_major, ax.sm, ax.sn, ax.am, ax.an, recip(ax.am));
    const double best = ax.am >= 2 ? crest(l, ax, hint) : -INFINITY;
    const double g = best == -INFINITY ? 0 : std::max(0.0, eye + best * l.d + drop(l.d) - zt);
    *out = static_cast<float>(opt.mode == LosMode::dem ? zt + g : g);
    return best - l.slope > 0 ? kInvisible : kVisible;
  }

  void note(const Line &l, double u, double *hint) const {
    hint[0] = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    hint[1] = static_cast<double>(c0) + u * static_cast<double>(l.dc);
  }
};


// 1 / k for k up to the longer side (at most 2^16), 1 for k = 0: Los::inv.
std::vector<double> reciprocals(std::int64_t rows, std::int64_t cols) {
  std::vector<double> inv(static_cast<std::size_t>(std::min<std::int64_t>(std::max(rows, cols), 1 << 16) + 1));
  inv[0] = 1;
  for (std::size_t k = 1; k < inv.size(); ++k) inv[k] = 1 / static_cast<double>(k);
  return inv;
}

// Whether no cell can hold the nodata value, so that cells read as they are.
template <class T>
bool plain_cells(CellPtr<T> elev) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(elev.nd);
  else return elev.nd < std::numeric_limits<T>::min() || elev.nd > std::numeric_limits<T>::max();
}

// Memory beyond the elevations and the verdicts: the fan bounds, at most 512
// pairs of 129 floats a level, and the pyramid of block maxima with its slope
// bounds, one float per 16 cells and a third of that above (0.42 bytes a cell;
// 0.29 for 16-bit cells, whose finest maxima take 16 bits).
template <class T>
void run_los(CellPtr<T> elev, std::int64_t stride, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
             std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress,
             const BlockMaxima &pyr, float *values, std::int64_t block_row, std::int64_t block_col) {
  using Los = engine::Los<T>;
  const Team team{std::max(1u, opt.threads), opt.pool};
  const double eye = elev[obs_row * stride + obs_col] + opt.observer_height;
  const Fan<T> fan(elev, stride, rows, cols, obs_row, obs_col, opt, eye);
  const Rise rise_built(pyr, rows, cols, obs_row, obs_col, opt, eye, block_row, block_col, team);
  const double kc = opt.curvature / (2 * kEarthRadius);
  const double far = std::hypot(static_cast<double>(rows) * opt.pixel_height, static_cast<double>(cols) * opt.pixel_width);
  const double slack_base =
      1e-11 * (pyr.magnitude() + std::fabs(eye) + kc * far * far + 1) / std::min(opt.pixel_width, opt.pixel_height);
  typename Los::Limits limits;
  limits.pitched = opt.low_pitch > -90 || opt.high_pitch < 90;
  // Both ends into [0, 360): a sector from 0 to 360 is all round.
  const auto turn = [](double a) {
    a = std::fmod(a, 360.0);
    if (a < 0) a += 360;
    return a >= 360 ? 0.0 : a;
  };
  const double start = turn(opt.start_angle), end = turn(opt.end_angle);
  limits.sector = start != end;
  limits.start = start;
  limits.span = end >= start ? end - start : end - start + 360;
  limits.any = opt.min_distance > 0 || limits.sector || limits.pitched;
  const std::vector<double> inv = reciprocals(rows, cols);
  // d <= sqrt(inner_d2) (1 + 2^-53) < max_distance, far from a tie.
  const double inner_d2 = limits.any ? -1 : opt.max_distance > 0 ? opt.max_distance * opt.max_distance * (1 - 1e-9) : INFINITY;
  const Los los{elev, stride, rows, cols, obs_row, obs_col, opt, eye, pyr.magnitude(), pyr, rise_built, fan, kc, slack_base, limits, inv.data(), static_cast<std::int64_t>(inv.size()), inner_d2, plain_cells(elev)};
  std::atomic<std::int64_t> next{0}, done{0};
  // Rows done are reported as shares, with no lock held.
  Reporter reporter(progress ? std::function<bool(std::int64_t)>([&](std::int64_t k) {
    progress(static_cast<double>(k + 1) / static_cast<double>(rows));
    return true;
  })
                             : std::function<bool(std::int64_t)>());
  const auto stopped = [&opt] { return opt.stop != nullptr && opt.stop->load(std::memory_order_relaxed); };
  // Rows go out in order; the first not yet written bounds those final.
  FinalTop final_top(rows, opt.final_rows);
  const auto work = [&] {
    double hint[4] = {NAN, NAN, 0, 0};
    for (std::int64_t r; !stopped() && (r = next++) < rows;) {
      if (values == nullptr) {
        // Verdicts go to a buffer of the stack first: a store through out
        // may alias anything, and would have every quantity of los read
        // again for the next target.
        unsigned char seen[256];
        for (std::int64_t c0 = 0; c0 < cols; c0 += 256) {
          const std::int64_t n = std::min<std::int64_t>(256, cols - c0);
          bool hidden = hint[2] != 0;
          for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t c = c0 + k;
            const unsigned char v =
                hidden && los.hidden_at_hint(r, c, hint) ? static_cast<unsigned char>(kInvisible) : los.verdict(r, c, hint);
            seen[k] = v;
            hidden = v == kInvisible;
            hint[2] = hidden;
          }
          std::memcpy(out + r * cols + c0, seen, static_cast<std::size_t>(n));
        }
      } else {
        for (std::int64_t c = 0; c < cols; ++c) {
          const unsigned char v = los.value(r, c, hint, values + r * cols + c);
          out[r * cols + c] = v;
          hint[2] = v == kInvisible;
        }
      }
      reporter.reach(done.fetch_add(1, std::memory_order_relaxed) + 1);
      final_top.finished(r);
    }
  };
  run_on_threads(team, work);
  if (!stopped()) reporter.finish(rows);
}


// The cells of a view in their own type, and what nodata is there.
template <class T>
CellPtr<T> cells_of(const LosCells &e) {
  CellPtr<T> p{static_cast<const T *>(e.cells), {}};
  if constexpr (std::is_floating_point_v<T>) {
    p.nd = NAN;
    if (e.has_nodata && static_cast<double>(static_cast<T>(e.nodata)) == e.nodata) p.nd = static_cast<T>(e.nodata);
  } else {
    p.nd = std::numeric_limits<std::int64_t>::min();  // no cell holds it
    if (e.has_nodata && e.nodata >= static_cast<double>(std::numeric_limits<T>::min()) &&
        e.nodata <= static_cast<double>(std::numeric_limits<T>::max()) && e.nodata == std::floor(e.nodata))
      p.nd = static_cast<std::int64_t>(e.nodata);
  }
  return p;
}

// Calls f with the view's cells in their own type.
template <class F>
void with_cells(const LosCells &e, const F &f) {
  switch (e.type) {
    case LosCells::Type::int16:
      return f(cells_of<std::int16_t>(e));
    case LosCells::Type::uint16:
      return f(cells_of<std::uint16_t>(e));
    case LosCells::Type::int32:
      return f(cells_of<std::int32_t>(e));
    case LosCells::Type::float32:
      return f(cells_of<float>(e));
  }
}

}  // namespace

std::shared_ptr<const BlockMaxima> los_blocks(const LosCells &elev, std::int64_t rows, std::int64_t cols, const Team &team) {
  const std::int64_t stride = elev.stride > 0 ? elev.stride : cols;
  std::shared_ptr<const BlockMaxima> out;
  const double low16 = elev.type == LosCells::Type::int16    ? -32768.0
                      : elev.type == LosCells::Type::uint16 ? 0.0
                                                            : NAN;
  with_cells(elev, [&](auto p) {
    out = std::make_shared<const BlockMaxima>(
        rows, cols, team,
        [&](std::int64_t r, double *buf) {
          const auto row = p + r * stride;
          for (std::int64_t c = 0; c < cols; ++c) buf[c] = row[c];
          return static_cast<const double *>(buf);
        },
        low16);
  });
  return out;
}

std::shared_ptr<const BlockMaxima> los_blocks(const float *elev, std::int64_t rows, std::int64_t cols, const Team &team) {
  LosCells e;
  e.cells = elev;
  return los_blocks(e, rows, cols, team);
}

void los_viewshed(const LosCells &elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress,
                  const BlockMaxima *blocks, float *values) {
  std::shared_ptr<const BlockMaxima> own;
  std::int64_t block_row = elev.block_row, block_col = elev.block_col;
  if (blocks == nullptr) {
    own = los_blocks(elev, rows, cols, Team{std::max(1u, opt.threads), opt.pool});
    blocks = own.get();
    block_row = block_col = 0;
  }
  const std::int64_t stride = elev.stride > 0 ? elev.stride : cols;
  with_cells(elev, [&](auto p) {
    run_los(p, stride, rows, cols, obs_row, obs_col, opt, out, progress, *blocks, values, block_row, block_col);
  });
}

void los_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress,
                  const BlockMaxima *blocks, float *values) {
  LosCells e;
  e.cells = elev;
  los_viewshed(e, rows, cols, obs_row, obs_col, opt, out, progress, blocks, values);
}

struct LosFanProbe::Impl {
  std::int64_t r0, c0;
  Fan<float> fan;
  double slack_base;
};

LosFanProbe::LosFanProbe(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                         std::int64_t obs_col, const LosOptions &opt) {
  const CellPtr<float> cells{elev, NAN};
  const double eye = cells[obs_row * cols + obs_col] + opt.observer_height;
  double zabs = 0;
  for (std::int64_t k = 0; k < rows * cols; ++k)
    if (!std::isnan(elev[k])) zabs = std::max(zabs, std::fabs(static_cast<double>(elev[k])));
  // As run_los works it out.
  const double kc = opt.curvature / (2 * kEarthRadius);
  const double far = std::hypot(static_cast<double>(rows) * opt.pixel_height, static_cast<double>(cols) * opt.pixel_width);
  const double slack_base = 1e-11 * (zabs + std::fabs(eye) + kc * far * far + 1) / std::min(opt.pixel_width, opt.pixel_height);
  impl_.reset(new Impl{obs_row, obs_col, Fan<float>(cells, cols, rows, cols, obs_row, obs_col, opt, eye), slack_base});
}

LosFanProbe::~LosFanProbe() = default;

std::int64_t LosFanProbe::major_length(std::int64_t r1, std::int64_t c1) const {
  return std::max(std::abs(r1 - impl_->r0), std::abs(c1 - impl_->c0));
}

float LosFanProbe::bound(std::int64_t r1, std::int64_t c1, std::int64_t a) const {
  const std::int64_t dr = r1 - impl_->r0, dc = c1 - impl_->c0;
  const std::int64_t adr = std::abs(dr), adc = std::abs(dc);
  const bool rows_major = adr > adc;  // as Los::axis_of
  const std::int64_t am = rows_major ? adr : adc, an = rows_major ? adc : adr;
  const std::int64_t sm = (rows_major ? dr : dc) > 0 ? 1 : -1, sn = (rows_major ? dc : dr) > 0 ? 1 : -1;
  const auto pair = impl_->fan.pair_of(rows_major, sm, sn, am, an, 1 / static_cast<double>(am));
  return impl_->fan.bound(pair, a);
}

double LosFanProbe::allowance(float bound) const {
  return 1.2e-7 * std::fabs(static_cast<double>(bound)) + impl_->slack_base;
}

struct LosStretchProbe::Impl {
  std::shared_ptr<const BlockMaxima> pyr;
  Fan<float> fan;
  Rise rise;
  std::vector<double> inv;
  std::optional<Los<float>> los;  // over the members above, which stay where they are
};

LosStretchProbe::LosStretchProbe(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                                 std::int64_t obs_col, const LosOptions &opt) {
  const CellPtr<float> cells{elev, NAN};
  const double eye = cells[obs_row * cols + obs_col] + opt.observer_height;
  const Team team{1, nullptr};
  std::shared_ptr<const BlockMaxima> pyr = los_blocks(elev, rows, cols, team);
  impl_.reset(new Impl{pyr, Fan<float>(cells, cols, rows, cols, obs_row, obs_col, opt, eye),
                       Rise(*pyr, rows, cols, obs_row, obs_col, opt, eye), reciprocals(rows, cols), std::nullopt});
  const double kc = opt.curvature / (2 * kEarthRadius);
  // No limits of the view and no slack: the stretch's check uses neither.
  impl_->los.emplace(Los<float>{cells, cols, rows, cols, obs_row, obs_col, opt, eye, pyr->magnitude(), *pyr, impl_->rise,
                                impl_->fan, kc, 0, {}, impl_->inv.data(), static_cast<std::int64_t>(impl_->inv.size()),
                                INFINITY, plain_cells(cells)});
}

LosStretchProbe::~LosStretchProbe() = default;

int LosStretchProbe::below(std::int64_t r1, std::int64_t c1, std::int64_t lo, std::int64_t hi) const {
  const Los<float> &los = *impl_->los;
  Los<float>::Line l;
  Los<float>::Axis ax;
  if (los.line_of(r1, c1, l, ax) >= 0 || lo < 0 || hi >= ax.am || lo > hi) return -1;
  return los.stretch_below(l, ax, lo, hi) ? 1 : 0;
}

int LosStretchProbe::hidden_at_hint(std::int64_t r1, std::int64_t c1, double hint_r, double hint_c) const {
  double hint[4] = {hint_r, hint_c, 1, 0};
  return impl_->los->hidden_at_hint(r1, c1, hint) ? 1 : 0;
}

}  // namespace engine
