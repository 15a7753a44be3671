// The sight-line walk, inlined into the sweep: from a start cell toward a
// target, one cell per step along the major axis, marking every cell that is
// not above the sight line and stopping at the first one that is.
#ifndef HARNOLT_SIGHT_LINE_H
#define HARNOLT_SIGHT_LINE_H

#include <atomic>
#include <cstdlib>

// The cell a walk handled last: the start cell when the target is the start,
// the cell that stopped the walk, or the target.
struct LastCell {
  int i;
  int j;
};

namespace sight_line {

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

// The walk with its major axis fixed: rows when RowsMajor. The major
// coordinate moves by exactly one cell per pass, so it is an integer counter
// and only the minor coordinate, a running double sum, goes through the index
// rule. The sight line h starts one pas below the start elevation and is
// raised before every comparison, so pass 0 compares (alti1 - pas) + pas.
template <bool RowsMajor>
inline LastCell walk(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab) {
  const int major0 = RowsMajor ? ideb : jdeb, major1 = RowsMajor ? ifin : jfin;
  const int minor0 = RowsMajor ? jdeb : ideb, minor1 = RowsMajor ? jfin : ifin;
  const int passes = std::abs(major1 - major0);  // rmax
  const int step = major1 > major0 ? 1 : -1;
  const double dminor = static_cast<double>(minor1 - minor0) / static_cast<double>(passes);
  double h = itab[ideb][jdeb] - pas;
  int major = major0, minor = minor0;
  double x = minor0;
  for (int k = 0;; ++k) {
    h = h + pas;
    const int i = RowsMajor ? major : minor, j = RowsMajor ? minor : major;
    if (itab[i][j] > h) return {i, j};
    mark(tab[i][j]);
    if (k == passes) break;
    major += step;
    x = x + dminor;
    minor = cell_of(x);
  }
  // The last pass handled the target: its major coordinate is exact, and the
  // running minor sum strays from the exact value by less than passes times
  // the extent of the minor axis times 2^-53, far below half a cell for any
  // grid that fits in memory.
  return {ifin, jfin};
}

// The walk of trace_droite, minus the run state: the last cell is returned.
inline LastCell walk(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab) {
  const int rows = std::abs(ifin - ideb), cols = std::abs(jfin - jdeb);
  if (rows == 0 && cols == 0) return {ideb, jdeb};
  // When both differences are equal either axis moves by exactly one cell.
  if (rows >= cols) return walk<true>(ideb, jdeb, ifin, jfin, pas, itab, tab);
  return walk<false>(ideb, jdeb, ifin, jfin, pas, itab, tab);
}

}  // namespace sight_line

#endif
