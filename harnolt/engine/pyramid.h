// What a sweep knows about blocks of cells: the highest elevation in each and
// which of its cells (for blocks of 4 x 4, one bit a cell) or how many of its
// sub-blocks (higher up) are still unmarked, over blocks of 4 x 4 cells,
// 8 x 8, 16 x 16, ... up to one block for the grid. A walk asks it whether a
// stretch can change nothing.
#ifndef HARNOLT_ENGINE_PYRAMID_H
#define HARNOLT_ENGINE_PYRAMID_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/sight_line.h"
#include "engine/workers.h"

namespace engine {

// The block sizes of the pyramid's levels over a grid: blocks of 4 x 4
// cells at level 0, each next level's twice as wide, up to the level of one
// block.
struct PyramidShape {
  static constexpr int kFirstShift = 2;
  static constexpr std::size_t kFirstTops = 2;  // the first level with highest elevations: blocks of 16 x 16
  struct Size {
    int shift, rows, cols;  // blocks of 2^shift x 2^shift cells; counts of blocks
    std::size_t blocks() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }
  };
  std::vector<Size> levels;
  PyramidShape(int rows, int cols);
  // The levels that keep highest elevations: from blocks of 16 x 16 up, and
  // the last level, whatever its size. The two finest use those of 16 x 16,
  // which bound theirs, for 4 bytes a cell less.
  bool has_tops(std::size_t at) const { return at >= kFirstTops || at + 1 == levels.size(); }
  std::size_t first_tops() const { return std::min(kFirstTops, levels.size() - 1); }
};

// The highest elevation of each block at the levels that keep them: they
// depend on the elevations alone, so one set serves every sweep over them.
class WalkTops {
 public:
  // By bands of rows of the first level with tops, on the team's threads.
  // The cells as the walks read them: 16-bit ones widened, nodata lowest.
  template <class T>
  WalkTops(const CellRows<T> &cells, int rows, int cols, const Team &team);
  WalkTops(const int *const *itab, int rows, int cols, const Team &team)
      : WalkTops(CellRows<int>{itab}, rows, cols, team) {}
  const PyramidShape &shape() const { return shape_; }
  // The tops of level at, or null when it keeps none.
  const int *level(std::size_t at) const { return top_[at].empty() ? nullptr : top_[at].data(); }

 private:
  PyramidShape shape_;
  std::vector<std::vector<int>> top_;
};

class LineMarks;

class Pyramid {
 public:
  // From the elevations and the marks as they stand before the walks; every
  // mark made afterwards goes through mark(). The block tops are the ones
  // given, kept from an earlier sweep over the same elevations, or found
  // here when there are none. The finest levels are built by bands of rows
  // on the team's threads.
  template <class T>
  Pyramid(const CellRows<T> &cells, const unsigned char *const *tab, int rows, int cols, const Team &team,
          const WalkTops *tops) {
    if (tops == nullptr) {
      own_tops_ = std::make_unique<WalkTops>(cells, rows, cols, team);
      tops = own_tops_.get();
    }
    build(tab, rows, cols, team, *tops);
  }
  Pyramid(const int *const *itab, const unsigned char *const *tab, int rows, int cols, unsigned threads = 1)
      : Pyramid(CellRows<int>{itab}, tab, rows, cols, Team{threads, nullptr}, nullptr) {}

