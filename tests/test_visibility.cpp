// The sight-line walk and the visibility sweep: the worked grids and walks,
// the index rule at its edges, the 64-bit elevation difference, the threaded
// sweep against the one-thread sweep, and the progress lines.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "engine/viewshed.h"
#include "engine/walk_sweep.h"
#include "engine/walk_vector.h"
#include "nrutil.h"
#include "setup/run_state.h"
#include "support/baseline_sweep.h"

namespace {

using Art = std::vector<std::string>;  // one string per row, cells separated by blanks

// An elevation grid and a visibility grid, filled from ASCII art.
struct Terrain {
  int nb_lig = 0, nb_col = 0;
  int i_start, j_start;
  int **itab = nullptr;
  unsigned char **tab = nullptr;

  Terrain(const Art &elev, int i_start_, int j_start_) : i_start(i_start_), j_start(j_start_) {
    nb_lig = static_cast<int>(elev.size());
    std::istringstream first(elev[0]);
    for (long v; first >> v;) ++nb_col;
    itab = imatrice(nb_col, nb_lig);
    tab = ucmatrice(nb_col, nb_lig);
    for (int i = 0; i < nb_lig; ++i) {
      std::istringstream row(elev[i]);
      for (int j = 0; j < nb_col; ++j) row >> itab[i][j];
    }
  }
  Terrain(int rows, int cols, int i_start_, int j_start_)
      : nb_lig(rows), nb_col(cols), i_start(i_start_), j_start(j_start_) {
    itab = imatrice(cols, rows);
    tab = ucmatrice(cols, rows);
  }
  ~Terrain() {
    frimatrice(itab, nb_lig);
    frucmatrice(tab, nb_lig);
  }
  Terrain(const Terrain &) = delete;
  Terrain &operator=(const Terrain &) = delete;

  // The engine's sweep on this terrain, without console or run state: the
  // skipping sweep or the one that walks every cell.
  std::uint64_t sweep(unsigned threads, bool skip, bool vector = true) const {
    engine::WalkSweep s{itab, tab, nb_lig, nb_col, i_start, j_start, threads};
    s.skip = skip ? engine::Skip::on : engine::Skip::off;
    s.vector = vector;
    return engine::walk_sweep(s);
  }

