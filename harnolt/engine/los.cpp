// The line-of-sight method. Every verdict is that of checking each crossing
// of the sight line, but most crossings are never looked at. Per target, in
// order: a horizon bound per cell (worked out ring by ring from the
// observer) may show at once that nothing on the way reaches the line; the
// place that hid the previous target is tried; then the line is walked back
// from the target, crossing by crossing near it and in blocks of a pyramid
// of block maxima (and of their slope bounds) farther on, stopping at the first blocking crossing or
// where the horizon bound covers the rest. Every bound leaves room far above
// any rounding, and a crossing that is close to the line is computed with
// the plain check's own expressions, so shortcuts change the time, never
// the verdict. Targets are shared out by rows; each verdict depends on its
// target alone, so any thread count gives the same grid.
#include "engine/los.h"

#include "engine/quotient.h"
#include "engine/workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

// Block maxima: at level L (2, 3, ...) block (i, j) of size B = 2^L holds the
// largest elevation of the cells in rows [iB - 1, (i + 1)B + 1] and columns
// [jB - 1, (j + 1)B + 1], nodata left out (-inf when there is none). A
// crossing whose position lies in [iB, (i + 1)B] x [jB, (j + 1)B] uses only
// cells of that block, even when rounding moves it a little.
class BlockMaxima {
 public:
  // Blocks of 4 x 4 cells at the finest: finer ones would cost more memory
  // than the budget leaves beside the horizon bounds.
  static constexpr int kFirstLevel = 2;

  // row_of(r, buf) gives the values of row r, in buf or elsewhere; NaN and
  // -inf never win.
  template <class RowOf>
  BlockMaxima(std::int64_t rows, std::int64_t cols, const Team &threads, const RowOf &row_of) {
    for (int level = kFirstLevel;; ++level) {
      const std::int64_t b = std::int64_t{1} << level;
      const std::int64_t nr = (rows - 1) / b + 1, nc = (cols - 1) / b + 1;
      nr_.push_back(nr);
      nc_.push_back(nc);
      max_.emplace_back(static_cast<std::size_t>(nr * nc));
      if (nr == 1 && nc == 1) break;
    }
    build_first(rows, cols, threads, row_of);
    for (std::size_t k = 1; k < max_.size(); ++k) build_next(k);
  }

  int top() const { return kFirstLevel - 1 + static_cast<int>(max_.size()); }
  std::int64_t block_rows(int level) const { return nr_[static_cast<std::size_t>(level - kFirstLevel)]; }
  std::int64_t block_cols(int level) const { return nc_[static_cast<std::size_t>(level - kFirstLevel)]; }
  const float *level(int level) const { return max_[static_cast<std::size_t>(level - kFirstLevel)].data(); }
  // The largest magnitude of an elevation, 0 when there is none.
  double magnitude() const {
    const double hi = max_.back()[0], lo = low_;
    return std::max(std::isinf(hi) ? 0 : std::fabs(hi), std::isinf(lo) ? 0 : std::fabs(lo));
  }