  // What the blocks of one level over a rectangle (rows r0..r1, columns
  // c0..c1, inclusive; level 0 has blocks of 4 x 4 cells, each next one
  // blocks twice as wide) say: every cell at most h
  // and marked; some block holding a cell above h; every cell at most h but
  // some block not wholly marked.
  enum class Look { clear, high, unmarked };
  Look look(int level, int r0, int r1, int c0, int c1, double h) const {
    const Level &l = levels_[static_cast<std::size_t>(level)];
    // The finest levels keep no highest elevations: a level above bounds them.
    const int up = l.up;
    const Level &t = levels_[static_cast<std::size_t>(level + up)];
    bool unmarked = false;
    // Shifts in 64 bits: the widest blocks reach past 2^31 cells.
    for (std::int64_t bi = std::int64_t{r0} >> l.shift; bi <= std::int64_t{r1} >> l.shift; ++bi) {
      const std::size_t base = static_cast<std::size_t>(bi) * static_cast<std::size_t>(l.cols);
      const std::size_t tbase = static_cast<std::size_t>(bi >> up) * static_cast<std::size_t>(t.cols);
      for (std::int64_t bj = std::int64_t{c0} >> l.shift; bj <= std::int64_t{c1} >> l.shift; ++bj) {
        if (static_cast<double>(t.top[tbase + static_cast<std::size_t>(bj >> up)]) > h) return Look::high;
        const std::size_t at = base + static_cast<std::size_t>(bj);
        unmarked = unmarked || (level == 0 ? bits_at(at) != 0 : relaxed(l.todo[at]) != 0);
      }
    }
    return unmarked ? Look::unmarked : Look::clear;
  }
  // True when the block of 4 x 4 cells (bi, bj) holds no unmarked cell.
  bool block_marked(int bi, int bj) const { return bits(bi, bj) == 0; }
  // True when block (bi, bj) of the given level holds no unmarked cell; a
  // level above the last is the last, whose one block holds the grid.
  bool done(int level, int bi, int bj) const {
    const int top = levels() - 1;
    if (level > top) {
      bi >>= level - top;
      bj >>= level - top;
      level = top;
    }
    if (level == 0) return block_marked(bi, bj);
    const Level &l = levels_[static_cast<std::size_t>(level)];
    return relaxed(l.todo[static_cast<std::size_t>(bi) * static_cast<std::size_t>(l.cols) + static_cast<std::size_t>(bj)]) == 0;
  }
  // True when the cells c0..c1 of rows i0..i1, or the cells r0..r1 of
  // columns j0..j1, are all marked, the rows (columns) within one block:
  // a few blocks' bits under one mask, not every cell. Inlined: the prefix
  // searches make one or two of these looks for every few passes, and a call
  // cost about as much as the look.
  [[gnu::always_inline]] bool rows_marked(int i0, int i1, int c0, int c1) const {
    const std::size_t base = static_cast<std::size_t>(i0 >> kFirstShift) * static_cast<std::size_t>(levels_[0].cols);
    const unsigned rows = (0xFFFFu >> (4 * (3 - (i1 & 3)))) & (0xFFFFu << (4 * (i0 & 3)));
    const int b0 = c0 >> kFirstShift, b1 = c1 >> kFirstShift;
    const unsigned head = rows & (((0xFu << (c0 & 3)) & 0xFu) * 0x1111u), tail = rows & ((0xFu >> (3 - (c1 & 3))) * 0x1111u);
    if (b0 == b1) return (bits_at(base + static_cast<std::size_t>(b0)) & head & tail) == 0;
    if ((bits_at(base + static_cast<std::size_t>(b0)) & head) != 0) return false;
    for (int bj = b0 + 1; bj < b1; ++bj)
      if ((bits_at(base + static_cast<std::size_t>(bj)) & rows) != 0) return false;
    return (bits_at(base + static_cast<std::size_t>(b1)) & tail) == 0;
  }
  [[gnu::always_inline]] bool columns_marked(int j0, int j1, int r0, int r1) const {
    const std::size_t cols = static_cast<std::size_t>(levels_[0].cols), bj = static_cast<std::size_t>(j0 >> kFirstShift);
    const unsigned columns = ((0xFu >> (3 - (j1 & 3))) & (0xFu << (j0 & 3))) * 0x1111u;
    const int b0 = r0 >> kFirstShift, b1 = r1 >> kFirstShift;
    const unsigned head = columns & (0xFFFFu << (4 * (r0 & 3))), tail = columns & (0xFFFFu >> (4 * (3 - (r1 & 3))));
    if (b0 == b1) return (bits_at(static_cast<std::size_t>(b0) * cols + bj) & head & tail) == 0;
    if ((bits_at(static_cast<std::size_t>(b0) * cols + bj) & head) != 0) return false;
    for (int bi = b0 + 1; bi < b1; ++bi)
      if ((bits_at(static_cast<std::size_t>(bi) * cols + bj) & columns) != 0) return false;
    return (bits_at(static_cast<std::size_t>(b1) * cols + bj) & tail) == 0;
  }
  int levels() const { return static_cast<int>(levels_.size()); }
  static constexpr int kFirstShift = PyramidShape::kFirstShift;
  // Lines whose bits are cleared from now on instead of the blocks' bits and
  // counts, which then stay as they are: every block may still hold an
  // unmarked cell. Set before any walk marks a cell.
  void follow(LineMarks *lines) { lines_ = lines; }

  // The walk's mark: 1 into a cell that holds 0, any other value left alone.
  // The thread whose write takes the cell from 0 clears its bit in its
  // block; the one whose clearing leaves the block with none counts the
  // block off its parent, the one that counts off a parent's last sub-block
  // counts the parent off its own, and so on up.
  void mark(unsigned char &cell, int i, int j) {
    if (std::atomic_ref<unsigned char>(cell).load(std::memory_order_relaxed) == 0) mark_slow(cell, i, j);
  }

 private:
  void build(const unsigned char *const *tab, int rows, int cols, const Team &team, const WalkTops &tops);
  void mark_slow(unsigned char &cell, int i, int j);
  // Level at's counts of unfinished sub-blocks from rows r0..r1 - 1 of the
  // level below, added to what the level holds.
  void from_below(std::size_t at, int r0, int r1);
  unsigned bits_at(std::size_t k) const { return relaxed(unmarked_[k]); }
  // The walks read and write the bits and counts at the same time; while
  // the pyramid is built, one thread writes each value, plainly.
  template <class T>
  static T relaxed(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
  }
  unsigned bits(int bi, int bj) const {
    return bits_at(static_cast<std::size_t>(bi) * static_cast<std::size_t>(levels_[0].cols) + static_cast<std::size_t>(bj));
  }

