// The line-of-sight method. Every verdict is that of checking each crossing
// of the sight line, but most crossings are never looked at: a target stops
// at its first blocking crossing, the place that hid the previous target is
// tried first, and runs of crossings are skipped when a pyramid of block
// maxima proves, with room for rounding, that none of them reaches the line.
// A crossing that is looked at is computed with the plain check's own
// expressions, so shortcuts change the time, never the verdict.
#include "engine/los.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

namespace {

// Block maxima: at level L (1, 2, ...) block (i, j) of size B = 2^L holds the
// largest elevation of the cells in rows [iB - 1, (i + 1)B + 1] and columns
// [jB - 1, (j + 1)B + 1], nodata left out (-inf when there is none). A
// crossing whose position lies in [iB, (i + 1)B] x [jB, (j + 1)B] uses only
// cells of that block, even when rounding moves it a little.
class Pyramid {
 public:
  Pyramid(const float *elev, std::int64_t rows, std::int64_t cols, unsigned threads) {
    for (int level = 1;; ++level) {
      const std::int64_t b = std::int64_t{1} << level;
      const std::int64_t nr = (rows - 1) / b + 1, nc = (cols - 1) / b + 1;
      nr_.push_back(nr);
      nc_.push_back(nc);
      max_.emplace_back(static_cast<std::size_t>(nr * nc));
      if (nr == 1 && nc == 1) break;
    }
    build_first(elev, rows, cols, threads);
    for (std::size_t k = 1; k < max_.size(); ++k) build_next(k);
  }

  int levels() const { return static_cast<int>(max_.size()); }
  std::int64_t block_rows(int level) const { return nr_[static_cast<std::size_t>(level - 1)]; }
  std::int64_t block_cols(int level) const { return nc_[static_cast<std::size_t>(level - 1)]; }
  const float *level(int level) const { return max_[static_cast<std::size_t>(level - 1)].data(); }

 private:
  // Level 1 from the cells: a 5-cell window every 2 cells, along then across.
  void build_first(const float *elev, std::int64_t rows, std::int64_t cols, unsigned threads) {
    const std::int64_t nr = nr_[0], nc = nc_[0];
    std::vector<float> &out = max_[0];
    std::atomic<std::int64_t> next{0};
    const auto work = [&] {
      std::vector<float> acc(static_cast<std::size_t>(nc));
      for (std::int64_t i; (i = next++) < nr;) {
        std::fill(acc.begin(), acc.end(), -INFINITY);
        const std::int64_t r_lo = std::max<std::int64_t>(0, 2 * i - 1), r_hi = std::min(rows - 1, 2 * i + 3);
        for (std::int64_t r = r_lo; r <= r_hi; ++r) {
          const float *row = elev + r * cols;
          for (std::int64_t j = 0; j < nc; ++j) {
            const std::int64_t c_lo = std::max<std::int64_t>(0, 2 * j - 1), c_hi = std::min(cols - 1, 2 * j + 3);
            float m = acc[static_cast<std::size_t>(j)];
            for (std::int64_t c = c_lo; c <= c_hi; ++c) m = row[c] > m ? row[c] : m;  // NaN never wins
            acc[static_cast<std::size_t>(j)] = m;
          }
        }
        std::copy(acc.begin(), acc.end(), out.begin() + i * nc);
      }
    };
    std::vector<std::thread> helpers;
    for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(work);
    work();
    for (std::thread &t : helpers) t.join();
  }

  // A block's window is the union of its (up to) four children's windows.
  void build_next(std::size_t k) {
    const std::int64_t nr = nr_[k], nc = nc_[k], cr = nr_[k - 1], cc = nc_[k - 1];
    const std::vector<float> &child = max_[k - 1];
    std::vector<float> &out = max_[k];
    for (std::int64_t i = 0; i < nr; ++i)
      for (std::int64_t j = 0; j < nc; ++j) {
        float m = -INFINITY;
        for (std::int64_t a = 2 * i; a <= std::min(2 * i + 1, cr - 1); ++a)
          for (std::int64_t b = 2 * j; b <= std::min(2 * j + 1, cc - 1); ++b)
            m = std::max(m, child[static_cast<std::size_t>(a * cc + b)]);
        out[static_cast<std::size_t>(i * nc + j)] = m;
      }
  }