 private:
  // The first level from the cells: a window of B + 3 cells every B cells.
  template <class RowOf>
  void build_first(std::int64_t rows, std::int64_t cols, const Team &threads, const RowOf &row_of) {
    constexpr std::int64_t kB = std::int64_t{1} << kFirstLevel;
    const std::int64_t nr = nr_[0], nc = nc_[0];
    std::vector<float> &out = max_[0];
    std::atomic<std::int64_t> next{0};
    std::mutex lock;
    const auto work = [&] {
      float low = INFINITY;
      std::vector<float> acc(static_cast<std::size_t>(nc)), buf(static_cast<std::size_t>(cols));
      for (std::int64_t i; (i = next++) < nr;) {
        std::fill(acc.begin(), acc.end(), -INFINITY);
        const std::int64_t r_lo = std::max<std::int64_t>(0, kB * i - 1), r_hi = std::min(rows - 1, kB * i + kB + 1);
        for (std::int64_t r = r_lo; r <= r_hi; ++r) {
          const float *row = row_of(r, buf.data());
          for (std::int64_t j = 0; j < nc; ++j) {
            const std::int64_t c_lo = std::max<std::int64_t>(0, kB * j - 1), c_hi = std::min(cols - 1, kB * j + kB + 1);
            float m = acc[static_cast<std::size_t>(j)];
            for (std::int64_t c = c_lo; c <= c_hi; ++c) {
              m = row[c] > m ? row[c] : m;  // NaN never wins
              low = row[c] < low ? row[c] : low;
            }
            acc[static_cast<std::size_t>(j)] = m;
          }
        }
        std::copy(acc.begin(), acc.end(), out.begin() + i * nc);
      }
      std::lock_guard<std::mutex> hold(lock);
      low_ = std::min(low_, low);
    };
    run_on_threads(threads, work);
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
  float low_ = INFINITY;
};

namespace {

constexpr double kDegree = 180 / 3.14159265358979323846;

// Slope bounds of the pyramid's blocks: every crossing that uses a cell of
// a block's window lies within the larger pixel side of that cell's centre
// and no nearer the observer than the smaller one, so, as with the horizon's
// alpha, its rise seen from the eye is at most that of the block's highest
// elevation at the window's least distance (over its greatest when it
// falls). A block whose bound stays below the target's slope cannot hide it,
// however far the line falls across it. A block takes the least of its own
// bound and its children's largest.
class Rise {
 public:
  Rise(const BlockMaxima &pyr, std::int64_t rows, std::int64_t cols, std::int64_t r0, std::int64_t c0,
       const LosOptions &opt, double eye) {
    const double kc = opt.curvature / (2 * kEarthRadius), side = std::max(opt.pixel_width, opt.pixel_height);
    const double s_min = std::min(opt.pixel_width, opt.pixel_height);
    // The nearest and farthest cell centre of [lo, hi] along one axis, in cells.
    const auto span = [](std::int64_t o, std::int64_t lo, std::int64_t hi, double &near, double &far) {
      near = static_cast<double>(o < lo ? lo - o : o > hi ? o - hi : 0);
      far = static_cast<double>(std::max(o - lo, hi - o));
    };
    for (int level = BlockMaxima::kFirstLevel; level <= pyr.top(); ++level) {
      const std::int64_t b = std::int64_t{1} << level, nr = pyr.block_rows(level), nc = pyr.block_cols(level);
      const float *zmax = pyr.level(level);
      max_.emplace_back(static_cast<std::size_t>(nr * nc));
      float *out = max_.back().data();
      const float *child = level > BlockMaxima::kFirstLevel ? max_[max_.size() - 2].data() : nullptr;
      const std::int64_t cnc = level > BlockMaxima::kFirstLevel ? pyr.block_cols(level - 1) : 0;
      const std::int64_t cnr = level > BlockMaxima::kFirstLevel ? pyr.block_rows(level - 1) : 0;
      for (std::int64_t i = 0; i < nr; ++i) {
        double ny, fy;
        span(r0, std::max<std::int64_t>(0, b * i - 1), std::min(rows - 1, b * i + b + 1), ny, fy);
        ny *= opt.pixel_height;
        fy *= opt.pixel_height;
        for (std::int64_t j = 0; j < nc; ++j) {
          const float z = zmax[i * nc + j];
          float v = -INFINITY;
          if (!std::isinf(z)) {
            double nx, fx;
            span(c0, std::max<std::int64_t>(0, b * j - 1), std::min(cols - 1, b * j + b + 1), nx, fx);
            nx *= opt.pixel_width;
            fx *= opt.pixel_width;
            const double lo = std::max(s_min, std::sqrt(nx * nx + ny * ny) - side);
            const double hi = std::sqrt(fx * fx + fy * fy) + side;
            const double up = z - eye - kc * lo * lo;
            v = static_cast<float>(up / (up > 0 ? lo : hi));
          }
          if (child != nullptr) {
            float m = -INFINITY;
            for (std::int64_t a = 2 * i; a <= std::min(2 * i + 1, cnr - 1); ++a)
              for (std::int64_t c = 2 * j; c <= std::min(2 * j + 1, cnc - 1); ++c) m = std::max(m, child[a * cnc + c]);
            v = std::min(v, m);
          }
          out[i * nc + j] = v;
        }
      }
    }
  }

