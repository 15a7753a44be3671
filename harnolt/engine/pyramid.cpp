#include "engine/pyramid.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/workers.h"

namespace engine {

namespace {

// The bits of unmarked cells of cells [0, cols) of one row of tab, into the
// blocks' words: four cells, one block's share of the row, at a time, for
// at the start nearly every cell is unmarked.
void unmarked_bits(const unsigned char *t, int cols, int i, std::uint16_t *bits) {
  const int shift = 4 * (i & 3), full = cols & ~3;
  for (int j = 0; j < full; j += 4) {
    std::uint32_t w;
    std::memcpy(&w, t + j, 4);
    unsigned nib = 0xF;
    if (w != 0) nib = (t[j] == 0 ? 1u : 0u) | (t[j + 1] == 0 ? 2u : 0u) | (t[j + 2] == 0 ? 4u : 0u) | (t[j + 3] == 0 ? 8u : 0u);
    bits[j >> 2] = static_cast<std::uint16_t>(bits[j >> 2] | (nib << shift));
  }
  for (int j = full; j < cols; ++j)
    if (t[j] == 0) bits[j >> 2] = static_cast<std::uint16_t>(bits[j >> 2] | (1u << (shift + (j & 3))));
}

// The highest elevation of each block of 2^shift columns of one row, into top.
template <class T>
void row_tops(const CellRows<T> &cells, const T *z, int cols, int shift, int *top) {
  const int w = 1 << shift;
  for (int j0 = 0, b = 0; j0 < cols; j0 += w, ++b) {
    const int j1 = std::min(cols, j0 + w);
    int m = cells.widen(z[j0]);
    for (int j = j0 + 1; j < j1; ++j) m = std::max(m, cells.widen(z[j]));
    top[b] = std::max(top[b], m);
  }
}

// Bands of rows of blocks taken at once by a thread: on a grid a few cells
// across a band is a few dozen cells, and one at a time the threads would
// spend their time handing them out.
int bands_per_task(int bands, int cols, int shift) {
  constexpr std::int64_t kCells = 1 << 16;
  const std::int64_t band_cells = std::max<std::int64_t>(1, std::int64_t{cols} << shift);
  return static_cast<int>(std::clamp<std::int64_t>(kCells / band_cells, 1, std::max(1, bands)));
}

}  // namespace

PyramidShape::PyramidShape(int rows, int cols) {
  for (int shift = kFirstShift;; ++shift) {
    const int r = static_cast<int>((static_cast<std::int64_t>(rows) + (std::int64_t{1} << shift) - 1) >> shift);
    const int c = static_cast<int>((static_cast<std::int64_t>(cols) + (std::int64_t{1} << shift) - 1) >> shift);
    levels.push_back({shift, r, c});
    if (r <= 1 && c <= 1) break;
  }
}

template <class T>
WalkTops::WalkTops(const CellRows<T> &cells, int rows, int cols, const Team &team) : shape_(rows, cols) {
  const std::vector<PyramidShape::Size> &lv = shape_.levels;
  top_.resize(lv.size());
  for (std::size_t at = 0; at < lv.size(); ++at)
    if (shape_.has_tops(at)) top_[at].assign(lv[at].blocks(), INT_MIN);
  // The first level with tops from the cells, by bands of its rows of
  // blocks: no two threads write the same value.
  const std::size_t first = shape_.first_tops();
  const PyramidShape::Size f = lv[first];
  const int per = bands_per_task(f.rows, cols, f.shift);
  in_bands((f.rows + per - 1) / per, team, [&](int task) {
    for (int band = task * per; band < std::min(f.rows, (task + 1) * per); ++band) {
      const int i0 = band << f.shift, i1 = std::min(rows, (band + 1) << f.shift);
      int *const top = top_[first].data() + static_cast<std::size_t>(band) * static_cast<std::size_t>(f.cols);
      for (int i = i0; i < i1; ++i) row_tops(cells, cells.row(i), cols, f.shift, top);
    }
  });
  // The levels above, each from the one below.
  for (std::size_t at = first + 1; at < lv.size(); ++at) {
    const PyramidShape::Size l = lv[at], d = lv[at - 1];
    for (int bi = 0; bi < d.rows; ++bi)
      for (int bj = 0; bj < d.cols; ++bj) {
        int &to = top_[at][static_cast<std::size_t>(bi >> 1) * static_cast<std::size_t>(l.cols) + static_cast<std::size_t>(bj >> 1)];
        to = std::max(to, top_[at - 1][static_cast<std::size_t>(bi) * static_cast<std::size_t>(d.cols) + static_cast<std::size_t>(bj)]);
      }
  }
}

template WalkTops::WalkTops(const CellRows<int> &, int, int, const Team &);
template WalkTops::WalkTops(const CellRows<std::int16_t> &, int, int, const Team &);
template WalkTops::WalkTops(const CellRows<std::uint16_t> &, int, int, const Team &);

void Pyramid::build(const unsigned char *const *tab, int rows, int cols, const Team &team, const WalkTops &tops) {
  const PyramidShape &shape = tops.shape();
  for (std::size_t at = 0; at < shape.levels.size(); ++at) {
    const PyramidShape::Size &z = shape.levels[at];
    Level &l = levels_.emplace_back();
    l.shift = z.shift;
    l.rows = z.rows;
    l.cols = z.cols;
    l.top = tops.level(at);
    const std::size_t n = z.blocks();
    // The finest levels are filled by the threads below, band by band, with
    // no pass over them first; the levels above are small.
    if (at == 0) unmarked_ = std::make_unique_for_overwrite<std::uint16_t[]>(n);
    else if (at <= PyramidShape::kFirstTops) l.todo = std::make_unique_for_overwrite<unsigned char[]>(n);
    else l.todo = std::make_unique<unsigned char[]>(n);
  }
  // The levels up to the first with highest elevations come from the marks,
  // in one pass on the threads by bands of that level's rows of blocks: each
  // band holds whole blocks of every level below it, so no two threads write
  // the same value.
  const std::size_t first = shape.first_tops();
  const Level &f = levels_[first];
  const int per = bands_per_task(f.rows, cols, f.shift);
  const std::size_t bc = static_cast<std::size_t>(levels_[0].cols);
  in_bands((f.rows + per - 1) / per, team, [&](int task) {
    std::vector<std::uint16_t> bits(bc);
    for (int band = task * per; band < std::min(f.rows, (task + 1) * per); ++band) {
      const int i0 = band << f.shift, i1 = std::min(rows, (band + 1) << f.shift);
      for (int i = i0; i < i1; ++i) {
        if ((i & 3) == 0) std::fill(bits.begin(), bits.end(), 0);
        unmarked_bits(tab[i], cols, i, bits.data());
        if ((i & 3) == 3 || i + 1 == i1) {
          std::copy(bits.begin(), bits.end(), unmarked_.get() + static_cast<std::size_t>(i >> kFirstShift) * bc);
        }
      }
      // Unfinished sub-blocks of the levels between, for this band's rows.
      for (std::size_t at = 1; at <= first; ++at) {
        Level &l = levels_[at];
        const Level &d = levels_[at - 1];
        const int r0 = i0 >> d.shift, r1 = std::min(d.rows, ((i1 - 1) >> d.shift) + 1);
        for (int bi = r0 >> 1; bi <= (r1 - 1) >> 1; ++bi)
          std::fill_n(l.todo.get() + static_cast<std::size_t>(bi) * static_cast<std::size_t>(l.cols), l.cols, 0);
        from_below(at, r0, r1);
      }
    }
  });
  // The levels above, each from the one below: a few values per band.
  for (std::size_t at = first + 1; at < levels_.size(); ++at) from_below(at, 0, levels_[at - 1].rows);
  // Each level looks up its highest elevations in the nearest level at or
  // above it that keeps them.
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    std::size_t t = k;
    while (levels_[t].top == nullptr) ++t;
    levels_[k].up = static_cast<int>(t - k);
  }
}

