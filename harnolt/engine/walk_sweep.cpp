// The sweep: every cell outside the observation row and column is a target.
// Workers claim rows one at a time in increasing order; the marks of the walks
// form a union, so the grid does not depend on which worker walks which row.
#include "engine/walk_sweep.h"

#include "engine/walk_skip.h"
#include "engine/walk_vector.h"
#include "engine/workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sched.h>

namespace engine {

LastCell trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab) {
  const int rows = std::abs(ifin - ideb), cols = std::abs(jfin - jdeb);
  if (rows == 0 && cols == 0) return {ideb, jdeb};
  // When both differences are equal either axis moves by exactly one cell.
  const bool rows_major = rows >= cols;
  Bundle<1> b;
  b.n = 1;
  b.major0 = rows_major ? ideb : jdeb;
  b.minor0 = rows_major ? jdeb : ideb;
  b.step = (rows_major ? ifin > ideb : jfin > jdeb) ? 1 : -1;
  b.alti1 = itab[ideb][jdeb];
  b.passes[0] = std::max(rows, cols);
  b.pas[0] = pas;
  b.dminor[0] = rows_major ? walk_dminor(jdeb, jfin, b.passes[0]) : walk_dminor(ideb, ifin, b.passes[0]);
  LastCell last[1] = {{ifin, jfin}};
  if (rows_major) walk_bundle<true>(b, itab, tab, last);
  else walk_bundle<false>(b, itab, tab, last);
  return last[0];
}

namespace {

template <class T>
class Sweep {
 public:
  Sweep(const WalkSweep &s, const CellRows<T> &cells, const RowProgress &on_row)
      : s_(s),
        cells_(cells),
        alti1_(cells(s.i_start, s.j_start)),
        vector_(s.vector && vector_walk_available()),
        progress_(on_row ? std::function<bool(std::int64_t)>([&on_row](std::int64_t i) {
          on_row(static_cast<int>(i));
          return true;
        })
                         : std::function<bool(std::int64_t)>()) {}

  // One worker: claims rows until none is left; adds its handled cells.
  void work() {
    std::uint64_t handled = 0;
    for (int i; (i = claim_row()) >= 0;) handled += walk_row(i);
    handled_.fetch_add(handled, std::memory_order_relaxed);
  }

  std::uint64_t handled() const { return handled_.load(); }
  // Every row reported, once the workers are done.
  void finish() { progress_.finish(s_.nb_lig); }

 private:
  // The next row, or -1 when all are claimed or the sweep is stopped. Rows
  // are reported once each, in increasing order, as they are claimed.
  int claim_row() {
    if (s_.stopped()) return -1;
    const std::int64_t i = next_row_.fetch_add(1, std::memory_order_relaxed);
    if (i >= s_.nb_lig) return -1;
    progress_.reach(i + 1);
    return static_cast<int>(i);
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
    const int rows = std::abs(i - is);
    const T *const itab_row = cells_.row(i);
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
        handled += vector_ ? walk_bundle_vector_rows(b, cells_, s_.tab, s_.nb_col) : walk_bundle<true>(b, cells_, s_.tab);
      } else {
        b.major0 = js, b.minor0 = is, b.step = kind == 1 ? -1 : 1;
        if (vector_)
          handled += walk_bundle_vector_cols(b, cells_, s_.tab, s_.nb_col);
        else
          handled += walk_bundle<false>(b, cells_, s_.tab);
      }
      b.n = 0;
    };
    for (int j = 0; j < s_.nb_col; ++j) {
      if (j == js) continue;
      const int cols = std::abs(j - js);
      // Equal differences: both axes move by exactly one cell; rows lead.
      const int lane_kind = cols <= rows ? 0 : (j < js ? 1 : 2);
      if (b.n == kLanes || (b.n > 0 && lane_kind != kind)) flush();
      kind = lane_kind;
      const int passes = std::max(rows, cols);
      b.passes[b.n] = passes;
      b.pas[b.n] = walk_pas(is, js, i, j, alti1_, cells_.widen(itab_row[j]));
      b.dminor[b.n] = kind == 0 ? walk_dminor(js, j, passes) : walk_dminor(is, i, passes);
      ++b.n;
    }
    flush();
    return handled;
  }

  const WalkSweep &s_;
  const CellRows<T> cells_;
  const int alti1_;
  const bool vector_;  // the vector walk, chosen once for the whole sweep
  Reporter progress_;
  std::atomic<std::int64_t> next_row_{0};
  std::atomic<std::uint64_t> handled_{0};
};

}  // namespace

unsigned hardware_threads() {
  // The processors this process may run on: under taskset or a container's
  // CPU set, more threads than that only take turns.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::uint64_t walk_sweep(const WalkSweep &s, const RowProgress &on_row, const FinalRows &on_final) {
  // Cleared by bands of rows on the sweep's threads: the first touch of a
  // large grid's pages is a good part of the whole run.
  constexpr int kBand = 64;
  in_bands((s.nb_lig + kBand - 1) / kBand, s.team(), [&s](int b) {
    for (int i = b * kBand; i < std::min(s.nb_lig, (b + 1) * kBand); ++i) std::fill(s.tab[i], s.tab[i] + s.nb_col, 0);
  });
  // The observation block; row 0 and column 0 are left out, the last row and
  // column are not. Bounds are compared in 64 bits so that no index
  // expression overflows at the largest grids.
  for (std::int64_t i = s.i_start - 1LL; i <= s.i_start + 1LL; ++i)
    for (std::int64_t j = s.j_start - 1LL; j <= s.j_start + 1LL; ++j)
      if (i > 0 && i < s.nb_lig && j > 0 && j < s.nb_col) s.tab[i][j] = 1;
  if (s.skip == Skip::on || (s.skip == Skip::automatic && walks_are_long(s)))
    if (const std::optional<std::uint64_t> handled = walk_sweep_skipping(s, on_row, on_final)) return *handled;

  return with_cells(s, [&](const auto &cells) {
    Sweep sweep(s, cells, on_row);
    run_on_threads(s.team(), [&sweep] { sweep.work(); });
    if (!s.stopped()) sweep.finish();
    return sweep.handled();
  });
}

}  // namespace engine
