// The command line's grids of cells and its own passes over them.
#ifndef HARNOLT_CLI_GRID_WORK_H
#define HARNOLT_CLI_GRID_WORK_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

namespace cli {

// A grid of cells in a mapping of its own, with huge pages asked for: the
// walks and the line of sight read it far and wide, and with 4 KB pages
// most of those reads miss the address cache (the sweep took twice as long).
// Its cells start at zero, and their pages are had as they are first written.
template <class T>
struct Unmap {
  std::size_t bytes = 0;
  void operator()(T *cells) const { (void)munmap(cells, bytes); }
};
template <class T>
using Grid = std::unique_ptr<T[], Unmap<T>>;

template <class T>
inline Grid<T> grid_of(std::int64_t cells) {
  const std::size_t bytes = static_cast<std::size_t>(cells) * sizeof(T);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Grid<T>(nullptr, Unmap<T>{});
  (void)madvise(p, bytes, MADV_HUGEPAGE);
  return Grid<T>(static_cast<T *>(p), Unmap<T>{bytes});
}

// The heap's free pages given back to the system, in every thread's arena:
// the threads that read the DEM and GDAL's compression threads leave a few
// MB each behind them, freed but still resident, for the rest of the run.
inline void give_back_free_memory() { (void)malloc_trim(0); }

// The stored 16-bit value that is nodata, when the band's nodata value is
// one of the type's; a value of no such cell matches none.
template <class T>
struct Nodata16 {
  bool any = false;
  T value = 0;
  explicit Nodata16(const std::optional<double> &nd) {
    any = nd && std::nearbyint(*nd) == *nd && *nd >= std::numeric_limits<T>::min() && *nd <= std::numeric_limits<T>::max();
    if (any) value = static_cast<T>(*nd);
  }
  bool operator()(T v) const { return any && v == value; }
};

// The passes over every cell outside the engine (verdicts mapped to the
// result's values, counts filled into the result's type) are shared among
// threads started for the pass: at 8000 x 8000 one thread took longer over
// them than the engine's whole walk on all cores.

// The number of parts rows are split into on up to `threads` threads, each
// of at least `least` rows.
inline int row_parts(unsigned threads, std::int64_t rows, std::int64_t least = 16) {
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(1, rows / std::max<std::int64_t>(1, least))));
}

// f(part, r0, r1) for each of `parts` consecutive ranges of [0, rows); the
// calling thread takes the first and every part no thread could start for.
template <class F>
void on_row_parts(int parts, std::int64_t rows, F f) {
  const auto part = [&](int p) { f(p, rows * p / parts, rows * (p + 1) / parts); };
  std::vector<std::thread> helpers;
  int started = 1;
  try {
    for (; started < parts; ++started) helpers.emplace_back(part, started);
  } catch (const std::system_error &) {
    // No more threads to be had: this one takes the rest.
  }
  part(0);
  for (std::thread &t : helpers) t.join();
  for (int p = started; p < parts; ++p) part(p);
}

// work(true) on up to threads - 1 threads started for it and work(false) on
// the calling one, which takes what no thread could start for: work shares
// itself out (a queue of chunks or bands).
template <class F>
void with_helpers(unsigned threads, F work) {
  std::vector<std::thread> helpers;
  try {
    for (unsigned k = 1; k < threads; ++k) helpers.emplace_back([&work] { work(true); });
  } catch (const std::system_error &) {
    // No more threads to be had: those started share the work.
  }
  work(false);
  for (std::thread &t : helpers) t.join();
}

}  // namespace cli

#endif  // HARNOLT_CLI_GRID_WORK_H