  std::vector<std::int64_t> nr_, nc_;
  std::vector<std::vector<float>> max_;
};

struct Los {
  const float *elev;
  std::int64_t rows, cols, r0, c0;
  LosOptions opt;
  double eye;
  double zabs;  // largest |elevation|, for the rounding allowance
  const Pyramid &pyr;

  double z(std::int64_t r, std::int64_t c) const { return elev[r * cols + c]; }
  double drop(double s) const { return opt.curvature * s * s / (2 * kEarthRadius); }

  static double between(double a, double b, double f) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a + f * (b - a);
  }

  // One target's sight line: the plain check's quantities, and the crossings
  // of either family by their index k along it.
  struct Line {
    std::int64_t r1, c1, dr, dc, adr, adc;
    double d, slope;
  };

  // The k-th column centre line crossed: true when it rises above the line.
  bool col_blocks(const Line &l, std::int64_t k) const {
    const double u = static_cast<double>(k) / static_cast<double>(l.adc);
    const std::int64_t c = c0 + (l.dc > 0 ? k : -k);
    const double y = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    const std::int64_t lo = static_cast<std::int64_t>(y);  // y >= 0: floor
    const double f = y - static_cast<double>(lo);
    const double h = f == 0 ? z(lo, c) : between(z(lo, c), z(lo + 1, c), f);
    if (std::isnan(h)) return false;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s > l.slope;
  }

