// The walk method: the sight-line walk from the observation cell toward one
// target, and the sweep that walks toward every target. Grids in, grid out;
// no console, no files.
#ifndef HARNOLT_ENGINE_WALK_SWEEP_H
#define HARNOLT_ENGINE_WALK_SWEEP_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>

#include "engine/sight_line.h"
#include "engine/workers.h"

namespace engine {

// Walks from (ideb, jdeb) toward (ifin, jfin), the sight line starting at the
// start cell's elevation and changing by pas per step; marks in tab every cell
// not above the sight line and stops at the first one above it. The last
// cell handled is returned rather than kept in shared state, so that walks
// can run at the same time.
LastCell trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab);

// Called once for every row, in increasing order, calls never overlap and
// are made with no lock held: row i when about the share i / rows of the
// work is reached.
using RowProgress = std::function<void(int row)>;

// Called, calls never overlap, when rows [0, top) and [bottom, nb_lig) hold
// their final values: no walk still to come crosses them, so they may be
// written out while the sweep goes on. top only grows and bottom only
// falls. A sweep may never call it; every row is final when it returns.
using FinalRows = std::function<void(int top, int bottom)>;

enum class Skip { off, on, automatic };

class WalkTops;

struct WalkSweep {
  int *const *itab;          // elevations, nb_lig rows of nb_col cells (unless 16-bit rows are given)
  unsigned char *const *tab;  // visibility: 1 visible, 0 not, on return
  int nb_lig, nb_col;
  int i_start, j_start;  // observation cell, inside the grid
  unsigned threads = 1;  // 0 counts as 1
  // Skipping the walks and stretches of walks that cannot change the grid
  // (walk_skip.h) gives the same grid: on, off (every cell of every walk
  // walked, row by row, and the count below is the plain sweep's), or on when
  // a sample of walks finds them long, where it pays.
  Skip skip = Skip::automatic;
  // The plain sweep's walks in vector form where the processor has it
  // (walk_vector.h); the same marks either way.
  bool vector = true;
  // The pool the threads come from; none: started for the sweep.
  harnolt::Executor::Impl *pool = nullptr;
  // The block tops of itab when they are kept from sweep to sweep; none:
  // found for this sweep.
  const WalkTops *tops = nullptr;
  // Set by anyone to end the sweep soon, its grid unfinished.
  const std::atomic<bool> *stop = nullptr;
  // 16-bit elevations in place of itab, read widened, so that a 16-bit DEM
  // needs no 32-bit copy: the same grid as itab holding the widened values,
  // a cell equal to nodata16 reading as the lowest integer.
  const std::int16_t *const *rows_int16 = nullptr;
  const std::uint16_t *const *rows_uint16 = nullptr;
  int nodata16 = INT_MAX;

  Team team() const { return Team{threads, pool}; }
  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
};

// Calls f with the elevations of s as the walks read them.
template <class F>
auto with_cells(const WalkSweep &s, F &&f) {
  if (s.rows_int16 != nullptr) return f(CellRows<std::int16_t>{s.rows_int16, s.nodata16});
  if (s.rows_uint16 != nullptr) return f(CellRows<std::uint16_t>{s.rows_uint16, s.nodata16});
  return f(CellRows<int>{s.itab});
}

// Clears tab, marks the observation block and walks toward every cell outside
// the observation row and column. The grid is the same for every thread
// count. Returns the number of cells the walks handled, the measure of the
// sweep's work.
std::uint64_t walk_sweep(const WalkSweep &s, const RowProgress &on_row = {}, const FinalRows &on_final = {});

// The processors the process may run on (its affinity mask), at least 1.
unsigned hardware_threads();

}  // namespace engine

#endif
