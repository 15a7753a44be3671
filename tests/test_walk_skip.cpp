// The skipping sweep against the sweep that walks every cell, on seeded
// terrains chosen to be hard for it: plateaus and terraces where elevations
// tie, cones whose sight lines land exactly on the cells, single spikes,
// elevations at the ends of 32 bits, flat land, and observers on the summit,
// in the pit, on edges and corners. Grids must be identical on every thread
// count; the count of handled cells is the plain sweep's measure only, for a
// skipping sweep leaves out the walks that can change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/pyramid.h"
#include "engine/walk_sweep.h"
#include "nrutil.h"
#include "support/baseline_sweep.h"

namespace {

struct Grids {
  int rows, cols;
  int **itab;
  unsigned char **tab;
  Grids(int r, int c) : rows(r), cols(c), itab(imatrice(c, r)), tab(ucmatrice(c, r)) {}
  ~Grids() {
    frimatrice(itab, rows);
    frucmatrice(tab, rows);
  }
  Grids(const Grids &) = delete;
  Grids &operator=(const Grids &) = delete;
  std::vector<unsigned char> grid() const {
    std::vector<unsigned char> g;
    for (int i = 0; i < rows; ++i) g.insert(g.end(), tab[i], tab[i] + cols);
    return g;
  }
  std::uint64_t sweep(int i, int j, unsigned threads, engine::Skip skip) const {
    engine::WalkSweep s{itab, tab, rows, cols, i, j, threads};
    s.skip = skip;
    return engine::walk_sweep(s);
  }
};

enum class Kind { fractal, terraces, cone, spikes, extremes, flat, ramp };

const char *name(Kind k) {
  switch (k) {
    case Kind::fractal: return "fractal";
    case Kind::terraces: return "terraces";
    case Kind::cone: return "cone";
    case Kind::spikes: return "spikes";
    case Kind::extremes: return "32-bit extremes";
    case Kind::flat: return "flat";
    case Kind::ramp: return "ramp";
  }
  return "";
}

// Rough relief from summed random bumps of several sizes.
void fractal(Grids &g, std::mt19937 &gen, int amplitude) {
  std::vector<double> z(static_cast<std::size_t>(g.rows) * g.cols, 0.0);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int size = std::max(g.rows, g.cols); size >= 1; size /= 2) {
    const int br = g.rows / size + 2, bc = g.cols / size + 2;
    std::vector<double> coarse(static_cast<std::size_t>(br) * bc);
    for (double &c : coarse) c = u(gen) * amplitude * size / std::max(g.rows, g.cols);
    for (int i = 0; i < g.rows; ++i)
      for (int j = 0; j < g.cols; ++j) z[static_cast<std::size_t>(i) * g.cols + j] += coarse[(i / size) * bc + j / size];
  }
  for (int i = 0; i < g.rows; ++i)
    for (int j = 0; j < g.cols; ++j) g.itab[i][j] = 1000 + static_cast<int>(z[static_cast<std::size_t>(i) * g.cols + j]);
}

void fill(Grids &g, Kind kind, std::mt19937 &gen) {
  const int ci = g.rows / 3, cj = g.cols / 2;
  switch (kind) {
    case Kind::fractal: fractal(g, gen, 400); break;
    case Kind::terraces:  // wide flat steps: many cells tie with the observer and each other
      fractal(g, gen, 300);
      for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.cols; ++j) g.itab[i][j] = g.itab[i][j] / 50 * 50;
      break;
    case Kind::cone:  // falls by whole units per ring: axis walks meet the cells exactly
      for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.cols; ++j) g.itab[i][j] = 500 - 3 * std::max(std::abs(i - ci), std::abs(j - cj));
      break;
    case Kind::spikes: {  // flat but for a few single high cells
      std::uniform_int_distribution<int> ri(0, g.rows - 1), rj(0, g.cols - 1);
      for (int i = 0; i < g.rows; ++i) std::fill(g.itab[i], g.itab[i] + g.cols, 200);
      for (int k = 0; k < 6; ++k) g.itab[ri(gen)][rj(gen)] = 200 + 1 + k * 40;
      break;
    }
    case Kind::extremes: {  // the two ends of 32 bits side by side
      std::uniform_int_distribution<int> pick(0, 5);
      for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.cols; ++j) {
          const int p = pick(gen);
          g.itab[i][j] = p == 0 ? INT_MIN : p == 1 ? INT_MAX : p == 2 ? INT_MAX - 1 : 2000000000 - 7 * (i + j);
        }
      break;
    }
    case Kind::flat:
      for (int i = 0; i < g.rows; ++i) std::fill(g.itab[i], g.itab[i] + g.cols, 42);
      break;
    case Kind::ramp:  // one whole unit per row: sight lines along rows tie with every cell
      for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.cols; ++j) g.itab[i][j] = 100 + i - (j % 7 == 0 ? 1 : 0);
      break;
  }
}