  const float *level(int level) const { return max_[static_cast<std::size_t>(level - BlockMaxima::kFirstLevel)].data(); }

 private:
  std::vector<std::vector<float>> max_;
};

// Horizon bounds: W(t) is at least (h - drop(s) - E) / s for every crossing
// on the sight line toward t, and at least alpha(t), a bound on that quantity
// for any crossing of any sight line that uses t's elevation. Then every
// crossing of the line toward t up to major position a (see Los::Axis) is
// bounded by the W of the two cells that bracket the line there, so that one
// comparison can show a target visible.
//
// In an octant around the observer, with t at k cells out along the major
// axis and m along the minor one (0 <= m <= k), the cells bracketing t's line
// on the centre line before are (k - 1, m - 1) and (k - 1, m), or one of
// them on the axis and the diagonal; W(t) = max(alpha(t), W of those), and
// W of the observer is -inf. This holds because on every earlier centre
// line the lines toward those two cells pass within a cell of each other on
// either side of t's, so t's bracketing cells there are among theirs; and a
// crossing of the other family lies between two such centre lines and uses
// one cell of each bracket. The bound is loose far from the target (what it
// covers widens toward the observer), which is why it is tried again as the
// walk back from the target gets nearer the observer.
class Horizon {
 public:
  Horizon(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t r0, std::int64_t c0,
          const LosOptions &opt, double eye, const Team &team)
      : elev_(elev), cols_(cols), eye_(eye), kc_(opt.curvature / (2 * kEarthRadius)),
        s_min_(std::min(opt.pixel_width, opt.pixel_height)), w_(new float[static_cast<std::size_t>(rows * cols)]) {
    // Every cell but the observer's has one owning octant that writes it.
    w_[static_cast<std::size_t>(r0 * cols + c0)] = -INFINITY;
    for (int o = 0; o < 8; ++o) {
      Octant &q = oct_[o];
      q.rows_major = (o & 4) != 0;
      q.sm = (o & 2) ? -1 : 1;
      q.sn = (o & 1) ? -1 : 1;
      const std::int64_t n_major = q.rows_major ? rows : cols, n_minor = q.rows_major ? cols : rows;
      q.m0 = q.rows_major ? r0 : c0;
      q.n0 = q.rows_major ? c0 : r0;
      q.k_max = q.sm > 0 ? n_major - 1 - q.m0 : q.m0;
      q.m_max = std::min(q.k_max, q.sn > 0 ? n_minor - 1 - q.n0 : q.n0);
      q.p_major = q.rows_major ? opt.pixel_height : opt.pixel_width;
      q.p_minor = q.rows_major ? opt.pixel_width : opt.pixel_height;
      q.lines = q.k_max < 1 ? 0 : q.rows_major ? q.k_max : q.m_max + 1;
    }
    // Each octant is cut across its lines into pieces of about the same
    // number of cells, one a thread; a piece needs from the one before only
    // the last value of each line, so they follow each other line by line.
    std::int64_t total = 0;
    for (const Octant &q : oct_) total += cells(q, 0, positions(q) - 1);
    const std::int64_t target = std::max<std::int64_t>(1, total / std::max(1u, team.threads) + 1);
    std::vector<std::vector<Piece *>> cut(8);
    for (int o = 0; o < 8; ++o) {
      const Octant &q = oct_[o];
      if (q.lines == 0) continue;
      const std::int64_t n = positions(q);
      std::int64_t lo = q.rows_major ? 0 : 1;
      while (lo < n) {
        // Grow the piece until it holds about a target's worth of cells.
        std::int64_t hi = lo, have = 0;
        while (hi < n - 1 && have + cells(q, hi, hi) < target) {
          have += cells(q, hi, hi);
          ++hi;
        }
        pieces_.push_back(std::make_unique<Piece>());
        Piece &p = *pieces_.back();
        p.octant = o;
        p.lo = lo;
        p.hi = hi;
        p.bnd.assign(static_cast<std::size_t>(q.lines), -INFINITY);
        p.before = cut[static_cast<std::size_t>(o)].empty() ? nullptr : cut[static_cast<std::size_t>(o)].back();
        cut[static_cast<std::size_t>(o)].push_back(&p);
        lo = hi + 1;
      }
    }
    // Handed out piece 0 of every octant first, then piece 1, and so on: the
    // piece waited for is always being worked on.
    std::vector<Piece *> order;
    for (std::size_t i = 0;; ++i) {
      bool any = false;
      for (const auto &c : cut)
        if (i < c.size()) {
          order.push_back(c[i]);
          any = true;
        }
      if (!any) break;
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t t; (t = next++) < order.size();) piece(oct_[order[t]->octant], *order[t]);
    };
    run_on_threads(team, work);
  }