  void set_marks(const Art &marks) {
    for (int i = 0; i < nb_lig; ++i) {
      std::istringstream row(marks[i]);
      for (int j = 0; j < nb_col; ++j) {
        int v = 0;
        row >> v;
        tab[i][j] = static_cast<unsigned char>(v);
      }
    }
  }
  Art marks() const {
    Art art;
    for (int i = 0; i < nb_lig; ++i) {
      std::string row;
      for (int j = 0; j < nb_col; ++j) {
        if (j > 0) row += ' ';
        row += std::to_string(tab[i][j]);
      }
      art.push_back(row);
    }
    return art;
  }
  std::vector<unsigned char> grid() const {
    std::vector<unsigned char> g;
    for (int i = 0; i < nb_lig; ++i) g.insert(g.end(), tab[i], tab[i] + nb_col);
    return g;
  }
};

// Console output kept in memory.
struct Captured {
  char *buf = nullptr;
  std::size_t len = 0;
  std::FILE *f = open_memstream(&buf, &len);
  Console con{-1, f, stderr};
  ~Captured() {
    std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

struct Cell {
  int i, j;
};

// A sweep from `from`, or, when `walk` is set, one walk from `from` to `to`
// with the given pas over the grid marked as `before`.
struct WorkedCase {
  const char *what;
  Art elev;
  Cell from;
  Art want;
  bool walk = false;
  Cell to{0, 0};
  double pas = 0;
  Art before{};
  Cell last{0, 0};
};

const WorkedCase worked_cases[] = {
    // Sweeps.
    {"single row: no target, no block cell",  //
     {"5 5 5 5 5"},
     {0, 2},
     {"0 0 0 0 0"}},
    {"single column",  //
     {"5", "5", "5", "5", "5"},
     {2, 0},
     {"0", "0", "0", "0", "0"}},
    {"flat 3x3 from the centre: row 0 and column 0 stay out of the block",  //
     {"7 7 7",                                                              //
      "7 7 7",                                                              //
      "7 7 7"},
     {1, 1},
     {"1 0 1",  //
      "0 1 1",  //
      "1 1 1"}},
    {"flat 3x3 from the top left corner",  //
     {"7 7 7", "7 7 7", "7 7 7"},
     {0, 0},
     {"1 0 0",  //
      "0 1 1",  //
      "0 1 1"}},
    {"flat 3x3 from the bottom right corner",  //
     {"7 7 7", "7 7 7", "7 7 7"},
     {2, 2},
     {"1 1 0",  //
      "1 1 1",  //
      "0 1 1"}},
    {"flat 3x5: the walk toward (0,0) passes (1,1), row 0.5 being row 1",  //
     {"4 4 4 4 4", "4 4 4 4 4", "4 4 4 4 4"},
     {1, 2},
     {"1 1 0 1 1",  //
      "0 1 1 1 0",  //
      "1 1 1 1 1"}},
    {"flat 13x2: column 0.49999999999999994 after six steps is column 0",  //
     {"3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3"},
     {0, 0},
     {"1 0",                                          //
      "1 1", "1 1", "1 1", "1 1", "1 1", "1 1",       // rows 1 to 6
      "0 1", "0 1", "0 1", "0 1", "0 1", "0 1"}},     // rows 7 to 12
    {"4x4: the walk to (3,3) stops at its start cell, (2 - pas) + pas < 2",  //
     {"2 1 1 1",                                                             //
      "1 1 1 1",                                                             //
      "1 1 1 1",                                                             //
      "1 1 1 1"},
     {0, 0},
     {"1 1 0 0",  //
      "1 1 1 1",  //
      "0 1 1 1",  //
      "0 1 1 0"}},
    {"5x5: a higher target is not marked by its own walk and hides (4,4)",  //
     {"0 0 0 0 0",                                                          //
      "0 0 0 0 0",                                                          //
      "0 0 0 0 0",                                                          //
      "0 0 0 2 0",                                                          //
      "0 0 0 0 0"},
     {1, 1},
     {"1 0 1 1 1",  //
      "0 1 1 0 0",  // (1,3) and (1,4) lie more than half-way to the edge
      "1 1 1 1 1",  //
      "1 0 1 0 1",  //
      "1 0 1 1 0"}},

    // Single walks.
    {"walk to its own start cell: nothing marked",  //
     {"3 3", "3 3"},
     {1, 1},
     {"0 0",  //
      "0 0"},
     true,
     {1, 1},
     0,
     {},
     {1, 1}},
    {"walk along row 0: equal is not above, 12 stops, 5 beyond is not looked at",  //
     {"10 10 12 5"},
     {0, 0},
     {"1 1 0 0"},
     true,
     {0, 3},
     0,
     {},
     {0, 2}},
    {"walk from (1,2) to (0,0): row 0.5 gives row 1",  //
     {"6 6 6", "6 6 6"},
     {1, 2},
     {"1 0 0",  //
      "0 1 1"},
     true,
     {0, 0},
     0,
     {},
     {0, 0}},
    {"walk from (0,0) to (12,1): column 0.49999999999999994 gives column 0",  //
     {"3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3", "3 3"},
     {0, 0},
     {"1 0", "1 0", "1 0", "1 0", "1 0", "1 0", "1 0",  // rows 0 to 6
      "0 1", "0 1", "0 1", "0 1", "0 1", "0 1"},        // rows 7 to 12
     true,
     {12, 1},
     0,
     {},
     {12, 1}},
    {"walk from elevation 2 with pas -1/sqrt(18): stops in pass 0",  //
     {"2 1 1 1", "1 1 1 1", "1 1 1 1", "1 1 1 1"},
     {0, 0},
     {"0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0"},
     true,
     {3, 3},
     -0.23570226039551587,
     {},
     {0, 0}},
    {"walk over marks: 255 left alone, 1 kept beyond the stop",  //
     {"0 0 0 9 0"},
     {0, 0},
     {"1 255 1 0 1"},
     true,
     {0, 4},
     0,
     {"0 255 1 0 1"},
     {0, 3}},
};

TEST(Visibility, WorkedGridsAndWalks) {
  for (const WorkedCase &c : worked_cases) {
    SCOPED_TRACE(c.what);
    if (c.walk) {
      Terrain t(c.elev, c.from.i, c.from.j);
      if (!c.before.empty()) t.set_marks(c.before);
      const engine::LastCell last = engine::trace_droite(c.from.i, c.from.j, c.to.i, c.to.j, c.pas, t.itab, t.tab);
      EXPECT_EQ(t.marks(), c.want);
      EXPECT_EQ(last.i, c.last.i);
      EXPECT_EQ(last.j, c.last.j);
      continue;
    }
    for (bool skip : {false, true})
      for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << (skip ? ", skipping" : ""));
        Terrain t(c.elev, c.from.i, c.from.j);
        t.set_marks(Art(c.elev.size(), std::string(2 * c.elev[0].size(), '7')));  // no zeros relied on
        t.sweep(threads, skip);
        EXPECT_EQ(t.marks(), c.want);
      }
  }
}

TEST(Visibility, IndexRuleAtItsEdges) {
  const struct {
    double x;
    int cell;
  } cases[] = {
      {-0.5, 0},  {-1e-300, 0}, {0.0, 0},  {0.49999999999999994, 0}, {0.5, 1}, {std::nextafter(1.5, 0.0), 1},
      {1.5, 2},   {std::nextafter(2.5, 0.0), 2}, {2.5, 3}, {std::nextafter(3.0, 0.0), 3}, {3999.5, 4000},
      {std::nextafter(3999.5, 0.0), 3999},
  };
  for (const auto &c : cases) EXPECT_EQ(engine::cell_of(c.x), c.cell) << c.x;
}

// A 32-bit DEM whose target lies 4e9 below the observation cell: the slope is
// steeply down and (1,1) hides the far corner. A 32-bit difference would wrap
// to a small rise and show it.
TEST(Visibility, ElevationDifferenceBeyond32Bits) {
  const char *hi = "2000000000 2000000000 2000000000 2000000000 2000000000";
  Terrain t({hi, hi, hi, "2000000000 2000000000 2000000000 2000000000 -2000000000"}, 0, 0);
  for (bool skip : {false, true}) {
    t.sweep(1, skip);
    EXPECT_EQ(t.tab[3][4], 0);
    EXPECT_EQ(t.tab[3][3], 1);
  }
}

// Seeded terrains of odd sizes, from corners, edges and inside: every thread
// count gives the one-thread grid and work, and so does the step-by-step walk.
TEST(SweepThreads, SameGridOnEveryThreadCount) {
  const struct {
    int rows, cols, i_start, j_start;
  } cases[] = {
      {31, 45, 0, 0},   {31, 45, 30, 44}, {31, 45, 0, 44}, {31, 45, 30, 0}, {31, 45, 0, 17},
      {31, 45, 13, 44}, {31, 45, 15, 22}, {57, 9, 40, 3},  {9, 77, 4, 60},  {1, 7, 0, 3},
      {7, 1, 3, 0},     {3, 3, 1, 1},
  };
  std::mt19937 gen(20240611);
  for (const auto &c : cases) {
    for (int roughness : {0, 3, 40}) {
      SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " from (" << c.i_start << "," << c.j_start
                                      << ") roughness " << roughness);
      Terrain t(c.rows, c.cols, c.i_start, c.j_start);
      // A tilted plane with bumps: long and short walks, up and down.
      std::uniform_int_distribution<int> bump(0, roughness);
      for (int i = 0; i < c.rows; ++i)
        for (int j = 0; j < c.cols; ++j) t.itab[i][j] = 100 + i - j / 2 + bump(gen);

      const std::uint64_t handled = baseline::treatment(c.rows, c.cols, c.i_start, c.j_start, t.itab, t.tab);
      const std::vector<unsigned char> want = t.grid();
      for (bool skip : {false, true})
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
          SCOPED_TRACE(testing::Message() << "threads " << threads << (skip ? ", skipping" : ""));
          // A skipping sweep leaves out walks that change nothing, so only
          // the plain sweep's count is the baseline's.
          const std::uint64_t count = t.sweep(threads, skip);
          if (!skip) {
            EXPECT_EQ(count, handled);
          }
          EXPECT_EQ(t.grid(), want);
        }
    }
  }
}