struct Cell {
  int i, j;
};

// The observers to try: the corners, edge middles, the centre, the highest
// and the lowest cell (the first in row order).
std::vector<Cell> observers(const Grids &g) {
  std::vector<Cell> v = {{0, 0},
                         {0, g.cols - 1},
                         {g.rows - 1, 0},
                         {g.rows - 1, g.cols - 1},
                         {0, g.cols / 2},
                         {g.rows / 2, g.cols - 1},
                         {g.rows / 2, g.cols / 2}};
  Cell hi{0, 0}, lo{0, 0};
  for (int i = 0; i < g.rows; ++i)
    for (int j = 0; j < g.cols; ++j) {
      if (g.itab[i][j] > g.itab[hi.i][hi.j]) hi = {i, j};
      if (g.itab[i][j] < g.itab[lo.i][lo.j]) lo = {i, j};
    }
  v.push_back(hi);
  v.push_back(lo);
  return v;
}

// A strip seen along its length, whichever way it lies: `a` counts cells
// along it, `c` across it; fill sets every cell from z(a, c) in row order.
struct Strip {
  Grids &g;
  bool tall;
  int length, across;
  explicit Strip(Grids &grids)
      : g(grids), tall(grids.rows > grids.cols), length(std::max(grids.rows, grids.cols)),
        across(std::min(grids.rows, grids.cols)) {}
  Cell at(int a, int c) const { return tall ? Cell{a, c} : Cell{c, a}; }
  template <class Z>
  void fill(const Z &z) {
    for (int i = 0; i < g.rows; ++i)
      for (int j = 0; j < g.cols; ++j) g.itab[i][j] = tall ? z(i, j) : z(j, i);
  }
};

// The sweep from o with each way of skipping on each thread count gives the
// grid of the sweep that walks every cell.
void expect_the_plain_grid(const Grids &g, const Cell &o, std::initializer_list<engine::Skip> skips,
                           std::initializer_list<unsigned> thread_counts) {
  g.sweep(o.i, o.j, 1, engine::Skip::off);
  const std::vector<unsigned char> want = g.grid();
  for (engine::Skip skip : skips)
    for (unsigned threads : thread_counts) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << (skip == engine::Skip::on ? "" : ", automatic"));
      g.sweep(o.i, o.j, threads, skip);
      ASSERT_EQ(g.grid(), want);
    }
}

TEST(SweepSkipping, HardTerrainsOnEveryThreadCount) {
  const struct {
    int rows, cols;
  } sizes[] = {{37, 53}, {64, 64}, {1, 9}, {9, 1}, {2, 2}, {5, 70}};
  std::mt19937 gen(20261218);
  for (const auto &size : sizes) {
    for (Kind kind : {Kind::fractal, Kind::terraces, Kind::cone, Kind::spikes, Kind::extremes, Kind::flat,
                      Kind::ramp}) {
      Grids g(size.rows, size.cols);
      fill(g, kind, gen);
      for (const Cell &o : observers(g)) {
        SCOPED_TRACE(testing::Message() << name(kind) << " " << size.rows << "x" << size.cols << " from (" << o.i
                                        << "," << o.j << ")");
        const std::uint64_t handled = baseline::treatment(g.rows, g.cols, o.i, o.j, g.itab, g.tab);
        const std::vector<unsigned char> want = g.grid();
        ASSERT_EQ(g.sweep(o.i, o.j, 1, engine::Skip::off), handled);
        ASSERT_EQ(g.grid(), want);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
          SCOPED_TRACE("threads " + std::to_string(threads));
          g.sweep(o.i, o.j, threads, engine::Skip::on);
          ASSERT_EQ(g.grid(), want);
        }
        // The sample's marks stay in the grid of whichever sweep follows.
        g.sweep(o.i, o.j, 3, engine::Skip::automatic);
        ASSERT_EQ(g.grid(), want);
      }
    }
  }
}