  struct Level {
    int shift = 0;       // blocks of 2^shift x 2^shift cells
    int rows = 0, cols = 0;  // blocks
    const int *top = nullptr;  // highest elevation of each block; none below kFirstTops but at the last level
    int up = 0;              // levels up to the one whose tops serve this one
    // Unfinished sub-blocks of each block above level 0; only ever counted
    // down, so 0 is final.
    std::unique_ptr<unsigned char[]> todo;
  };
  std::vector<Level> levels_;
  std::unique_ptr<WalkTops> own_tops_;  // when none were given
  // The unmarked cells of each block of 4 x 4, bit 4 r + c for its cell
  // (r, c); bits are only ever cleared.
  std::unique_ptr<std::uint16_t[]> unmarked_;
  LineMarks *lines_ = nullptr;
};

// On a strip a few cells across, the walks along it cross each line (a
// column when they go by rows) in one stretch of passes, and most of their
// cells are marked already. Each line keeps one bit for every cell that may
// still be unmarked, 64 cells a word, and for every word a bound each way
// up to which the words are known to be wholly marked: a walk finds the
// next cell of a line that may be unmarked in a few loads, however far.
// Bits are cleared only by the thread whose mark took the cell from 0, and
// bounds only ever raised, each to what its thread found: a cleared bit or a
// bound read, however stale, holds for good.
class LineMarks {
 public:
  // From the marks as they stand; lines_are_columns: the lines are the
  // grid's columns (the walks along them go by rows).
  LineMarks(const unsigned char *const *tab, int rows, int cols, bool lines_are_columns);
  bool lines_are_columns() const { return columns_; }
  // Cell (i, j) holds a non-zero value for good.
  void marked(int i, int j) {
    const int c = columns_ ? j : i, m = columns_ ? i : j;
    word(c, m >> 6).fetch_and(~(std::uint64_t{1} << (m & 63)), std::memory_order_relaxed);
  }
  // The first cell of line c from m on toward step (+1 or -1), at most to
  // limit, whose bit is set (it may be unmarked); limit + step when none.
  int first_unmarked(int c, int m, int step, int limit) {
    return step > 0 ? first<1>(c, m, limit) : first<-1>(c, m, limit);
  }

 private:
  std::atomic<std::uint64_t> &word(int c, int w) {
    return bits_[static_cast<std::size_t>(c) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(w)];
  }
  std::atomic<int> &bound(int step, int c, int w) {
    return (step > 0 ? up_ : down_)[static_cast<std::size_t>(c) * static_cast<std::size_t>(words_) + static_cast<std::size_t>(w)];
  }
  template <int Step>
  int first(int c, int m, int limit);

  bool columns_;
  int words_;  // along a line
  std::vector<std::atomic<std::uint64_t>> bits_;
  // up_[c][w]: every word w..up_ - 1 of line c is wholly marked; down_: the
  // words down_ + 1..w.
  std::vector<std::atomic<int>> up_, down_;
};

// On a grid that is narrow across the walks (a strip a few cells wide and
// thousands long), every block of the pyramid spans the strip's width, so a
// few cells left unmarked in one line along it make every block near them
// unmarked, and walks along the other lines would look at them 4 passes at a
// time. Here each line along the strip (a column when the walks go by rows)
// keeps, for every group of 16 cells along it, a lower bound on how far on
// either way the groups are wholly marked in that line: marks are only ever
// added, so a bound found once stays true, and threads may raise it at any
// time.
class MarkedRuns {
 public:
  static constexpr int kShift = 4;  // groups of 16 cells along a line
  // lines_are_columns: the lines are the grid's columns (walks by rows).
  MarkedRuns(int rows, int cols, bool lines_are_columns);
  bool lines_are_columns() const { return columns_; }

  // The farthest m2 from m on toward step (+1 or -1), at most to limit, such
  // that the cells m..m2 of line c are all marked; m - step when cell m is
  // not.
  int marked_to(const Pyramid &p, int c, int m, int step, int limit);

 private:
  bool group_marked(const Pyramid &p, int c, int g) const;
  bool cells_marked(const Pyramid &p, int c, int a, int b) const;  // a <= b
  std::atomic<int> &bound(int step, int c, int g) {
    return (step > 0 ? up_ : down_)[static_cast<std::size_t>(c) * static_cast<std::size_t>(groups_) + static_cast<std::size_t>(g)];
  }
  // The farthest group from g on toward step whose groups from g are known
  // or found wholly marked, plus one step: g when group g is not.
  int groups_marked(const Pyramid &p, int c, int g, int step, int last);

  bool columns_;
  int length_, groups_;  // cells along a line, groups along it
  // up_[c][g]: every group g..up_ - 1 of line c is wholly marked; down_: the
  // groups down_ + 1..g.
  std::vector<std::atomic<int>> up_, down_;
};

// How far each block of 8 x 8 cells lies from the nearest block that may
// still hold an unmarked cell, in blocks along either axis (0 for such a
// block, at most 255): a walk in a block at n from it may go on for 8 (n - 1)
// cells either way through marked cells only. Marks are only ever added, so
// a value found earlier stays a lower bound of the true one: a refresh may
// come at any time, while walks read.
class Clearance {
 public:
  static constexpr int kShift = Pyramid::kFirstShift + 1;  // blocks of the pyramid's second level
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