TEST(SweepThreads, ProgressLinesOfEveryHundredthRow) {
  const struct {
    int rows, idiom;
    std::string want;
  } cases[] = {
      {250, 3, "\n\n\tTreatment \n\n\tline 100         \r    \tline 200         \r    "},
      {250, 1, "\n\n\tTraitement \n\n\tligne 100        \r    \tligne 200        \r    "},
      {250, 2, "\n\n\tTratamiento \n\n\tlinea 100        \r    \tlinea 200        \r    "},
      {100, 3, "\n\n\tTreatment \n\n"},
      {201, 3, "\n\n\tTreatment \n\n\tline 100         \r    \tline 200         \r    "},
  };
  for (const auto &c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << c.rows << " rows, language " << c.idiom << ", threads " << threads);
      Terrain t(c.rows, 3, 1, 1);
      RunState rs;
      rs.idiom = c.idiom;
      rs.nb_lig = t.nb_lig;
      rs.nb_col = t.nb_col;
      rs.i_start = t.i_start;
      rs.j_start = t.j_start;
      rs.itab = t.itab;
      rs.tab = t.tab;
      Captured out;
      treatment(rs, out.con, threads);
      EXPECT_EQ(out.text(), c.want);
    }
  }
}

// The portable walk and the vector walk against the step-by-step reference,
// whichever of them the processor runs: the worked grids, and seeded terrains
// wide enough for the vector walk's windows (16 columns and more) and narrow
// ones below that, with the observer in corners, on edges, inside and next
// to the last columns, where the windows are pushed back inside the row.
TEST(SweepPaths, PortableAndVectorWalksGiveTheReferenceGrid) {
  const struct {
    int rows, cols, i_start, j_start;
  } cases[] = {
      {40, 70, 0, 0},  {40, 70, 39, 69}, {40, 70, 20, 35}, {40, 70, 0, 68}, {40, 70, 25, 1}, {70, 17, 35, 16},
      {17, 70, 8, 60}, {16, 16, 15, 0},  {33, 15, 16, 7},  {5, 200, 2, 100}, {200, 5, 100, 2},
  };
  for (const bool vector : {false, true}) {
    if (vector && !engine::vector_walk_available()) {
      std::printf("this processor has no vector walk: only the portable one is checked\n");
      continue;
    }
    SCOPED_TRACE(vector ? "vector walk" : "portable walk");
    for (const WorkedCase &c : worked_cases) {
      if (c.walk) continue;
      SCOPED_TRACE(c.what);
      Terrain t(c.elev, c.from.i, c.from.j);
      t.sweep(2, false, vector);  // the walk paths are those of the sweep that walks every cell
      EXPECT_EQ(t.marks(), c.want);
    }
    std::mt19937 gen(20261218);
    for (const auto &c : cases)
      for (int roughness : {0, 2, 30}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " from (" << c.i_start << "," << c.j_start
                                        << ") roughness " << roughness);
        Terrain t(c.rows, c.cols, c.i_start, c.j_start);
        std::uniform_int_distribution<int> bump(0, roughness);
        for (int i = 0; i < c.rows; ++i)
          for (int j = 0; j < c.cols; ++j) t.itab[i][j] = roughness == 0 ? 50 : 100 + (i + j) / 3 - j / 2 + bump(gen);
        const std::uint64_t handled = baseline::treatment(c.rows, c.cols, c.i_start, c.j_start, t.itab, t.tab);
        const std::vector<unsigned char> want = t.grid();
        for (unsigned threads : {1u, 3u}) {
          SCOPED_TRACE("threads " + std::to_string(threads));
          EXPECT_EQ(t.sweep(threads, false, vector), handled);
          EXPECT_EQ(t.grid(), want);
        }
      }
  }
}

}  // namespace

