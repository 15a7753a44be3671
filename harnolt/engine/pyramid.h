// What a sweep knows about blocks of cells: the highest elevation in each and
// how many of its cells (or, higher up, of its sub-blocks) are still
// unmarked, over blocks of 4 x 4 cells, 8 x 8, 16 x 16, ... up to one block
// for the grid. A walk asks it whether a stretch can change nothing.
#ifndef HARNOLT_ENGINE_PYRAMID_H
#define HARNOLT_ENGINE_PYRAMID_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace engine {

class Pyramid {
 public:
  // From the elevations and the marks as they stand before the walks; every
  // mark made afterwards goes through mark().
  // The two finest levels are built by bands of rows on up to `threads`
  // threads.
  Pyramid(const int *const *itab, const unsigned char *const *tab, int rows, int cols, unsigned threads = 1);

  // What the blocks of one level over a rectangle (rows r0..r1, columns
  // c0..c1, inclusive; level 0 has blocks of 4 x 4 cells, each next one
  // blocks twice as wide) say: every cell at most h
  // and marked; some block holding a cell above h; every cell at most h but
  // some block not wholly marked.
  enum class Look { clear, high, unmarked };
  Look look(int level, int r0, int r1, int c0, int c1, double h) const {
    const Level &l = levels_[static_cast<std::size_t>(level)];
    // The finest level keeps no highest elevations: its parent's bound them.
    const int up = l.top.empty() ? 1 : 0;
    const Level &t = levels_[static_cast<std::size_t>(level + up)];
    bool unmarked = false;
    // Shifts in 64 bits: the widest blocks reach past 2^31 cells.
    for (std::int64_t bi = std::int64_t{r0} >> l.shift; bi <= std::int64_t{r1} >> l.shift; ++bi) {
      const std::size_t base = static_cast<std::size_t>(bi) * static_cast<std::size_t>(l.cols);
      const std::size_t tbase = static_cast<std::size_t>(bi >> up) * static_cast<std::size_t>(t.cols);
      for (std::int64_t bj = std::int64_t{c0} >> l.shift; bj <= std::int64_t{c1} >> l.shift; ++bj) {
        if (static_cast<double>(t.top[tbase + static_cast<std::size_t>(bj >> up)]) > h) return Look::high;
        unmarked = unmarked || l.todo[base + static_cast<std::size_t>(bj)].load(std::memory_order_relaxed) != 0;
      }
    }
    return unmarked ? Look::unmarked : Look::clear;
  }
  // True when the block of 4 x 4 cells (bi, bj) holds no unmarked cell.
  bool block_marked(int bi, int bj) const {
    const Level &l = levels_[0];
    return l.todo[static_cast<std::size_t>(bi) * static_cast<std::size_t>(l.cols) + static_cast<std::size_t>(bj)].load(
               std::memory_order_relaxed) == 0;
  }
  int levels() const { return static_cast<int>(levels_.size()); }
  static constexpr int kFirstShift = 2;

  // The walk's mark: 1 into a cell that holds 0, any other value left alone.
  // The thread whose write takes the cell from 0 counts it off its block;
  // the one that counts off a block's last cell counts the block off its
  // parent, and so on up.
  void mark(unsigned char &cell, int i, int j) {
    if (std::atomic_ref<unsigned char>(cell).load(std::memory_order_relaxed) == 0) mark_slow(cell, i, j);
  }

 private:
  void mark_slow(unsigned char &cell, int i, int j);

  struct Level {
    int shift = 0;       // blocks of 2^shift x 2^shift cells
    int rows = 0, cols = 0;  // blocks
    std::vector<int> top;    // highest elevation of each block; none at level 0 when a level is above it
    // Unmarked cells of each block at level 0, unfinished sub-blocks above;
    // only ever counted down, so 0 is final.
    std::vector<std::atomic<unsigned char>> todo;
  };
  std::vector<Level> levels_;
};

// How far each block of 4 x 4 cells lies from the nearest block that may
// still hold an unmarked cell, in blocks along either axis (0 for such a
// block, at most 255): a walk in a block at n from it may go on for 4 (n - 1)
// cells either way through marked cells only. Marks are only ever added, so
// a value found earlier stays a lower bound of the true one: a refresh may
// come at any time, while walks read.
class Clearance {
 public:
  static constexpr int kShift = Pyramid::kFirstShift;  // the pyramid's finest blocks
  Clearance(int rows, int cols);  // of cells

  // From the pyramid's blocks as they stand. One refresh at a time: a call
  // made while another runs returns at once.
  void refresh(const Pyramid &p);

  // The value of the block that holds cell (i, j).
  int at(int i, int j) const {
    return near_[static_cast<std::size_t>(i >> kShift) * static_cast<std::size_t>(cols_) +
                 static_cast<std::size_t>(j >> kShift)]
        .load(std::memory_order_relaxed);
  }

 private:
  int rows_, cols_;  // of blocks
  std::vector<std::atomic<unsigned char>> near_;
  std::vector<unsigned char> scratch_;
  std::mutex refreshing_;
};

}  // namespace engine

#endif