  float at(std::int64_t r, std::int64_t c) const { return w_[static_cast<std::size_t>(r * cols_ + c)]; }

 private:
  // Octant o: the major axis (rows when o & 4), its sign (o & 2) and the
  // minor sign (o & 1); cells (k, m), k >= 1 out along the major axis and
  // 0 <= m <= k along the minor one. The axis (m = 0) belongs to the octant
  // with a positive minor sign, the diagonal (m = k) to the one whose major
  // axis is the columns; the other octant works them out for itself. Its
  // lines are rows of the grid: line m (positions k) when the major axis is
  // the columns, line k - 1 (positions m) otherwise.
  struct Octant {
    bool rows_major = false;
    std::int64_t sm = 1, sn = 1, m0 = 0, n0 = 0, k_max = 0, m_max = 0, lines = 0;
    double p_major = 1, p_minor = 1;
  };

  // Positions lo..hi of the lines of an octant, with bnd[line] the value at
  // hi for the next piece and done the last line finished.
  struct Piece {
    int octant = 0;
    std::int64_t lo = 0, hi = 0;
    std::vector<float> bnd;
    std::atomic<std::int64_t> done{-1};
    const Piece *before = nullptr;
  };

  static std::int64_t positions(const Octant &q) { return q.lines == 0 ? 0 : q.rows_major ? q.m_max + 1 : q.k_max + 1; }
  // The cells of an octant at positions lo..hi.
  static std::int64_t cells(const Octant &q, std::int64_t lo, std::int64_t hi) {
    std::int64_t n = 0;
    for (std::int64_t j = lo; j <= hi; ++j)
      n += q.rows_major ? q.k_max - std::max<std::int64_t>(j, 1) + 1 : std::min(j, q.m_max) + 1;
    return n;
  }