  bool row_blocks(const Line &l, std::int64_t k) const {
    const double u = static_cast<double>(k) / static_cast<double>(l.adr);
    const std::int64_t r = r0 + (l.dr > 0 ? k : -k);
    const double x = static_cast<double>(c0) + u * static_cast<double>(l.dc);
    const std::int64_t lo = static_cast<std::int64_t>(x);  // x >= 0: floor
    const double f = x - static_cast<double>(lo);
    const double h = f == 0 ? z(r, lo) : between(z(r, lo), z(r, lo + 1), f);
    if (std::isnan(h)) return false;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s > l.slope;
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
    const std::int64_t k_lo = std::max<std::int64_t>(1, (a_lo * ax.an + ax.am - 1) / ax.am);
    const std::int64_t k_hi = std::min(ax.an - 1, a_hi * ax.an / ax.am);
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

  // Walks the line from the observer in the largest blocks the pyramid can
  // clear: one level up after a cleared run, one down after a failed one
  // (and never a block longer than what is left), the crossings themselves
  // below level 1. A run [a, end] of major positions lies in one block along
  // the major axis and in one or two along the minor one; it is clear when
  // their maximum stays below the lowest point of the line over the run,
  // curvature taken at its near end, by a margin far above any rounding.
  bool blocked(const Line &l, const Axis &ax, double *where) const {
    const double per = static_cast<double>(ax.an) / static_cast<double>(ax.am) * static_cast<double>(ax.sn);
    const double n0 = static_cast<double>(ax.n0);
    const double step = l.d / static_cast<double>(ax.am);
    const double kc = opt.curvature / (2 * kEarthRadius);
    const double slack = 1e-10 * (zabs + std::fabs(eye) + std::fabs(l.slope) * l.d + kc * l.d * l.d + 1);
    const double rising = l.slope >= 0 ? 1 : 0;  // the line's lowest point over a run is at its near end
    const int top = pyr.levels();
    std::int64_t a = 0;  // every crossing before major position a is cleared
    int level = 1;
    while (a < ax.am) {
      while (level > 1 && (std::int64_t{1} << level) > ax.am - a) --level;
      const std::int64_t b = std::int64_t{1} << level;
      // The block along the major axis holding the run that starts at a, and
      // where the run leaves it.
      const std::int64_t pos = ax.m0 + ax.sm * a;
      std::int64_t jb, end;
      if (ax.sm > 0) {
        jb = pos >> level;
        end = (jb + 1) * b - ax.m0;
      } else {
        jb = ((pos + b - 1) >> level) - 1;
        end = ax.m0 - jb * b;
      }
      end = std::min(end, ax.am);
      // Minor coordinates at both ends, never below -1 / 2 here, so that
      // truncation finds the block.
      const std::int64_t i1 = static_cast<std::int64_t>(n0 + static_cast<double>(a) * per) >> level;
      const std::int64_t i2 = static_cast<std::int64_t>(n0 + static_cast<double>(end) * per) >> level;
      const float *base = pyr.level(level);
      const std::int64_t w = pyr.block_cols(level), nb = ax.rows_major ? w : pyr.block_rows(level);
      float m = -INFINITY;
      for (std::int64_t i = std::min(i1, i2), hi = std::min(std::max(i1, i2), nb - 1); i <= hi; ++i) {
        const float v = ax.rows_major ? base[jb * w + i] : base[i * w + jb];
        m = v > m ? v : m;
      }
      const double sa = static_cast<double>(a) * step, sb = static_cast<double>(end) * step;
      const double low = l.slope * (rising ? sa : sb) + kc * sa * sa;
      if (m - eye <= low - slack) {
        a = end;
        if (level < top) ++level;
        continue;
      }
      if (level > 1) {
        --level;
        continue;
      }
      if (run_blocks(l, ax, a, end, where)) return true;
      a = end;
    }
    return false;
  }

  unsigned char verdict(std::int64_t r1, std::int64_t c1, double *hint) const {
    const double zt = z(r1, c1);
    if (std::isnan(zt)) return kNoData;
    Line l;
    l.r1 = r1;
    l.c1 = c1;
    l.dr = r1 - r0;
    l.dc = c1 - c0;
    l.adr = std::abs(l.dr);
    l.adc = std::abs(l.dc);
    l.d = std::hypot(static_cast<double>(l.dc) * opt.pixel_width, static_cast<double>(l.dr) * opt.pixel_height);
    if (opt.max_distance > 0 && l.d > opt.max_distance) return kOutOfRange;
    if (l.dr == 0 && l.dc == 0) return kVisible;
    l.slope = (zt + opt.target_height - drop(l.d) - eye) / l.d;
    const Axis ax = axis_of(l, r0, c0);
    if (ax.am < 2) return kVisible;  // no crossing strictly between
    // What hid the previous target (a share of the way along its line, at
    // hint[0], hint[1] in cell coordinates) most likely hides this one too.
    if (!std::isnan(hint[0])) {
      const double pr = hint[0] - static_cast<double>(r0), pc = hint[1] - static_cast<double>(c0);
      const double u = (pr * static_cast<double>(l.dr) + pc * static_cast<double>(l.dc)) /
                       (static_cast<double>(l.dr) * static_cast<double>(l.dr) + static_cast<double>(l.dc) * static_cast<double>(l.dc));
      if (u > 0 && u < 1) {
        const std::int64_t a = static_cast<std::int64_t>(u * static_cast<double>(ax.am));
        double where;
        if (run_blocks(l, ax, a - 1, a + 2, &where)) {
          note(l, where, hint);
          return kInvisible;
        }
      }
    }
    double where;
    if (blocked(l, ax, &where)) {
      note(l, where, hint);
      return kInvisible;
    }
    return kVisible;
  }

  void note(const Line &l, double u, double *hint) const {
    hint[0] = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    hint[1] = static_cast<double>(c0) + u * static_cast<double>(l.dc);
  }
};

}  // namespace

void los_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress) {
  const unsigned threads = std::max(1u, opt.threads);
  const Pyramid pyr(elev, rows, cols, threads);
  double zabs = 0;
  for (std::int64_t k = 0; k < rows * cols; ++k)
    if (std::fabs(elev[k]) > zabs) zabs = std::fabs(elev[k]);  // NaN never wins
  const Los los{elev, rows, cols, obs_row, obs_col, opt, elev[obs_row * cols + obs_col] + opt.observer_height, zabs, pyr};
  std::atomic<std::int64_t> next{0};
  std::mutex lock;
  std::int64_t done = 0;
  const auto work = [&] {
    double hint[2] = {NAN, NAN};
    for (std::int64_t r; (r = next++) < rows;) {
      for (std::int64_t c = 0; c < cols; ++c) out[r * cols + c] = los.verdict(r, c, hint);
      std::lock_guard<std::mutex> hold(lock);
      ++done;
      if (progress) progress(static_cast<double>(done) / static_cast<double>(rows));
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(work);
  work();
  for (std::thread &t : helpers) t.join();
}

}  // namespace engine
