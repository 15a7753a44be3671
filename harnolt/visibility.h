// Visibility: the sight-line walk from the observation cell toward one target,
// and the sweep that walks toward every target.
#ifndef HARNOLT_VISIBILITY_H
#define HARNOLT_VISIBILITY_H

#include "console.h"
#include "run_state.h"

// The cell a walk handled last: the start cell when the target is the start,
// the cell that stopped the walk, or the target.
struct LastCell {
  int i;
  int j;
};

// Walks from (ideb, jdeb) toward (ifin, jfin), the sight line starting at the
// start cell's elevation and changing by pas per step; marks in tab every cell
// not above the sight line and stops at the first one above it.
LastCell trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab);

// Computes tab for the observation cell (i_start, j_start), printing the
// heading and the progress lines.
void treatment(RunState &rs, Console &con);

#endif