// Larger terrains seen from the summit, where most stretches are skipped and
// the threads mark the same blocks at the same time.
TEST(SweepSkipping, SummitsOfLargerTerrainsOnEveryThreadCount) {
  std::mt19937 gen(7);
  for (Kind kind : {Kind::fractal, Kind::terraces, Kind::spikes}) {
    Grids g(150, 170);
    fill(g, kind, gen);
    const Cell summit = observers(g)[7];
    SCOPED_TRACE(name(kind));
    expect_the_plain_grid(g, summit, {engine::Skip::on, engine::Skip::automatic}, {1u, 2u, 3u, 8u});
  }
}

// Larger terrains from every kind of observer: enough rings for the
// clearance to be found again many times while walks are under way, and runs
// of targets long enough for prefixes shared by 64, 16, 4 and single walks.
TEST(SweepSkipping, LargerTerrainsFromEveryKindOfObserverOnEveryThreadCount) {
  std::mt19937 gen(11);
  for (Kind kind : {Kind::fractal, Kind::terraces, Kind::flat}) {
    Grids g(300, 260);
    fill(g, kind, gen);
    const std::vector<Cell> all = observers(g);
    for (const Cell &o : {all[7], all[8], all[6], all[0], all[5]}) {
      SCOPED_TRACE(testing::Message() << name(kind) << " from (" << o.i << "," << o.j << ")");
      expect_the_plain_grid(g, o, {engine::Skip::on}, {1u, 3u, 8u});
    }
  }
}

// Strips narrow across their length, where every block spans the width and
// each line along the strip keeps how far it is marked: both orientations,
// widths from 1 to 40, flat land (every walk reaches its target), terraces
// and rough relief, from the middle, an end and a long edge.
TEST(SweepSkipping, NarrowStripsEqualThePlainSweep) {
  std::mt19937 gen(19);
  const struct {
    int rows, cols;
  } sizes[] = {{1200, 4}, {4, 1200}, {900, 1}, {700, 17}, {40, 900}};
  for (const auto &size : sizes)
    for (Kind kind : {Kind::flat, Kind::terraces, Kind::fractal, Kind::ramp}) {
      Grids g(size.rows, size.cols);
      fill(g, kind, gen);
      for (const Cell &o : {Cell{g.rows / 2, g.cols / 2}, Cell{0, 0}, Cell{g.rows - 1, g.cols / 3}, Cell{g.rows / 3, g.cols - 1}}) {
        SCOPED_TRACE(testing::Message() << name(kind) << " " << size.rows << "x" << size.cols << " from (" << o.i << ","
                                        << o.j << ")");
        expect_the_plain_grid(g, o, {engine::Skip::on}, {1u, 3u, 8u});
      }
    }
}

// Strips on either side of the width up to which walks along them go from
// one cell of a line that may be unmarked to the next (64 lines; from 65 on
// they keep how far groups of cells are marked), and strips 3 cells across
// and 2000 long, whose lines span many words of bits. Single high cells on
// flat land stop the walks behind them after long stretches of marked
// cells, so the search for a stop splits those stretches down to the cells;
// on the ramp every sight line along the strip ties with the cells.
TEST(SweepSkipping, StripsEitherSideOfTheWidthWhereWalksFollowTheLines) {
  std::mt19937 gen(23);
  const struct {
    int rows, cols;
  } sizes[] = {{520, 64}, {64, 520}, {520, 65}, {2000, 3}, {3, 2000}};
  for (const auto &size : sizes)
    for (Kind kind : {Kind::spikes, Kind::flat, Kind::ramp, Kind::terraces}) {
      Grids g(size.rows, size.cols);
      fill(g, kind, gen);
      // The middle, a corner, and cells one past and one before a word of
      // 64 cells along the longer axis.
      const Strip s(g);
      for (const Cell &o : {Cell{g.rows / 2, g.cols / 2}, Cell{g.rows - 1, 0}, s.at(129, 1), s.at(319, s.across - 1)}) {
        SCOPED_TRACE(testing::Message() << name(kind) << " " << size.rows << "x" << size.cols << " from (" << o.i << ","
                                        << o.j << ")");
        expect_the_plain_grid(g, o, {engine::Skip::on}, {1u, 3u, 8u});
      }
    }
}

