// The sweep as it was before the vector walk, kept for the benchmark to
// compare against in the same run: engine/sight_line.h and
// engine/walk_sweep.cpp of that time, in a namespace of their own.
#ifndef HARNOLT_BENCH_TODAY_SWEEP_H
#define HARNOLT_BENCH_TODAY_SWEEP_H

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace today {

// The cell a walk handled last: the start cell when the target is the start,
// the cell that stopped the walk, or the target.
struct LastCell {
  int i;
  int j;
};

// The index rule: x + 0.5 truncated toward zero, the sum taken exactly. Adding
// instead the double just below one half, 0.5 - 2^-54, and truncating the
// rounded sum gives the same index for every x from -0.5 up to 2^50: a sum
// that reaches an integer t exactly lands within 2^-54 below t and rounds up
// to it (at t = 1 by the tie to even), while a sum short of t stays below the
// midpoint under t. So 0.49999999999999994 gives 0, 0.5 gives 1, 2.5 gives 3,
// with one addition and one truncation and no floor.
inline int cell_of(double x) { return static_cast<int>(x + 0.49999999999999994); }

// Walks run at the same time and may cross the same cell: a relaxed atomic
// store, made only while the cell holds 0, so any other value is left alone
// and a cell already marked costs no write to a shared cache line.
inline void mark(unsigned char &cell) {
  std::atomic_ref<unsigned char> c(cell);
  if (c.load(std::memory_order_relaxed) == 0) c.store(1, std::memory_order_relaxed);
}

// Walks from one start cell whose major axis (rows when RowsMajor) moves the
// same way, step = +1 or -1 per pass. Lane l takes passes[l] steps (rmax),
// adds pas[l] to its sight line and dminor[l] to its minor coordinate per pass.
template <int Lanes>
struct Bundle {
  int n = 0;  // lanes in use
  int major0 = 0, minor0 = 0, step = 1;
  int alti1 = 0;  // elevation of the start cell
  int passes[Lanes];
  double pas[Lanes], dminor[Lanes];
};

// Walks the lanes of b in lock-step; returns the cells handled. The major
// coordinate moves by exactly one cell per pass, so it is an integer counter
// and only the minor coordinate, a running double sum, goes through the index
// rule. The sight line h starts one pas below the start elevation and is
// raised before every comparison, so pass 0 compares (alti1 - pas) + pas.
// Every lane does exactly the steps of its own walk; only the order of the
// marks changes between lanes, and marks form a union. When last is given,
// last[l] receives the cell lane l handled last.
//
// A lane's last pass handles its target: the major coordinate is exact there,
// and the running minor sum strays from the exact value by less than passes
// times the extent of the minor axis times 2^-53, far below half a cell for
// any grid that fits in memory, so the walk ends after rmax passes instead of
// comparing its cell with the target.
template <bool RowsMajor, int Lanes>
inline std::uint64_t walk_bundle(const Bundle<Lanes> &b, int *const *itab, unsigned char *const *tab,
                                 LastCell *last = nullptr) {
  int end[Lanes], minor[Lanes];
  double h[Lanes], x[Lanes], pas[Lanes], dminor[Lanes];
  int kmax = 0;
  for (int l = 0; l < Lanes; ++l) {
    const bool lane = l < b.n;  // spare lanes are idle from the start
    end[l] = lane ? b.passes[l] : -1;
    pas[l] = lane ? b.pas[l] : 0;
    dminor[l] = lane ? b.dminor[l] : 0;
    minor[l] = b.minor0;
    x[l] = b.minor0;
    h[l] = b.alti1 - pas[l];
    kmax = std::max(kmax, end[l]);
  }
  std::uint64_t handled = 0;
  int alive = b.n;
  int major = b.major0;
  for (int k = 0;; ++k, major += b.step) {
    int *const irow = RowsMajor ? itab[major] : nullptr;
    unsigned char *const trow = RowsMajor ? tab[major] : nullptr;
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l) {
      h[l] = h[l] + pas[l];
      if (k <= end[l]) {
        const int c = minor[l];
        int &e = RowsMajor ? irow[c] : itab[c][major];
        unsigned char &t = RowsMajor ? trow[c] : tab[c][major];
        if (e > h[l]) {
          handled += static_cast<std::uint64_t>(k) + 1;
          if (last != nullptr) last[l] = RowsMajor ? LastCell{major, c} : LastCell{c, major};
          end[l] = -1;
          --alive;
        } else {
          mark(t);
        }
      }
      x[l] = x[l] + dminor[l];
      minor[l] = cell_of(x[l]);
    }
    if (k == kmax || alive == 0) break;
  }
  for (int l = 0; l < b.n; ++l)
    if (end[l] >= 0) handled += static_cast<std::uint64_t>(end[l]) + 1;
  return handled;
}

}  // namespace today

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace today {

struct Args {
  int *const *itab;
  unsigned char *const *tab;
  int nb_lig, nb_col;
  int i_start, j_start;
  unsigned threads;
};

namespace detail {

class Sweep {
 public:
  explicit Sweep(const Args &s)
      : s_(s), alti1_(s.itab[s.i_start][s.j_start]) {}

  // One worker: claims rows until none is left; adds its handled cells.
  void work() {
    std::uint64_t handled = 0;
    for (int i; (i = claim_row()) >= 0;) handled += walk_row(i);
    std::lock_guard<std::mutex> hold(lock_);
    handled_ += handled;
  }

  std::uint64_t handled() const { return handled_; }

 private:
  // The next row, or -1 when all are claimed. Progress is reported under the
  // lock, so it comes once per row, in increasing order, and before any
  // target of its row is walked.
  int claim_row() {
    std::lock_guard<std::mutex> hold(lock_);
    if (next_row_ >= s_.nb_lig) return -1;
    const int i = next_row_++;

    return i;
  }

  // Consecutive targets of one row whose walks share the direction of their
  // major axis: at pass k all of them stand on the same major coordinate, so
  // they are walked in lock-step. On a row-major bundle the lanes share the
  // row of every pass, with its page and cache lines, and in both kinds the
  // independent running sums of the lanes overlap in the processor.
  static constexpr int kLanes = 8;

  // The walks toward the targets of row i; returns the cells they handled.
  std::uint64_t walk_row(int i) const {
    const int is = s_.i_start, js = s_.j_start;
    if (i == is) return 0;
    // Squares and the elevation difference in 64 bits: a 32-bit DEM may hold
    // elevations whose difference overflows 32 bits.
    const std::int64_t idif = static_cast<std::int64_t>(i) - is, idif2 = idif * idif;
    const int rows = std::abs(i - is);
    int *const itab_row = s_.itab[i];
    std::uint64_t handled = 0;
    // Bundle kinds: 0 rows major, toward row i; 1 columns major, leftward;
    // 2 columns major, rightward.
    Bundle<kLanes> b;
    b.alti1 = alti1_;
    int kind = 0;
    const auto flush = [&] {
      if (b.n == 0) return;
      if (kind == 0) {
        b.major0 = is, b.minor0 = js, b.step = i > is ? 1 : -1;
        handled += walk_bundle<true>(b, s_.itab, s_.tab);
      } else {
        b.major0 = js, b.minor0 = is, b.step = kind == 1 ? -1 : 1;
        handled += walk_bundle<false>(b, s_.itab, s_.tab);
      }
      b.n = 0;
    };
    for (int j = 0; j < s_.nb_col; ++j) {
      if (j == js) continue;
      const std::int64_t jdif = static_cast<std::int64_t>(j) - js;
      const int cols = std::abs(j - js);
      // Equal differences: both axes move by exactly one cell; rows lead.
      const int lane_kind = cols <= rows ? 0 : (j < js ? 1 : 2);
      if (b.n == kLanes || (b.n > 0 && lane_kind != kind)) flush();
      kind = lane_kind;
      const double dist = std::sqrt(static_cast<double>(idif2 + jdif * jdif));
      const std::int64_t dif_alt = static_cast<std::int64_t>(itab_row[j]) - alti1_;
      const int passes = std::max(rows, cols);
      b.passes[b.n] = passes;
      b.pas[b.n] = static_cast<double>(dif_alt) / dist;
      b.dminor[b.n] = static_cast<double>(kind == 0 ? j - js : i - is) / static_cast<double>(passes);
      ++b.n;
    }
    flush();
    return handled;
  }

  const Args &s_;
  
  const int alti1_;
  std::mutex lock_;
  int next_row_ = 0;
  std::uint64_t handled_ = 0;
};

}  // namespace detail

inline std::uint64_t walk_sweep(const Args &s) {
  for (int i = 0; i < s.nb_lig; ++i) std::fill(s.tab[i], s.tab[i] + s.nb_col, 0);
  for (std::int64_t i = s.i_start - 1LL; i <= s.i_start + 1LL; ++i)
    for (std::int64_t j = s.j_start - 1LL; j <= s.j_start + 1LL; ++j)
      if (i > 0 && i < s.nb_lig && j > 0 && j < s.nb_col) s.tab[i][j] = 1;
  detail::Sweep sweep(s);
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < s.threads; ++k) helpers.emplace_back([&sweep] { sweep.work(); });
  sweep.work();
  for (std::thread &t : helpers) t.join();
  return sweep.handled();
}

}  // namespace today

#endif