  void piece(const Octant &q, Piece &p) {
    const double side = std::max(q.p_major, q.p_minor);
    // The bound alpha of cell (k, m): every crossing that uses it lies within
    // a cell of its centre along a centre line, so less than the larger
    // pixel side from it.
    const auto alpha = [&](std::int64_t k, std::int64_t m, float zv) {
      if (std::isnan(zv)) return -INFINITY;
      const double x = static_cast<double>(k) * q.p_major, y = static_cast<double>(m) * q.p_minor;
      const double centre = std::sqrt(x * x + y * y);
      const double lo = std::max(s_min_, centre - side);
      const double rise = zv - eye_ - kc_ * lo * lo;
      return static_cast<float>(rise / (rise > 0 ? lo : centre + side));
    };
    const std::size_t size = static_cast<std::size_t>(positions(q) + 1);
    std::vector<float> prev(size, -INFINITY), cur(size, -INFINITY);
    // Line i - 1 at position j: this piece's own, or the one before's last.
    const auto above = [&](std::int64_t i, std::int64_t j) {
      return j < p.lo ? p.before->bnd[static_cast<std::size_t>(i - 1)] : prev[static_cast<std::size_t>(j)];
    };
    for (std::int64_t i = 0; i < q.lines; ++i) {
      if (p.before != nullptr)
        while (p.before->done.load(std::memory_order_acquire) < i) std::this_thread::yield();
      if (q.rows_major) {
        // Line k: W(k, m) = max(alpha, W(k - 1, m - 1), W(k - 1, m)), the
        // first only on the axis and the second only on the diagonal.
        const std::int64_t k = i + 1, row = (q.m0 + q.sm * k) * cols_;
        const std::int64_t hi = std::min({k, q.m_max, p.hi});
        for (std::int64_t m = p.lo; m <= hi; ++m) {
          const std::size_t at = static_cast<std::size_t>(row + q.n0 + q.sn * m);
          float w = alpha(k, m, elev_[at]);
          if (k > 1) {
            w = std::max(w, above(i, m > 0 ? m - 1 : 0));
            if (m > 0 && m < k) w = std::max(w, above(i, m));
          }
          cur[static_cast<std::size_t>(m)] = w;
          if ((m > 0 || q.sn > 0) && m < k) w_[at] = w;
        }
        if (hi == p.hi) p.bnd[static_cast<std::size_t>(i)] = cur[static_cast<std::size_t>(hi)];
      } else {
        // Line m: W(k, m) = max(alpha, W(k - 1, m - 1), W(k - 1, m)), the
        // second beyond the diagonal only.
        const std::int64_t m = i, row = (q.n0 + q.sn * m) * cols_;
        const std::int64_t lo = std::max({p.lo, m, std::int64_t{1}});
        // W(lo - 1, m), from the piece before when the line runs into it.
        float before = lo > m && lo == p.lo && p.before != nullptr ? p.before->bnd[static_cast<std::size_t>(i)] : -INFINITY;
        for (std::int64_t k = lo; k <= p.hi; ++k) {
          const std::size_t at = static_cast<std::size_t>(row + q.m0 + q.sm * k);
          float w = alpha(k, m, elev_[at]);
          if (m > 0 && k > 1) w = std::max(w, above(i, k - 1));
          if (k > m) w = std::max(w, before);
          before = w;
          cur[static_cast<std::size_t>(k)] = w;
          if (m > 0 || q.sn > 0) w_[at] = w;
        }
        if (lo <= p.hi) p.bnd[static_cast<std::size_t>(i)] = cur[static_cast<std::size_t>(p.hi)];
      }
      p.done.store(i, std::memory_order_release);
      std::swap(prev, cur);
    }
  }

  const float *elev_;
  std::int64_t cols_;
  double eye_, kc_, s_min_;
  Octant oct_[8];
  std::vector<std::unique_ptr<Piece>> pieces_;
  std::unique_ptr<float[]> w_;
};

struct Los {
  // Crossing by crossing back from the target before the walk in blocks.
  static constexpr int kBackSteps = 6;
  const float *elev;
  std::int64_t rows, cols, r0, c0;
  LosOptions opt;
  double eye;
  double zabs;  // largest |elevation|, for the rounding allowance
  const BlockMaxima &pyr;
  const Rise &rise;
  const Horizon &hor;

  double kc;    // curvature / (2 R), for estimates
  // Room for rounding in the horizon bounds and the plain check's quotient,
  // the part that does not depend on the target.
  double slack_base;
  double z(std::int64_t r, std::int64_t c) const { return elev[r * cols + c]; }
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

  // One target's sight line: the plain check's quantities, and the crossings
  // of either family by their index k along it.
  struct Line {
    std::int64_t r1, c1, dr, dc, adr, adc;
    double d, slope;
    double inv_adc, inv_adr;  // for estimates only
    double tol;               // in metres: far above any rounding of a crossing's margin
  };

  // Whether a crossing at share u of the way, between cells a and b (f from
  // a), rises above the line, by an estimate with products only: decided
  // when its margin is far beyond any rounding, else -1.
  int estimate(const Line &l, double u, const float *a, const float *b, double f) const {
    double h;
    if (f == 0) {
      if (std::isnan(*a)) return -1;
      h = *a;
    } else {
      if (std::isnan(*a) || std::isnan(*b)) return -1;
      h = *a + f * (static_cast<double>(*b) - *a);
    }
    const double s = u * l.d;
    const double margin = h - kc * s * s - eye - l.slope * s;
    return margin > l.tol ? 1 : margin < -l.tol ? 0 : -1;
  }