namespace {

// The largest grid whose counts fit in 32 bits: one row of 2^31 - 1 cells,
// the observer on the one before last column, so that the observation block
// reaches the last column. No index expression may pass the 32-bit range
// (the sanitizer builds stop on any that does). Both rows are mapped without
// reserving memory; a single row has no target to walk, so only the
// observer's elevation is read.
TEST(Visibility, LargestGridBlockStaysInRange) {
  const int cols = 2147483647, j_start = cols - 1;
  const auto map = [](std::size_t bytes) {
    return mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  };
  const std::size_t n = static_cast<std::size_t>(cols);
  void *elev = map(n * sizeof(int)), *vis = map(n);
  ASSERT_NE(elev, MAP_FAILED);
  ASSERT_NE(vis, MAP_FAILED);
  int *itab[1] = {static_cast<int *>(elev)};
  unsigned char *tab[1] = {static_cast<unsigned char *>(vis)};
  itab[0][j_start] = 7;
  tab[0][0] = tab[0][cols - 1] = 5;  // cleared by the sweep
  EXPECT_EQ(engine::walk_sweep({itab, tab, 1, cols, 0, j_start, 2}), 0u);
  // Row 0 is never in the block: every cell ends at 0.
  EXPECT_EQ(tab[0][0], 0);
  EXPECT_EQ(tab[0][cols - 1], 0);
  munmap(elev, n * sizeof(int));
  munmap(vis, n);
}

}  // namespace

