// The sweep: every cell outside the observation row and column is a target.
// Workers claim rows one at a time in increasing order; the marks of the walks
// form a union, so the grid does not depend on which worker walks which row.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "texts.h"
#include "visibility.h"

namespace {

class Sweep {
 public:
  Sweep(RunState &rs, Console &con) : rs_(rs), con_(con), alti1_(rs.itab[rs.i_start][rs.j_start]) {}

  // One worker: claims rows until none is left; adds its handled cells.
  void work() {
    std::uint64_t handled = 0;
    for (int i; (i = claim_row()) >= 0;) handled += walk_row(i);
    std::lock_guard<std::mutex> hold(lock_);
    handled_ += handled;
  }

  std::uint64_t handled() const { return handled_; }

 private:
  // The next row, or -1 when all are claimed. Its progress line is printed
  // under the lock, so the lines come once each, in increasing order, and
  // before any target of their row is walked.
  int claim_row() {
    std::lock_guard<std::mutex> hold(lock_);
    if (next_row_ >= rs_.nb_lig) return -1;
    const int i = next_row_++;
    if (i > 0 && i % 100 == 0) say(con_, rs_.idiom, txt::progress, {std::to_string(i)});
    return i;
  }

  // Consecutive targets of one row whose walks share the direction of their
  // major axis: at pass k all of them stand on the same major coordinate, so
  // they are walked in lock-step, one pass of every lane at a time. On a
  // row-major bundle the lanes share the row of every pass, with its page and
  // cache lines, and in both kinds the independent running sums of the lanes
  // overlap in the processor. Every lane does exactly the steps of its own
  // walk; only the order of the marks changes, and marks form a union.
  static constexpr int kLanes = 8;
  struct Bundle {
    int n = 0;
    int passes[kLanes];  // rmax of each lane
    int minor[kLanes];   // minor coordinate of the start, then of the position
    double pas[kLanes], dminor[kLanes];
  };

  // Walks the lanes of b from the observation cell; returns the cells handled.
  template <bool RowsMajor>
  std::uint64_t walk_bundle(const Bundle &b, int step) const {
    int end[kLanes], minor[kLanes];
    double h[kLanes], x[kLanes], pas[kLanes], dminor[kLanes];
    int kmax = 0;
    for (int l = 0; l < kLanes; ++l) {
      const bool lane = l < b.n;  // spare lanes are idle from the start
      end[l] = lane ? b.passes[l] : -1;
      pas[l] = lane ? b.pas[l] : 0;
      dminor[l] = lane ? b.dminor[l] : 0;
      minor[l] = b.minor[0];
      x[l] = b.minor[0];
      h[l] = alti1_ - pas[l];
      kmax = std::max(kmax, end[l]);
    }
    int *const *const itab = rs_.itab;
    unsigned char *const *const tab = rs_.tab;
    std::uint64_t handled = 0;
    int alive = b.n;
    int major = RowsMajor ? rs_.i_start : rs_.j_start;
    for (int k = 0;; ++k, major += step) {
      int *const irow = RowsMajor ? itab[major] : nullptr;
      unsigned char *const trow = RowsMajor ? tab[major] : nullptr;
#pragma GCC unroll 8
      for (int l = 0; l < kLanes; ++l) {
        h[l] = h[l] + pas[l];
        if (k <= end[l]) {
          const int c = minor[l];
          int &e = RowsMajor ? irow[c] : itab[c][major];
          unsigned char &t = RowsMajor ? trow[c] : tab[c][major];
          if (e > h[l]) {
            handled += static_cast<std::uint64_t>(k) + 1;
            end[l] = -1;
            --alive;
          } else {
            sight_line::mark(t);
          }
        }
        x[l] = x[l] + dminor[l];
        minor[l] = sight_line::cell_of(x[l]);
      }
      if (k == kmax || alive == 0) break;
    }
    for (int l = 0; l < kLanes; ++l)
      if (end[l] >= 0) handled += static_cast<std::uint64_t>(end[l]) + 1;
    return handled;
  }

  // The walks toward the targets of row i; returns the cells they handled.
  std::uint64_t walk_row(int i) const {
    const int is = rs_.i_start, js = rs_.j_start;
    if (i == is) return 0;
    // Squares and the elevation difference in 64 bits: a 32-bit DEM may hold
    // elevations whose difference overflows 32 bits.
    const std::int64_t idif = i - is, idif2 = idif * idif;
    const int rows = std::abs(i - is);
    int *const itab_row = rs_.itab[i];
    std::uint64_t handled = 0;
    // Bundle kinds: 0 rows major, toward row i; 1 columns major, leftward;
    // 2 columns major, rightward.
    Bundle b;
    int kind = 0;
    const auto flush = [&] {
      if (b.n == 0) return;
      if (kind == 0) handled += walk_bundle<true>(b, i > is ? 1 : -1);
      else handled += walk_bundle<false>(b, kind == 1 ? -1 : 1);
      b.n = 0;
    };
    for (int j = 0; j < rs_.nb_col; ++j) {
      if (j == js) continue;
      const std::int64_t jdif = j - js;
      const int cols = std::abs(j - js);
      // Equal differences: both axes move by exactly one cell; rows lead.
      const int lane_kind = cols <= rows ? 0 : (j < js ? 1 : 2);
      if (b.n == kLanes || (b.n > 0 && lane_kind != kind)) flush();
      kind = lane_kind;
      const double dist = std::sqrt(static_cast<double>(idif2 + jdif * jdif));
      const std::int64_t dif_alt = static_cast<std::int64_t>(itab_row[j]) - alti1_;
      const int passes = std::max(rows, cols);
      b.passes[b.n] = passes;
      b.minor[b.n] = kind == 0 ? js : is;
      b.pas[b.n] = static_cast<double>(dif_alt) / dist;
      b.dminor[b.n] = static_cast<double>(kind == 0 ? j - js : i - is) / static_cast<double>(passes);
      ++b.n;
    }
    flush();
    return handled;
  }

  RunState &rs_;
  Console &con_;
  const int alti1_;
  std::mutex lock_;
  int next_row_ = 0;
  std::uint64_t handled_ = 0;
};

}  // namespace

unsigned sweep_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void treatment(RunState &rs, Console &con) { treatment(rs, con, sweep_thread_count()); }

std::uint64_t treatment(RunState &rs, Console &con, unsigned threads) {
  say(con, rs.idiom, txt::sweep_heading);
  for (int i = 0; i < rs.nb_lig; ++i) std::fill(rs.tab[i], rs.tab[i] + rs.nb_col, 0);
  // The observation block; row 0 and column 0 are left out, the last row and
  // column are not.
  for (int i = rs.i_start - 1; i <= rs.i_start + 1; ++i)
    for (int j = rs.j_start - 1; j <= rs.j_start + 1; ++j)
      if (i > 0 && i < rs.nb_lig && j > 0 && j < rs.nb_col) rs.tab[i][j] = 1;

  Sweep sweep(rs, con);
  std::vector<std::thread> helpers;
  // The calling thread is a worker too. A helper that cannot be started
  // leaves its share to the others.
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back([&sweep] { sweep.work(); });
    } catch (const std::system_error &) {
      break;
    }
  }
  sweep.work();
  for (std::thread &t : helpers) t.join();
  return sweep.handled();
}