  // The k-th column centre line crossed: true when it rises above the line.
  // The quick estimate decides nearly always; when it cannot, the plain
  // check's own expressions do.
  bool col_blocks(const Line &l, std::int64_t k) const {
    const std::int64_t c = c0 + (l.dc > 0 ? k : -k);
    {
      const double u = static_cast<double>(k) * l.inv_adc;
      const double y = static_cast<double>(r0) + u * static_cast<double>(l.dr);
      const std::int64_t lo = static_cast<std::int64_t>(y);
      const double f = y - static_cast<double>(lo);
      if (lo >= 0 && lo < rows && (f == 0 || lo + 1 < rows)) {
        const float *a = elev + lo * cols + c;
        const int e = estimate(l, u, a, f == 0 ? a : a + cols, f);
        if (e >= 0) return e == 1;
      }
    }
    const double u = static_cast<double>(k) / static_cast<double>(l.adc);
    const double y = static_cast<double>(r0) + u * static_cast<double>(l.dr);
    const std::int64_t lo = static_cast<std::int64_t>(y);  // y >= 0: floor
    const double f = y - static_cast<double>(lo);
    const double h = f == 0 ? z(lo, c) : between(z(lo, c), z(lo + 1, c), f);
    if (std::isnan(h)) return false;
    const double s = u * l.d;
    return (h - drop(s) - eye) / s > l.slope;
  }

  bool row_blocks(const Line &l, std::int64_t k) const {
    const std::int64_t r = r0 + (l.dr > 0 ? k : -k);
    {
      const double u = static_cast<double>(k) * l.inv_adr;
      const double x = static_cast<double>(c0) + u * static_cast<double>(l.dc);
      const std::int64_t lo = static_cast<std::int64_t>(x);
      const double f = x - static_cast<double>(lo);
      if (lo >= 0 && lo < cols && (f == 0 || lo + 1 < cols)) {
        const float *a = elev + r * cols + lo;
        const int e = estimate(l, u, a, f == 0 ? a : a + 1, f);
        if (e >= 0) return e == 1;
      }
    }
    const double u = static_cast<double>(k) / static_cast<double>(l.adr);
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
    const std::int64_t k_lo = std::max<std::int64_t>(1, floor_quotient(std::max<std::int64_t>(a_lo * ax.an + ax.am - 1, 0), ax.am));
    const std::int64_t k_hi = std::min(ax.an - 1, floor_quotient(std::max<std::int64_t>(a_hi, 0) * ax.an, ax.am));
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
    const std::int64_t k_hi = std::min(ax.an - 1, floor_quotient((a + 1) * ax.an, ax.am));
    for (std::int64_t k = floor_quotient(a * ax.an, ax.am) + 1; k <= k_hi; ++k)
      if (ax.rows_major ? col_blocks(l, k) : row_blocks(l, k)) {
        *where = static_cast<double>(k) / static_cast<double>(ax.an);
        return true;
      }
    return false;
  }

  // A horizon bound, stored to float precision, below the target's slope.
  static bool covered(float w, double slack, double slope) {
    const double v = w;
    return v + 1.2e-7 * std::fabs(v) + slack <= slope;
  }

  // The horizon bound over the cells bracketing the line at major position
  // a: it bounds every crossing up to a.
  float bracket_bound(const Axis &ax, std::int64_t a) const {
    const std::int64_t q = a * ax.an, m1 = floor_quotient(q, ax.am);
    const std::int64_t major = ax.m0 + ax.sm * a, minor = ax.n0 + ax.sn * m1;
    float w = ax.rows_major ? hor.at(major, minor) : hor.at(minor, major);
    if (m1 * ax.am != q) {
      const float w2 = ax.rows_major ? hor.at(major, minor + ax.sn) : hor.at(minor + ax.sn, major);
      w = std::max(w, w2);
    }
    return w;
  }

