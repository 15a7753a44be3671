// Visibility: the sight-line walk from the observation cell toward one target,
// and the sweep that walks toward every target.
#ifndef HARNOLT_VISIBILITY_H
#define HARNOLT_VISIBILITY_H

#include <cstdint>

#include "console.h"
#include "run_state.h"
#include "sight_line.h"

// Walks from (ideb, jdeb) toward (ifin, jfin), the sight line starting at the
// start cell's elevation and changing by pas per step; marks in tab every cell
// not above the sight line and stops at the first one above it. The last
// cell handled is returned rather than kept in the run state, so that walks
// can run at the same time.
LastCell trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab);

// Computes tab for the observation cell (i_start, j_start), printing the
// heading and the progress lines, on every hardware thread.
void treatment(RunState &rs, Console &con);

// The same on the given number of threads (0 counts as 1). Returns the number
// of cells the walks handled, the measure of the sweep's work.
std::uint64_t treatment(RunState &rs, Console &con, unsigned threads);

// The hardware threads, at least 1.
unsigned sweep_thread_count();

#endif