// Strips 8 to 63 cells across, where the walks toward the targets of one
// side of a ring go as runs, the passes their lines show marked found once
// for a run and again for each quarter of it: flat land (every walk reaches
// its target, and only walks through it mark the observation line), single
// spikes whose shadows leave unmarked cells between the walks of a run,
// terraces and rough relief; from the middle, beside an end and beside a long
// edge, where the runs on one side of the observation line hold every walk.
TEST(SweepSkipping, RunsOfWalksAlongStripsFromEveryKindOfObserver) {
  std::mt19937 gen(29);
  const struct {
    int rows, cols;
  } sizes[] = {{1500, 8}, {8, 1500}, {1100, 24}, {40, 1300}, {900, 63}};
  for (const auto &size : sizes)
    for (Kind kind : {Kind::flat, Kind::spikes, Kind::terraces, Kind::fractal}) {
      Grids g(size.rows, size.cols);
      fill(g, kind, gen);
      const Strip s(g);
      for (const Cell &o : {Cell{g.rows / 2, g.cols / 2}, s.at(3, s.across / 3), s.at(s.length / 3, s.across - 1)}) {
        SCOPED_TRACE(testing::Message() << name(kind) << " " << size.rows << "x" << size.cols << " from (" << o.i << ","
                                        << o.j << ")");
        expect_the_plain_grid(g, o, {engine::Skip::on}, {1u, 3u, 8u});
      }
    }
}

// Strips 4 to 16 cells across, where the walks toward one cell of the width
// from the many rings of a claim go together when no block over their lines
// stands above the lowest of their sight lines, each a cell or so ahead of
// the one from the ring beyond it. The terrains, by the distance `a` along
// the strip from the observer's end of it and the cell `c` across it:
//
//   flat      every walk reaches its target, every group goes together
//   pits      flat but for low cells: nothing stops, the blocks' tops stay flat
//   falling   1000 - 2a, with ridges of +30 every 97 cells: below the observer,
//             above the falling sight lines behind them, which stop there
//   wall      flat but for one high cell near a far end: the groups whose
//             lines and passes hold it walk as before, the others together
//
//     a ->  0 1 2 ...               falling, seen across:   *
//     c 0   . . . . . . . . .                                 \_   ridge
//       1   o . . . . . . # .    (wall)                          \_/\_
//       2   . . . . . . . . .                                         \_
TEST(SweepSkipping, WalksTowardOneCellFromManyRingsGoTogether) {
  std::mt19937 gen(31);
  const struct {
    int rows, cols;
  } sizes[] = {{1600, 4}, {4, 1600}, {1300, 9}, {9, 1300}, {900, 16}};
  enum class Land { flat, pits, falling, wall };
  for (const auto &size : sizes)
    for (Land land : {Land::flat, Land::pits, Land::falling, Land::wall}) {
      Grids g(size.rows, size.cols);
      Strip s(g);
      std::bernoulli_distribution pit(0.02);
      s.fill([&](int a, int c) {
        if (land == Land::pits && pit(gen)) return 480;
        if (land == Land::falling) return 1000 - 2 * a + (a % 97 == 50 ? 30 : 0);
        if (land == Land::wall && a == s.length - 40 && c == s.across / 3) return 501;
        return 500;
      });
      for (const Cell &o : {s.at(s.length / 2, s.across / 2), s.at(2, s.across / 2), s.at(s.length / 3, 0),
                            s.at(s.length - 3, s.across - 1)}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(land) << " " << size.rows << "x" << size.cols << " from ("
                                        << o.i << "," << o.j << ")");
        expect_the_plain_grid(g, o, {engine::Skip::on}, {1u, 3u, 8u});
      }
    }
}

// On a strip on many threads the rings go out in stretches, a unit of 32
// rings of one stretch a claim, and the walks from each stretch's outermost
// ring that surely never stop have their cells marked first, a stretch of
// passes at a time. Land at 500 with pits at 480, seen from 500: every walk
// toward a cell at 500 goes through, and a pit is hidden unless it lies
// next to the observer (its walk falls below the land before it), so a
// cell marked beside a lead walk's cells shows. With one cell at 501 near
// a far end the walks toward that end are not taken first. Thread counts
// whose stretches end inside a unit, that outnumber the rings (stretches
// with no ring) or that cut the strip in two.
//
//     . . . .      4 x 60 (a part), o the observer, p pits:
//     . p . .      a walk toward the top row crosses 500s and pits only,
//     . . . p      so it marks all it crosses; the pits it passes beside
//     . . o .      stay hidden
//     p . . .
TEST(SweepSkipping, StripsOnManyThreadsMarkTheLeadWalksOfTheirStretchesFirst) {
  std::mt19937 gen(27);
  const struct {
    int rows, cols;
  } sizes[] = {{60, 4}, {4, 60}, {45, 3}, {1300, 7}, {7, 1300}, {500, 64}};
  for (const auto &size : sizes)
    for (bool wall : {false, true}) {
      Grids g(size.rows, size.cols);
      Strip s(g);
      std::bernoulli_distribution pit(0.05);
      s.fill([&](int a, int c) { return wall && a == s.length - 4 && c == s.across - 1 ? 501 : pit(gen) ? 480 : 500; });
      for (Cell o : {s.at(s.length / 2, s.across / 2), s.at(1, s.across - 1), s.at(s.length / 3, 0)}) {
        g.itab[o.i][o.j] = 500;
        SCOPED_TRACE(testing::Message() << (wall ? "wall " : "") << size.rows << "x" << size.cols << " from (" << o.i
                                        << "," << o.j << ")");
        expect_the_plain_grid(g, o, {engine::Skip::on}, {2u, 5u, 15u});
      }
    }
}

