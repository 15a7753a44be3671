// The sight-line walk: from a start cell toward targets, one cell per step
// along the major axis, marking every cell that is not above the sight line
// and stopping at the first one that is. Several walks that share a start
// cell and a major direction are walked in lock-step as the lanes of one
// bundle; a single walk is a bundle of one lane.
#ifndef HARNOLT_ENGINE_SIGHT_LINE_H
#define HARNOLT_ENGINE_SIGHT_LINE_H

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace engine {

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

// The elevations the walks read, rows of cells of type T: 32-bit cells as
// they are, 16-bit ones widened where they are read, so that a 16-bit DEM
// needs no 32-bit copy. A 16-bit cell equal to nodata reads as the lowest
// integer, as the copy would hold it; a nodata outside 16 bits matches none.
template <class T>
struct CellRows {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>);
  const T *const *rows;
  int nodata = INT_MAX;
  int widen(T v) const {
    if constexpr (std::is_same_v<T, int>) {
      return v;
    } else {
      const int w = v;
      return w == nodata ? INT_MIN : w;
    }
  }
  int operator()(int i, int j) const { return widen(rows[i][j]); }
  const T *row(int i) const { return rows[i]; }
};

// Walks run at the same time and may cross the same cell: a relaxed atomic
// store, made only while the cell holds 0, so any other value is left alone
// and a cell already marked costs no write to a shared cache line.
inline void mark(unsigned char &cell) {
  std::atomic_ref<unsigned char> c(cell);
  if (c.load(std::memory_order_relaxed) == 0) c.store(1, std::memory_order_relaxed);
}

// The walk toward target (i, j) from the start cell (is, js), as every
// sweep sets it up: the sight line's change per pass, from the elevations
// of the start (alti1) and of the target (alt) over the distance between
// the two cells, and the minor coordinate's change per pass. Squares and the
// difference in 64 bits: a 32-bit DEM may hold elevations whose difference
// overflows 32 bits. Every sweep must form these the same way to the bit.
inline double walk_pas(int is, int js, int i, int j, int alti1, int alt) {
  const std::int64_t idif = static_cast<std::int64_t>(i) - is, jdif = static_cast<std::int64_t>(j) - js;
  const double dist = std::sqrt(static_cast<double>(idif * idif + jdif * jdif));
  return static_cast<double>(static_cast<std::int64_t>(alt) - alti1) / dist;
}
inline double walk_dminor(int minor0, int minor_target, int passes) {
  return static_cast<double>(minor_target - minor0) / static_cast<double>(passes);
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
// The rows by value: the marks are char stores, which may alias anything,
// and a row pointer read through a reference would be loaded again after each.
template <bool RowsMajor, int Lanes, class T>
inline std::uint64_t walk_bundle(const Bundle<Lanes> &b, const CellRows<T> itab, unsigned char *const *tab,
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
    const T *const irow = RowsMajor ? itab.row(major) : nullptr;
    unsigned char *const trow = RowsMajor ? tab[major] : nullptr;
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l) {
      h[l] = h[l] + pas[l];
      if (k <= end[l]) {
        const int c = minor[l];
        const int e = RowsMajor ? itab.widen(irow[c]) : itab(c, major);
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
template <bool RowsMajor, int Lanes>
inline std::uint64_t walk_bundle(const Bundle<Lanes> &b, int *const *itab, unsigned char *const *tab,
                                 LastCell *last = nullptr) {
  return walk_bundle<RowsMajor>(b, CellRows<int>{itab}, tab, last);
}

}  // namespace engine

#endif