void Pyramid::from_below(std::size_t at, int r0, int r1) {
  Level &l = levels_[at];
  const Level &d = levels_[at - 1];
  for (int bi = r0; bi < r1; ++bi)
    for (int bj = 0; bj < d.cols; ++bj) {
      const std::size_t from = static_cast<std::size_t>(bi) * static_cast<std::size_t>(d.cols) + static_cast<std::size_t>(bj);
      const std::size_t to = static_cast<std::size_t>(bi >> 1) * static_cast<std::size_t>(l.cols) + static_cast<std::size_t>(bj >> 1);
      if ((at == 1 ? unmarked_[from] : d.todo[from]) != 0) ++l.todo[to];
    }
}

void Pyramid::mark_slow(unsigned char &cell, int i, int j) {
  // The thread that takes the cell from 0 clears its bit, the only one to:
  // so the bit is set, and subtracting it (one locked add, where clearing it
  // and reading the rest would be a loop of compare-exchanges that threads
  // marking one block make each other repeat) leaves the others as they are.
  unsigned char was = 0;
  if (!std::atomic_ref<unsigned char>(cell).compare_exchange_strong(was, 1, std::memory_order_relaxed)) return;
  const std::size_t k = static_cast<std::size_t>(i >> kFirstShift) * static_cast<std::size_t>(levels_[0].cols) +
                        static_cast<std::size_t>(j >> kFirstShift);
  const auto bit = static_cast<std::uint16_t>(1u << ((i & 3) * 4 + (j & 3)));
  // On a strip the walks along it read the lines' bits; the blocks' bits and
  // counts are left set, which only ever reads as "may be unmarked": the
  // few short walks across the strip take that as it comes.
  if (lines_ != nullptr) {
    lines_->marked(i, j);
    return;
  }
  if (std::atomic_ref<std::uint16_t>(unmarked_[k]).fetch_sub(bit, std::memory_order_relaxed) != bit) return;
  for (std::size_t up = 1; up < levels_.size(); ++up) {
    Level &l = levels_[up];
    const std::size_t b = static_cast<std::size_t>(std::int64_t{i} >> l.shift) * static_cast<std::size_t>(l.cols) +
                          static_cast<std::size_t>(std::int64_t{j} >> l.shift);
    if (std::atomic_ref<unsigned char>(l.todo[b]).fetch_sub(1, std::memory_order_relaxed) != 1) return;
  }
}