  // The run [start, a] of major positions that ends at a within one block of
  // the given level along the major axis, and the highest elevation and
  // slope bound of the one or two blocks along the minor axis it crosses.
  struct BlockRun {
    std::int64_t start;
    float highest, rise;
  };
  BlockRun block_run(const Axis &ax, int level, std::int64_t a, double per, double n0) const {
    const std::int64_t b = std::int64_t{1} << level;
    const std::int64_t pos = ax.m0 + ax.sm * a;
    std::int64_t jb, start;
    if (ax.sm > 0) {
      jb = ((pos + b - 1) >> level) - 1;
      start = jb * b - ax.m0;
    } else {
      jb = pos >> level;
      start = ax.m0 - (jb + 1) * b;
    }
    start = std::max<std::int64_t>(start, 0);
    // Minor coordinates at both ends, never below -1 / 2 here, so that
    // truncation finds the block.
    const std::int64_t i1 = static_cast<std::int64_t>(n0 + static_cast<double>(start) * per) >> level;
    const std::int64_t i2 = static_cast<std::int64_t>(n0 + static_cast<double>(a) * per) >> level;
    const float *base = pyr.level(level);
    const std::int64_t w = pyr.block_cols(level), nb = ax.rows_major ? w : pyr.block_rows(level);
    const float *sbase = rise.level(level);
    float m = -INFINITY, ms = -INFINITY;
    for (std::int64_t i = std::min(i1, i2), hi = std::min(std::max(i1, i2), nb - 1); i <= hi; ++i) {
      const std::int64_t at = ax.rows_major ? jb * w + i : i * w + jb;
      m = base[at] > m ? base[at] : m;
      ms = sbase[at] > ms ? sbase[at] : ms;
    }
    return {start, m, ms};
  }

  // Walks the line back from the target in the largest blocks the pyramid
  // can clear: one level up after a cleared run, one down after a failed one
  // (and never a block reaching beyond the observer), the crossings
  // themselves below the first level; it stops as soon as the horizon bound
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
        if (level < top) ++level;
      } else if (level > first) {
        --level;
        continue;
      } else {
        if (run_blocks(l, ax, start, a, where)) return kInvisible;
        a = start;
      }
      // The bound is looked up now and then only: far from the target it
      // costs a cache miss.
      if (a > 0 && a <= next_test) {
        if (covered(bracket_bound(ax, a), hslack, l.slope)) return kVisible;
        next_test = a - (a >> 2) - 1;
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
    l.d = std::sqrt(gx * gx + gy * gy);
    if (opt.max_distance > 0 && l.d > opt.max_distance) return kOutOfRange;
    if (limits.any && outside(l, zt)) return kOutOfRange;
    if (l.dr == 0 && l.dc == 0) return kVisible;
    return -1;
  }