namespace {

// 16-bit cells are read where they lie, widened by the walks as they read
// them: the grid must be the plain transcription's on the cells widened to
// 32 bits, a nodata cell as the lowest integer. Cases: signed cells around
// zero (a zero extension turns -1 into 65535), unsigned cells either side of
// 32767 (a sign extension turns 40000 negative), a nodata value on about one
// cell in nine, crossed and aimed at, which reads as the lowest integer only
// where it is a cell's value (a nodata of 2.5 or -70000 matches no cell); on
// a square, a strip 4 across (the path along its lines) and one 90 across,
// every way of skipping, the portable walk and the vector one, on 1 and 3
// threads.
TEST(SweepCells, SixteenBitCellsReadInPlaceGiveTheWidenedGrid) {
  const struct Case {
    const char *what;
    bool is_signed;
    int base, relief;    // elevations base + up to relief, in 16 bits
    double nodata;       // NaN: none
    int nodata_every;    // one cell in this many holds nodata's value, 0: none
  } cases[] = {
      {"int16 around zero", true, -300, 600, NAN, 0},
      {"int16 nodata -32768", true, -300, 600, -32768, 9},
      {"int16 nodata 7 among the cells", true, -300, 600, 7, 9},
      {"int16 nodata 2.5 matches none", true, -300, 600, 2.5, 0},
      {"uint16 either side of 32767", false, 32000, 1500, NAN, 0},
      {"uint16 nodata 65535", false, 32000, 1500, 65535, 9},
      {"uint16 nodata -70000 matches none", false, 32000, 1500, -70000, 0},
  };
  const struct Shape {
    int rows, cols, r0, c0;
  } shapes[] = {{61, 83, 30, 41}, {61, 83, 0, 82}, {4, 700, 1, 350}, {600, 4, 599, 2}, {90, 900, 45, 10}};
  for (const Case &c : cases)
    for (const Shape &g : shapes) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << g.rows << "x" << g.cols << " from (" << g.r0 << "," << g.c0
                                      << ")");
      std::mt19937 gen(20261219);
      std::uniform_int_distribution<int> bump(0, c.relief / 10);
      const std::size_t n = static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
      std::vector<std::int16_t> i16(n);
      std::vector<std::uint16_t> u16(n);
      std::vector<int> wide(n);
      for (int r = 0; r < g.rows; ++r)
        for (int k = 0; k < g.cols; ++k) {
          const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.cols) + static_cast<std::size_t>(k);
          int z = c.base + static_cast<int>(0.45 * c.relief * (1 + std::sin(0.21 * r) * std::cos(0.13 * k))) + bump(gen);
          const bool hole = c.nodata_every > 0 && at % static_cast<std::size_t>(c.nodata_every) == 4 &&
                            !(r == g.r0 && k == g.c0);
          if (hole) z = static_cast<int>(c.nodata);
          if (r == g.r0 && k == g.c0 && z == c.nodata) ++z;  // the observer stands on an elevation
          i16[at] = static_cast<std::int16_t>(z);
          u16[at] = static_cast<std::uint16_t>(z);
          wide[at] = z == c.nodata ? INT_MIN : z;
        }
      std::vector<unsigned char> want(n);
      std::vector<int *> irows;
      std::vector<unsigned char *> trows;
      for (int r = 0; r < g.rows; ++r) {
        irows.push_back(wide.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.cols));
        trows.push_back(want.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.cols));
      }
      baseline::treatment(g.rows, g.cols, g.r0, g.c0, irows.data(), trows.data());
      harnolt::TerrainView v;
      v.cells = c.is_signed ? static_cast<const void *>(i16.data()) : static_cast<const void *>(u16.data());
      v.type = c.is_signed ? harnolt::CellType::int16 : harnolt::CellType::uint16;
      v.rows = g.rows;
      v.cols = g.cols;
      v.has_nodata = !std::isnan(c.nodata);
      v.nodata = c.nodata;
      const harnolt::Terrain terrain(v);
      using Skip = harnolt::Options::WalkSkip;
      using Path = harnolt::Options::WalkPath;
      const std::pair<Skip, Path> ways[] = {
          {Skip::off, Path::portable}, {Skip::off, Path::vector}, {Skip::on, Path::automatic}, {Skip::automatic, Path::automatic}};
      for (const auto &[skip, path] : ways)
        for (unsigned threads : {1u, 3u}) {
          SCOPED_TRACE(testing::Message() << "skip " << static_cast<int>(skip) << ", path " << static_cast<int>(path)
                                          << ", threads " << threads);
          harnolt::Options o;
          o.method = harnolt::Method::walk;
          o.walk_skip = skip;
          o.walk_path = path;
          o.threads = threads;
          std::vector<unsigned char> got(n, 9);
          ASSERT_EQ(harnolt::viewshed(terrain, {g.r0, g.c0}, o, {got.data()}), harnolt::Status::ok);
          EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
