// One view's result on any number of threads: the built program on a DEM
// large enough that every part shared among threads is (the reading, the
// line of sight's block maxima and slope bounds, the sweep, the bands
// written as rows become final, the tiles compressed on every core) gives
// the cells of its one-thread run. (The walk's bands from the bottom may be
// written before or after those from the top, so its file's tiles may lie
// in another order; the line of sight's lie in order of rows.)
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "support/gdal_raster.h"

namespace {

// Seeded rough relief in whole metres: ridges, a few deep pits and a
// sprinkle of nodata, so that verdicts change often along every row.
Raster rough_dem(int rows, int cols, unsigned seed) {
  Raster r;
  r.rows = rows;
  r.cols = cols;
  r.type = GDT_Int16;
  r.gt = {500000, 25, 0, 4200000, 0, -25};
  r.wkt = epsg_wkt(32633);
  r.has_nodata = true;
  r.nodata = -9999;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> noise(-6, 6);
  std::uniform_int_distribution<int> rare(0, 4000);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double z = 400 + 120 * std::sin(i * 0.011) * std::cos(j * 0.017) + 40 * std::sin(i * 0.09 + j * 0.05) + noise(gen);
      const int pick = rare(gen);
      if (pick == 0) z = -9999;
      else if (pick == 1) z -= 150;
      r.cells.push_back(std::round(z));
    }
  return r;
}

// What a reader of the result sees: its cells, their type, georeferencing
// and nodata value.
bool same_result(const Raster &a, const Raster &b) {
  return a.rows == b.rows && a.cols == b.cols && a.type == b.type && a.gt == b.gt && a.wkt == b.wkt &&
         a.has_nodata == b.has_nodata && a.nodata == b.nodata && a.cells == b.cells;
}

}  // namespace

// The line of sight (verdicts, a range, the ground mode's floats) and the
// walk from the centre, an edge and a corner of a DEM of 1040 x 1100 cells
// (slope bounds made on many threads from 1024 x 1024 cells on): the result
// of 2, 3 and 8 threads is the one-thread result; the line of sight's file
// is the one-thread file, byte for byte.
TEST(ViewOnAnyThreadCount, GivesTheOneThreadResult) {
  TempRoot root;
  write_tif(root.path("dem.tif"), rough_dem(1040, 1100, 7));
  const struct {
    std::string cell;
    std::vector<std::string> how;
  } cases[] = {
      {"520,550", {"--observer-height", "2"}},
      {"0,731", {"--observer-height", "10", "--max-distance", "9000"}},
      {"1039,1099", {"--method", "walk"}},
      {"300,0", {"--observer-height", "5", "--mode", "ground"}},
  };
  for (const auto &c : cases) {
    std::string one;
    Raster one_cells;
    // Under a sanitizer, whose runs take ten times as long, 1 and 3.
    const std::vector<std::string> counts =
        sanitized() ? std::vector<std::string>{"1", "3"} : std::vector<std::string>{"1", "2", "3", "8"};
    for (const std::string &threads : counts) {
      std::vector<std::string> args = {"view", "-q", "--overwrite", "--threads", threads, "--cell", c.cell};
      args.insert(args.end(), c.how.begin(), c.how.end());
      args.insert(args.end(), {"dem.tif", "out.tif"});
      const RunResult r = run_harnolt_args(root.dir(), args);
      ASSERT_EQ(r.status, 0) << c.cell << ", " << threads << " threads: " << r.err;
      const std::string got = root.read("out.tif");
      const Raster cells = read_raster(root.path("out.tif"));
      const bool walk = c.how.front() == "--method";
      if (one.empty()) {
        one = got;
        one_cells = cells;
        ASSERT_FALSE(one.empty());
      } else {
        EXPECT_TRUE(same_result(cells, one_cells)) << "from " << c.cell << " (" << c.how.front() << "), " << threads << " threads";
        if (!walk) {
          EXPECT_TRUE(got == one) << "the file from " << c.cell << ", " << threads << " threads";
        }
      }
    }
  }
}