MarkedRuns::MarkedRuns(int rows, int cols, bool lines_are_columns)
    : columns_(lines_are_columns),
      length_(lines_are_columns ? rows : cols),
      groups_(static_cast<int>((std::int64_t{lines_are_columns ? rows : cols} + (1 << kShift) - 1) >> kShift)),
      up_(static_cast<std::size_t>(lines_are_columns ? cols : rows) * static_cast<std::size_t>(groups_)),
      down_(up_.size()) {
  for (std::size_t k = 0; k < up_.size(); ++k) {
    const int g = static_cast<int>(k % static_cast<std::size_t>(groups_));
    up_[k].store(g, std::memory_order_relaxed);
    down_[k].store(g, std::memory_order_relaxed);
  }
}

bool MarkedRuns::cells_marked(const Pyramid &p, int c, int a, int b) const {
  // The pyramid's masked looks take at most one block of 4 along the other axis.
  return columns_ ? p.columns_marked(c, c, a, b) : p.rows_marked(c, c, a, b);
}

bool MarkedRuns::group_marked(const Pyramid &p, int c, int g) const {
  const int a = g << kShift, b = std::min(length_ - 1, a + (1 << kShift) - 1);
  return cells_marked(p, c, a, b);
}

int MarkedRuns::groups_marked(const Pyramid &p, int c, int g, int step, int last) {
  // Follow the bounds, checking the group at each one, until a group that is
  // not wholly marked or the last; then every bound passed is raised to it.
  int at = g;
  for (;;) {
    const int b = bound(step, c, at).load(std::memory_order_relaxed);
    if (step > 0 ? b > at : b < at) {
      at = b;
      if (step > 0 ? at > last : at < last) break;
      continue;
    }
    if (!group_marked(p, c, at)) break;
    at += step;
    if (step > 0 ? at > last : at < last) break;
  }
  for (int x = g; step > 0 ? x < at : x > at;) {
    std::atomic<int> &b = bound(step, c, x);
    const int next = b.load(std::memory_order_relaxed);
    // Raised only: a lower value written meanwhile by another thread would
    // still be true, but each thread writes what it found.
    if (step > 0 ? next < at : next > at) b.store(at, std::memory_order_relaxed);
    x = step > 0 ? std::max(next, x + 1) : std::min(next, x - 1);
  }
  return at;
}

int MarkedRuns::marked_to(const Pyramid &p, int c, int m, int step, int limit) {
  // The part of m's group from m on, cell by cell where it is not all marked.
  const int g = m >> kShift;
  const int group_end = step > 0 ? std::min(limit, ((g + 1) << kShift) - 1) : std::max(limit, g << kShift);
  if (!cells_marked(p, c, std::min(m, group_end), std::max(m, group_end))) {
    // Another thread may mark the cell found unmarked meanwhile: the group's
    // end bounds the search all the same.
    int x = m;
    while (x != group_end + step && cells_marked(p, c, x, x)) x += step;
    return x - step;
  }
  if (group_end == limit) return limit;
  // Whole groups up to limit's, then the part of limit's group.
  const int last = limit >> kShift, next = groups_marked(p, c, g + step, step, last);
  if (step > 0 ? next > last : next < last) return limit;
  const int start = step > 0 ? next << kShift : ((next + 1) << kShift) - 1;
  if (step > 0 ? start > limit : start < limit) return limit;
  int x = start;
  while ((step > 0 ? x <= limit : x >= limit) && cells_marked(p, c, x, x)) x += step;
  return x - step;
}