// The clearance of a block is its distance, in blocks along either axis, to
// the nearest block holding an unmarked cell, at most 255, exactly as a
// search over all blocks finds it; marks made after a refresh leave it a
// lower bound until the next refresh makes it exact again.
TEST(SweepSkipping, ClearanceIsTheDistanceToTheNearestUnmarkedBlock) {
  std::mt19937 gen(5);
  for (const auto &[rows, cols, share] : {std::tuple{37, 53, 0.02}, std::tuple{64, 64, 0.001}, std::tuple{9, 1100, 0.0005},
                                          std::tuple{1100, 6, 0.0}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << cols << " share " << share);
    Grids g(rows, cols);
    std::bernoulli_distribution unmarked(share);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) g.tab[i][j] = unmarked(gen) ? 0 : 1, g.itab[i][j] = 0;
    engine::Pyramid p(g.itab, g.tab, rows, cols);
    engine::Clearance c(rows, cols);
    constexpr int kSide = 1 << engine::Clearance::kShift;  // cells a side of its blocks
    const auto distances = [&] {
      const int br = (rows + kSide - 1) / kSide, bc = (cols + kSide - 1) / kSide;
      std::vector<int> d(static_cast<std::size_t>(br) * bc, 255);
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
          if (g.tab[i][j] == 0)
            for (int a = 0; a < br; ++a)
              for (int b = 0; b < bc; ++b) {
                int &v = d[static_cast<std::size_t>(a) * bc + b];
                v = std::min(v, std::max(std::abs(a - i / kSide), std::abs(b - j / kSide)));
              }
      return d;
    };
    const auto check = [&](const std::vector<int> &d, bool exact) {
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
          const int want = d[static_cast<std::size_t>(i / kSide) * ((cols + kSide - 1) / kSide) + j / kSide];
          if (exact) ASSERT_EQ(c.at(i, j), want) << i << "," << j;
          else ASSERT_LE(c.at(i, j), want) << i << "," << j;
        }
    };
    c.refresh(p);
    check(distances(), true);
    // Half the unmarked cells marked through the pyramid, as walks mark.
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        if (g.tab[i][j] == 0 && (i + j) % 2 == 0) p.mark(g.tab[i][j], i, j);
    check(distances(), false);
    c.refresh(p);
    check(distances(), true);
  }
}

// A stretch of rows or of columns within one block is found marked from its
// blocks' bits just when every one of its cells is, before and after marks
// made through the pyramid: stretches inside one block, across two and across
// several, at every offset within a block, on grids whose edges cut blocks.
TEST(SweepSkipping, StretchesAreMarkedJustWhenEveryCellIs) {
  std::mt19937 gen(8);
  for (const auto &[rows, cols] : {std::pair{37, 53}, std::pair{16, 16}, std::pair{5, 300}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << cols);
    Grids g(rows, cols);
    std::bernoulli_distribution unmarked(0.03);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) g.tab[i][j] = unmarked(gen) ? 0 : 1, g.itab[i][j] = 0;
    engine::Pyramid p(g.itab, g.tab, rows, cols);
    // Bands up to the end of the first one's block.
    const auto band_end = [](int first, int limit) { return std::min(limit - 1, first | 3); };
    // Bands of rows (by_rows) or of columns: lines l0..l1, cells a..b along them.
    const auto check_bands = [&](bool by_rows) {
      const int lines = by_rows ? rows : cols, length = by_rows ? cols : rows;
      const auto marked = [&](int line, int at) { return (by_rows ? g.tab[line][at] : g.tab[at][line]) != 0; };
      for (int l0 = 0; l0 < lines; ++l0)
        for (int l1 = l0; l1 <= band_end(l0, lines); ++l1)
          for (int a = 0; a < length; ++a)
            for (int b = a; b < std::min(length, a + 18); ++b) {
              bool all = true;
              for (int l = l0; l <= l1; ++l)
                for (int c = a; c <= b; ++c) all = all && marked(l, c);
              ASSERT_EQ(by_rows ? p.rows_marked(l0, l1, a, b) : p.columns_marked(l0, l1, a, b), all)
                  << (by_rows ? "rows " : "columns ") << l0 << ".." << l1 << " " << a << ".." << b;
            }
    };
    const auto check = [&] {
      check_bands(true);
      check_bands(false);
    };
    check();
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        if (g.tab[i][j] == 0 && (i * 7 + j) % 3 == 0) p.mark(g.tab[i][j], i, j);
    check();
  }
}