  [[gnu::always_inline]] unsigned char verdict(std::int64_t r1, std::int64_t c1, double *hint) const {
    const double zt = z(r1, c1);
    Line l;
    if (const int v = prelude(r1, c1, zt, l); v >= 0) return static_cast<unsigned char>(v);
    l.slope = (zt + opt.target_height - drop(l.d) - eye) / l.d;
    l.inv_adc = 1 / static_cast<double>(std::max<std::int64_t>(l.adc, 1));
    l.inv_adr = 1 / static_cast<double>(std::max<std::int64_t>(l.adr, 1));
    l.tol = 1e-9 * (zabs + std::fabs(eye) + std::fabs(l.slope) * l.d + kc * l.d * l.d + 1);
    const Axis ax = axis_of(l, r0, c0);
    if (ax.am < 2) return kVisible;  // no crossing strictly between
    const double slack = slack_base + 1e-11 * std::fabs(l.slope);
    // Where the previous target was seen, the horizon bound first; where it
    // was hidden, what hid it first (hint[2] tells which).
    const bool seen_before = hint[2] == 0;
    if (seen_before && covered(bracket_bound(ax, ax.am - 1), slack, l.slope)) return kVisible;
    double where;
    // What hid the previous target (a share of the way along its line, at
    // hint[0], hint[1] in cell coordinates) most likely hides this one too.
    if (!std::isnan(hint[0])) {
      const double pr = hint[0] - static_cast<double>(r0), pc = hint[1] - static_cast<double>(c0);
      const double u = (pr * static_cast<double>(l.dr) + pc * static_cast<double>(l.dc)) /
                       (static_cast<double>(l.dr) * static_cast<double>(l.dr) + static_cast<double>(l.dc) * static_cast<double>(l.dc));
      if (u > 0 && u < 1) {
        // The nearest crossing of each family first, then their neighbours.
        const double ua = u * static_cast<double>(ax.am), ub = u * static_cast<double>(ax.an);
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
    if (!seen_before && covered(bracket_bound(ax, ax.am - 1), slack, l.slope)) return kVisible;
    // Back from the target, crossing by crossing, until the horizon bound
    // covers the rest of the way: the ground just before a target decides
    // most of the time.
    std::int64_t a = ax.am - 1;  // crossings beyond a are checked
    for (int step = 0; step < kBackSteps && a > 1; ++step) {
      --a;
      if (step_blocks(l, ax, a, &where)) {
        note(l, where, hint);
        return kInvisible;
      }
      if (covered(bracket_bound(ax, a), slack, l.slope)) return kVisible;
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
  // rise above the best, and the walk ends where the horizon bound does.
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
        if (covered(bracket_bound(ax, a), slack_base + 1e-11 * std::fabs(best), best)) break;
        next_test = a - (a >> 2) - 1;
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
    l.slope = (zt + opt.target_height - drop(l.d) - eye) / l.d;
    const Axis ax = axis_of(l, r0, c0);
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

}  // namespace

std::shared_ptr<const BlockMaxima> los_blocks(const float *elev, std::int64_t rows, std::int64_t cols, const Team &team) {
  return std::make_shared<const BlockMaxima>(rows, cols, team, [&](std::int64_t r, float *) { return elev + r * cols; });
}

// Memory beyond the elevations and the verdicts: the horizon bounds, a float
// a cell, and the pyramid of block maxima with its slope bounds, two floats
// per 16 cells and less, 4.67 bytes a cell.
void los_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress,
                  const BlockMaxima *blocks, float *values) {
  const Team team{std::max(1u, opt.threads), opt.pool};
  const double eye = elev[obs_row * cols + obs_col] + opt.observer_height;
  std::shared_ptr<const BlockMaxima> own;
  if (blocks == nullptr) {
    own = los_blocks(elev, rows, cols, team);
    blocks = own.get();
  }
  const BlockMaxima &pyr = *blocks;
  const Horizon hor_built(elev, rows, cols, obs_row, obs_col, opt, eye, team);
  const Horizon &hor = hor_built;
  const Rise rise_built(pyr, rows, cols, obs_row, obs_col, opt, eye);
  const double kc = opt.curvature / (2 * kEarthRadius);
  const double far = std::hypot(static_cast<double>(rows) * opt.pixel_height, static_cast<double>(cols) * opt.pixel_width);
  const double slack_base =
      1e-11 * (pyr.magnitude() + std::fabs(eye) + kc * far * far + 1) / std::min(opt.pixel_width, opt.pixel_height);
  Los::Limits limits;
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
  const Los los{elev, rows, cols, obs_row, obs_col, opt, eye, pyr.magnitude(), pyr, rise_built, hor, kc, slack_base, limits};
  std::atomic<std::int64_t> next{0}, done{0};
  // Rows done are reported as shares, with no lock held.
  Reporter reporter(progress ? std::function<bool(std::int64_t)>([&](std::int64_t k) {
    progress(static_cast<double>(k + 1) / static_cast<double>(rows));
    return true;
  })
                             : std::function<bool(std::int64_t)>());
  const auto stopped = [&opt] { return opt.stop != nullptr && opt.stop->load(std::memory_order_relaxed); };
  const auto work = [&] {
    double hint[3] = {NAN, NAN, 0};
    for (std::int64_t r; !stopped() && (r = next++) < rows;) {
      if (values == nullptr) {
        for (std::int64_t c = 0; c < cols; ++c) {
          const unsigned char v = los.verdict(r, c, hint);
          out[r * cols + c] = v;
          hint[2] = v == kInvisible;
        }
      } else {
        for (std::int64_t c = 0; c < cols; ++c) {
          const unsigned char v = los.value(r, c, hint, values + r * cols + c);
          out[r * cols + c] = v;
          hint[2] = v == kInvisible;
        }
      }
      reporter.reach(done.fetch_add(1, std::memory_order_relaxed) + 1);
    }
  };
  run_on_threads(team, work);
  if (!stopped()) reporter.finish(rows);
}

}  // namespace engine