LineMarks::LineMarks(const unsigned char *const *tab, int rows, int cols, bool lines_are_columns)
    : columns_(lines_are_columns),
      words_(static_cast<int>(((lines_are_columns ? std::int64_t{rows} : std::int64_t{cols}) + 63) >> 6)),
      bits_(static_cast<std::size_t>(lines_are_columns ? cols : rows) * static_cast<std::size_t>(words_)),
      up_(bits_.size()),
      down_(bits_.size()) {
  // Word by word, each from its 64 cells along the line.
  const int lines = columns_ ? cols : rows, length = columns_ ? rows : cols;
  std::vector<std::uint64_t> acc(static_cast<std::size_t>(lines));
  for (int w = 0; w < words_; ++w) {
    std::fill(acc.begin(), acc.end(), 0);
    const int m1 = std::min(length, (w + 1) << 6);
    for (int m = w << 6; m < m1; ++m) {
      const std::uint64_t bit = std::uint64_t{1} << (m & 63);
      if (columns_) {
        const unsigned char *t = tab[m];
        for (int c = 0; c < lines; ++c) acc[static_cast<std::size_t>(c)] |= t[c] == 0 ? bit : 0;
      } else {
        for (int c = 0; c < lines; ++c) acc[static_cast<std::size_t>(c)] |= tab[c][m] == 0 ? bit : 0;
      }
    }
    for (int c = 0; c < lines; ++c) word(c, w).store(acc[static_cast<std::size_t>(c)], std::memory_order_relaxed);
  }
  for (std::size_t k = 0; k < up_.size(); ++k) {
    const int w = static_cast<int>(k % static_cast<std::size_t>(words_));
    up_[k].store(w, std::memory_order_relaxed);
    down_[k].store(w, std::memory_order_relaxed);
  }
}

template <int Step>
int LineMarks::first(int c, int m, int limit) {
  // The cells of a word from bit a to bit b toward Step.
  const auto span = [](int a, int b) {
    const int lo = std::min(a, b), hi = std::max(a, b);
    return (~std::uint64_t{0} << lo) & (~std::uint64_t{0} >> (63 - hi));
  };
  const auto found = [](std::uint64_t bits) { return Step > 0 ? std::countr_zero(bits) : 63 - std::countl_zero(bits); };
  const int w0 = m >> 6, wl = limit >> 6;
  const std::uint64_t head = word(c, w0).load(std::memory_order_relaxed) & span(m & 63, w0 == wl ? limit & 63 : (Step > 0 ? 63 : 0));
  if (head != 0) return (w0 << 6) + found(head);
  if (w0 == wl) return limit + Step;
  // Whole words through the bounds up to limit's word; then every bound
  // passed is raised to the first word not found wholly marked.
  int at = w0 + Step, result = limit + Step;
  for (;;) {
    const int b = bound(Step, c, at).load(std::memory_order_relaxed);
    if (Step > 0 ? b > at : b < at) {
      at = b;
      if (Step > 0 ? at > wl : at < wl) break;
      continue;
    }
    const std::uint64_t bits = word(c, at).load(std::memory_order_relaxed);
    if (bits == 0) {
      at += Step;
      if (Step > 0 ? at > wl : at < wl) break;
      continue;
    }
    if (at == wl) {
      const std::uint64_t tail = bits & span(limit & 63, Step > 0 ? 0 : 63);
      if (tail != 0) result = (at << 6) + found(tail);
    } else {
      result = (at << 6) + found(bits);
    }
    break;
  }
  for (int x = w0 + Step; Step > 0 ? x < at : x > at;) {
    std::atomic<int> &b = bound(Step, c, x);
    const int next = b.load(std::memory_order_relaxed);
    if (Step > 0 ? next < at : next > at) b.store(at, std::memory_order_relaxed);
    x = Step > 0 ? std::max(next, x + 1) : std::min(next, x - 1);
  }
  return result;
}
template int LineMarks::first<1>(int c, int m, int limit);
template int LineMarks::first<-1>(int c, int m, int limit);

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
    for (int bj = 0; bj < cols_; ++bj) row[bj + 1] = p.done(kShift - Pyramid::kFirstShift, bi, bj) ? 255 : 0;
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
