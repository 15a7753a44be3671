#include "engine/pyramid.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "engine/workers.h"

namespace engine {

namespace {

// Calls work(b) for every b in [0, n), on up to `threads` threads.
template <typename Work>
void in_bands(int n, unsigned threads, const Work &work) {
  std::atomic<int> next{0};
  run_on_threads(std::min(threads, static_cast<unsigned>(std::max(n, 1))), [&] {
    for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(b);
  });
}

}  // namespace

Pyramid::Pyramid(const int *const *itab, const unsigned char *const *tab, int rows, int cols, unsigned threads) {
  for (int shift = kFirstShift;; ++shift) {
    Level &l = levels_.emplace_back();
    l.shift = shift;
    l.rows = static_cast<int>((static_cast<std::int64_t>(rows) + (std::int64_t{1} << shift) - 1) >> shift);
    l.cols = static_cast<int>((static_cast<std::int64_t>(cols) + (std::int64_t{1} << shift) - 1) >> shift);
    const std::size_t n = static_cast<std::size_t>(l.rows) * static_cast<std::size_t>(l.cols);
    l.todo = std::vector<std::atomic<unsigned char>>(n);
    const bool last = l.rows <= 1 && l.cols <= 1;
    if (levels_.size() == 1) {
      // The finest level: unmarked cells, and highest elevations only when
      // no level comes above it (4 bytes a cell less at its blocks' size).
      if (last) {
        l.top.assign(n, INT_MIN);
        for (int i = 0; i < rows; ++i)
          for (int j = 0; j < cols; ++j) l.top[0] = std::max(l.top[0], itab[i][j]);
      }
      const std::size_t bc = static_cast<std::size_t>(l.cols);
      in_bands(l.rows, threads, [&](int bi) {
        std::vector<unsigned char> zeros(bc, 0);
        for (int i = bi << shift; i < std::min(rows, (bi + 1) << shift); ++i)
          for (int j = 0; j < cols; ++j) zeros[static_cast<std::size_t>(j >> shift)] += tab[i][j] == 0 ? 1 : 0;
        std::atomic<unsigned char> *row = l.todo.data() + static_cast<std::size_t>(bi) * bc;
        for (std::size_t k = 0; k < bc; ++k) row[k].store(zeros[k], std::memory_order_relaxed);
      });
    } else {
      l.top.assign(n, INT_MIN);
      const Level &d = levels_[levels_.size() - 2];
      if (levels_.size() == 2) {
        in_bands(l.rows, threads, [&](int bi) {
          int *const row = l.top.data() + static_cast<std::size_t>(bi) * static_cast<std::size_t>(l.cols);
          for (int i = bi << shift; i < std::min(rows, (bi + 1) << shift); ++i)
            for (int j = 0; j < cols; ++j) row[j >> shift] = std::max(row[j >> shift], itab[i][j]);
        });
      }
      for (int bi = 0; bi < d.rows; ++bi)
        for (int bj = 0; bj < d.cols; ++bj) {
          const std::size_t from = static_cast<std::size_t>(bi) * static_cast<std::size_t>(d.cols) +
                                   static_cast<std::size_t>(bj);
          const std::size_t to = static_cast<std::size_t>(bi >> 1) * static_cast<std::size_t>(l.cols) +
                                 static_cast<std::size_t>(bj >> 1);
          if (levels_.size() > 2) l.top[to] = std::max(l.top[to], d.top[from]);
          if (d.todo[from].load(std::memory_order_relaxed) != 0)
            l.todo[to].store(static_cast<unsigned char>(l.todo[to].load(std::memory_order_relaxed) + 1),
                             std::memory_order_relaxed);
        }
    }
    if (last) break;
  }
}

void Pyramid::mark_slow(unsigned char &cell, int i, int j) {
  unsigned char was = 0;
  if (!std::atomic_ref<unsigned char>(cell).compare_exchange_strong(was, 1, std::memory_order_relaxed)) return;
  for (Level &l : levels_) {
    const std::size_t k = static_cast<std::size_t>(std::int64_t{i} >> l.shift) * static_cast<std::size_t>(l.cols) +
                          static_cast<std::size_t>(std::int64_t{j} >> l.shift);
    if (l.todo[k].fetch_sub(1, std::memory_order_relaxed) != 1) return;
  }
}

Clearance::Clearance(int rows, int cols)
    : rows_(static_cast<int>((std::int64_t{rows} + (1 << kShift) - 1) >> kShift)),
      cols_(static_cast<int>((std::int64_t{cols} + (1 << kShift) - 1) >> kShift)),
      near_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_)),
      scratch_((static_cast<std::size_t>(rows_) + 2) * (static_cast<std::size_t>(cols_) + 2)) {}

void Clearance::refresh(const Pyramid &p) {
  std::unique_lock<std::mutex> hold(refreshing_, std::try_to_lock);
  if (!hold.owns_lock()) return;
  // The distance transform of the unmarked blocks in two passes, each taking
  // the neighbours already passed, over a copy framed by a border of blocks
  // that count as marked (walks never go there).
  const std::size_t w = static_cast<std::size_t>(cols_) + 2;
  unsigned char *d = scratch_.data();
  std::fill(d, d + w, 255);
  std::fill(d + (static_cast<std::size_t>(rows_) + 1) * w, d + scratch_.size(), 255);
  for (int bi = 0; bi < rows_; ++bi) {
    unsigned char *row = d + (static_cast<std::size_t>(bi) + 1) * w;
    row[0] = row[w - 1] = 255;
    for (int bj = 0; bj < cols_; ++bj) row[bj + 1] = p.block_marked(bi, bj) ? 255 : 0;
  }
  const auto least = [](unsigned a, unsigned b, unsigned c, unsigned e) { return std::min(std::min(a, b), std::min(c, e)); };
  for (std::size_t r = 1; r <= static_cast<std::size_t>(rows_); ++r) {
    unsigned char *row = d + r * w;
    const unsigned char *up = row - w;
    for (std::size_t c = 1; c + 1 < w; ++c)
      if (row[c] != 0) row[c] = static_cast<unsigned char>(std::min(255u, 1 + least(row[c - 1], up[c - 1], up[c], up[c + 1])));
  }
  for (std::size_t r = static_cast<std::size_t>(rows_); r >= 1; --r) {
    unsigned char *row = d + r * w;
    const unsigned char *down = row + w;
    for (std::size_t c = w - 2; c >= 1; --c)
      if (row[c] != 0)
        row[c] = static_cast<unsigned char>(std::min<unsigned>(row[c], 1 + least(row[c + 1], down[c - 1], down[c], down[c + 1])));
  }
  for (int bi = 0; bi < rows_; ++bi) {
    const unsigned char *row = d + (static_cast<std::size_t>(bi) + 1) * w + 1;
    std::atomic<unsigned char> *to = near_.data() + static_cast<std::size_t>(bi) * static_cast<std::size_t>(cols_);
    for (int bj = 0; bj < cols_; ++bj) to[bj].store(row[bj], std::memory_order_relaxed);
  }
}

}  // namespace engine