// Every row reported once, in increasing order, whatever the ring order and
// the threads, and also when there is no target at all.
TEST(SweepSkipping, ProgressReportsEveryRowOnceInOrderOnEveryThreadCount) {
  const struct {
    int rows, cols, i, j;
  } cases[] = {{50, 30, 49, 0}, {50, 30, 10, 20}, {7, 300, 3, 150}, {300, 7, 299, 6}, {1, 40, 0, 5}, {40, 1, 7, 0}};
  std::mt19937 gen(3);
  for (const auto &c : cases)
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << ", threads " << threads);
      Grids g(c.rows, c.cols);
      fill(g, Kind::fractal, gen);
      std::vector<int> rows;
      engine::WalkSweep s{g.itab, g.tab, g.rows, g.cols, c.i, c.j, threads};
      engine::walk_sweep(s, [&](int row) { rows.push_back(row); });
      std::vector<int> want(static_cast<std::size_t>(c.rows));
      for (int i = 0; i < c.rows; ++i) want[static_cast<std::size_t>(i)] = i;
      EXPECT_EQ(rows, want);
    }
}

// Rows the sweep reports final hold their final values when reported:
// each report's rows, copied then, equal the grid at the end, which is the
// plain sweep's. Reports only ever widen, and the rows through the
// observation cell's are never among them. The ramps along strips, on
// many threads, show a unit of rings counted done one ring early.
TEST(SweepSkipping, RowsReportedFinalAlreadyHoldTheirFinalValues) {
  const struct {
    int rows, cols, i, j;
    Kind kind;
  } cases[] = {{300, 260, 150, 130, Kind::fractal}, {300, 260, 40, 250, Kind::fractal}, {300, 260, 299, 0, Kind::terraces},
               {260, 300, 130, 20, Kind::spikes},   {600, 9, 300, 4, Kind::fractal},    {9, 600, 4, 300, Kind::fractal},
               {600, 9, 300, 4, Kind::ramp},        {700, 5, 1, 2, Kind::ramp}};
  std::mt19937 gen(11);
  for (const auto &c : cases) {
    Grids g(c.rows, c.cols);
    fill(g, c.kind, gen);
    g.sweep(c.i, c.j, 1, engine::Skip::off);
    const std::vector<unsigned char> want = g.grid();
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " " << name(c.kind) << " from " << c.i << ","
                                      << c.j << ", threads " << threads);
      std::vector<unsigned char> seen(want.size(), 7);  // 7: never reported
      int top = 0, bottom = c.rows, calls = 0;
      bool widening = true;
      const auto copy = [&](int from, int to) {
        for (int r = from; r < to; ++r)
          std::copy(g.tab[r], g.tab[r] + c.cols, seen.begin() + static_cast<std::ptrdiff_t>(r) * c.cols);
      };
      engine::WalkSweep s{g.itab, g.tab, g.rows, g.cols, c.i, c.j, threads};
      s.skip = engine::Skip::on;
      engine::walk_sweep(s, {}, [&](int t, int b) {
        ++calls;
        widening = widening && t >= top && b <= bottom && t <= c.i && b > c.i;
        copy(top, t);
        copy(b, bottom);
        top = std::max(top, t), bottom = std::min(bottom, b);
      });
      ASSERT_EQ(g.grid(), want);
      EXPECT_TRUE(widening);
      EXPECT_GT(calls, 0);
      for (std::size_t k = 0; k < want.size(); ++k) {
        if (seen[k] == 7) continue;
        ASSERT_EQ(seen[k], want[k]) << "row " << k / c.cols << ", column " << k % c.cols;
      }
    }
  }
}

}  // namespace
