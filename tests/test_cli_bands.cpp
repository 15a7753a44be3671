// The result written by bands of rows while the engine runs: the engine's
// reports of final rows (Options::final_rows) checked in-process against
// its whole result, then the built program's results, written as those
// reports come, against the engine's, and a write that fails midway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gdal.h>

#include "engine/viewshed.h"
#include "harness.h"
#include "support/gdal_raster.h"

namespace {

// Rolling relief with noise, seeded, on a slope that rises away from row 0:
// walks that stop early and walks that go far, and the walk's skipping sweep.
std::vector<std::int32_t> slope_relief(int rows, int cols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(0, 6);
  std::vector<std::int32_t> z;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      z.push_back(500 + i / 2 + static_cast<int>(25 * std::sin(i * 0.05 + seed) * std::cos(j * 0.08)) + noise(rng));
  return z;
}

struct Seen {
  std::vector<unsigned char> cells;
  int reports = 0;       // calls of final_rows
  int wrong_rows = 0;    // rows reported final that did not hold their final values then
  bool monotone = true;  // top never fell, bottom never rose
  harnolt::Status status = harnolt::Status::ok;
};

// The test grids as the engine's view, cells of 25 m: 32-bit integers, or
// floats as the command line hands a DEM to the line of sight for its values;
// or, in degrees, cells of 1/1200 of a degree near 45 degrees north, measured
// on the ellipsoid.
template <class T>
harnolt::TerrainView view_of(const std::vector<T> &z, int rows, int cols, bool degrees = false) {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, float>);
  harnolt::TerrainView view;
  view.cells = z.data();
  view.type = std::is_same_v<T, float> ? harnolt::CellType::float32 : harnolt::CellType::int32;
  view.rows = rows;
  view.cols = cols;
  view.pixel_width = view.pixel_height = 25;
  if (degrees) {
    view.geographic.on = true;
    view.geographic.lon0 = 6, view.geographic.lat0 = 45;
    view.geographic.dlon = 1.0 / 1200, view.geographic.dlat = -1.0 / 1200;
  }
  return view;
}

// The viewshed with final_rows watched: at every report, the rows it calls
// final are compared with `whole` (the same run's result without reports).
Seen watched(const std::vector<std::int32_t> &z, int rows, int cols, harnolt::Method method, bool degrees,
             std::int64_t orow, std::int64_t ocol, unsigned threads, const std::vector<unsigned char> *whole) {
  const harnolt::Terrain terrain(view_of(z, rows, cols, degrees));
  harnolt::Options opt;
  opt.method = method;
  opt.threads = threads;
  opt.walk_skip = harnolt::Options::WalkSkip::on;  // the sweep that reports
  Seen s;
  s.cells.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 7);
  std::int64_t last_top = 0, last_bottom = rows;
  if (whole != nullptr)
    opt.final_rows = [&](std::int64_t top, std::int64_t bottom) {
      ++s.reports;
      s.monotone = s.monotone && top >= last_top && bottom <= last_bottom && top <= bottom + 1;
      last_top = top, last_bottom = bottom;
      for (std::int64_t r = 0; r < rows; ++r) {
        if (r >= top && r < bottom) continue;
        const std::size_t at = static_cast<std::size_t>(r * cols);
        if (!std::equal(s.cells.begin() + static_cast<std::ptrdiff_t>(at),
                        s.cells.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(cols)),
                        whole->begin() + static_cast<std::ptrdiff_t>(at)))
          ++s.wrong_rows;
      }
    };
  const harnolt::Observer eye{orow, ocol, 2, 0};
  s.status = harnolt::viewshed(terrain, eye, opt, harnolt::ResultView{s.cells.data()});
  return s;
}

// Rows reported final hold their final values when reported, for both
// methods, from the middle, a corner and an edge, on one thread and on
// several (a wrong report would have the command line write cells the
// engine still changes); the line of sight on a DEM in degrees too. Every
// run reports along the way.
TEST(FinalRows, RowsReportedFinalHoldTheirFinalValues) {
  const int rows = 260, cols = 90;
  const std::vector<std::int32_t> z = slope_relief(rows, cols, 3);
  struct Case {
    harnolt::Method method;
    bool degrees;
    std::int64_t row, col;
  };
  const harnolt::Method walk = harnolt::Method::walk, los = harnolt::Method::line_of_sight;
  const Case cases[] = {{walk, false, 130, 45}, {walk, false, 0, 0},   {walk, false, 259, 60},
                        {los, false, 130, 45},  {los, false, 0, 0},    {los, false, 259, 60},
                        {los, true, 130, 45},   {los, true, 259, 60}};
  for (const Case &c : cases)
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.method == walk ? "walk" : "los") + (c.degrees ? " in degrees" : "") + " from " +
                   std::to_string(c.row) + "," + std::to_string(c.col) + " on " + std::to_string(threads));
      const Seen whole = watched(z, rows, cols, c.method, c.degrees, c.row, c.col, threads, nullptr);
      ASSERT_EQ(whole.status, harnolt::Status::ok);
      const Seen s = watched(z, rows, cols, c.method, c.degrees, c.row, c.col, threads, &whole.cells);
      ASSERT_EQ(s.status, harnolt::Status::ok);
      EXPECT_GT(s.reports, 0);
      EXPECT_EQ(s.wrong_rows, 0);
      EXPECT_TRUE(s.monotone);
      EXPECT_EQ(s.cells, whole.cells);
    }
}

// The line of sight reports no final rows where its verdicts reach the
// caller's cells only at the end: a result with a stride of its own.
TEST(FinalRows, NoneWhenTheVerdictsAreCopiedAtTheEnd) {
  const int rows = 40, cols = 30;
  const std::vector<std::int32_t> z = slope_relief(rows, cols, 5);
  harnolt::TerrainView view;
  view.cells = z.data();
  view.type = harnolt::CellType::int32;
  view.rows = rows;
  view.cols = cols;
  const harnolt::Terrain terrain(view);
  harnolt::Options opt;
  int reports = 0;
  opt.final_rows = [&](std::int64_t, std::int64_t) { ++reports; };
  std::vector<unsigned char> cells(static_cast<std::size_t>(rows) * (cols + 5));
  harnolt::ResultView out;
  out.cells = cells.data();
  out.row_stride = cols + 5;
  ASSERT_EQ(harnolt::viewshed(terrain, harnolt::Observer{20, 15, 2, 0}, opt, out), harnolt::Status::ok);
  EXPECT_EQ(reports, 0);
}

// The float modes of the line of sight, by their names on the command line.
struct ValueMode {
  const char *name;
  harnolt::Mode mode;
};
const ValueMode kValueModes[] = {
    {"ground", harnolt::Mode::ground}, {"dem", harnolt::Mode::dem}, {"angle", harnolt::Mode::angle}};

// Whether rows [r0, r1) of a and b hold the same bits (NaN where a cell has
// no value is the same NaN in both).
bool same_rows(const std::vector<float> &a, const std::vector<float> &b, std::size_t cols, std::int64_t r0,
               std::int64_t r1) {
  const std::size_t from = static_cast<std::size_t>(r0) * cols, n = static_cast<std::size_t>(r1 - r0) * cols;
  return std::memcmp(a.data() + from, b.data() + from, n * sizeof(float)) == 0;
}

// The line of sight's values (ground, dem, angle) with final rows watched,
// from the middle and an edge, on a DEM in metres and one in degrees, on
// one thread and on several: rows are
// reported final along the way, from the top, and hold at each report the
// values of a run without reports. With no report the command line would
// hold the whole float grid until the end; a report too early would have it
// write values still to come.
TEST(FinalRows, ValuesReportedFinalHoldTheirFinalValues) {
  const int rows = 260, cols = 90;
  const std::vector<std::int32_t> zi = slope_relief(rows, cols, 3);
  const std::vector<float> z(zi.begin(), zi.end());
  struct At {
    std::int64_t row, col;
  };
  for (const bool degrees : {false, true})
    for (const ValueMode &m : kValueModes)
      for (const At at : {At{130, 45}, At{259, 60}})
        for (unsigned threads : {1u, 4u}) {
          const harnolt::Terrain terrain(view_of(z, rows, cols, degrees));
          SCOPED_TRACE(std::string(m.name) + (degrees ? " in degrees" : "") + " from " + std::to_string(at.row) + "," +
                       std::to_string(at.col) + " on " + std::to_string(threads));
          harnolt::Options opt;
          opt.mode = m.mode;
          opt.threads = threads;
          const harnolt::Observer eye{at.row, at.col, 2, 0};
          std::vector<float> whole(static_cast<std::size_t>(rows) * cols, 7.f), cells = whole;
          harnolt::FloatResultView into;
          into.cells = whole.data();
          ASSERT_EQ(harnolt::viewshed(terrain, eye, opt, into), harnolt::Status::ok);
          int reports = 0, wrong = 0;
          bool monotone = true;
          std::int64_t last_top = 0;
          opt.final_rows = [&](std::int64_t top, std::int64_t bottom) {
            ++reports;
            monotone = monotone && top >= last_top && bottom == rows;
            last_top = top;
            if (!same_rows(cells, whole, static_cast<std::size_t>(cols), 0, top)) ++wrong;
          };
          into.cells = cells.data();
          ASSERT_EQ(harnolt::viewshed(terrain, eye, opt, into), harnolt::Status::ok);
          EXPECT_GT(reports, 0);
          EXPECT_EQ(wrong, 0);
          EXPECT_TRUE(monotone);
          EXPECT_EQ(last_top, rows);
          EXPECT_TRUE(same_rows(cells, whole, static_cast<std::size_t>(cols), 0, rows));
        }
}

// A 16-bit GeoTIFF of the cells, georeferenced in metres.
void write_dem(const fs::path &p, int rows, int cols, const std::vector<std::int32_t> &z) {
  gdal_once();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, rows, 1, GDT_UInt16, nullptr);
  ASSERT_NE(ds, nullptr);
  double gt[6] = {500000, 25, 0, 4200000, 0, -25};
  GDALSetGeoTransform(ds, gt);
  std::vector<std::uint16_t> cells(z.begin(), z.end());
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, cols, rows, cells.data(), cols, rows, GDT_UInt16, 0,
                         0),
            CE_None);
  GDALClose(ds);
}

// The engine's verdicts on the cells as the command line's values: visible
// 255, the rest 0.
std::string expected(const std::vector<std::int32_t> &z, int rows, int cols, harnolt::Method method, std::int64_t r,
                     std::int64_t c) {
  const harnolt::Terrain terrain(view_of(z, rows, cols));
  harnolt::Options opt;
  opt.method = method;
  std::vector<unsigned char> v(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  EXPECT_EQ(harnolt::viewshed(terrain, harnolt::Observer{r, c, 2, 0}, opt, harnolt::ResultView{v.data()}),
            harnolt::Status::ok);
  std::string s;
  for (unsigned char x : v) s += static_cast<char>(x == 1 ? 255 : 0);
  return s;
}

std::string cells_of(const Raster &r) {
  std::string s;
  for (double v : r.cells) s += static_cast<char>(static_cast<unsigned char>(v));
  return s;
}

// Results of many bands (GeoTIFF tiles of 16 rows, written 64 rows at a
// time; the raw pair 256 rows at a time), written as the engine makes rows
// final from the top, the bottom or both, are the engine's whole result,
// cell for cell, with nothing else left in the folder.
TEST(Bands, ResultWrittenAsRowsBecomeFinalIsTheEnginesWhole) {
  const int rows = 700, cols = 70;
  const std::vector<std::int32_t> z = slope_relief(rows, cols, 9);
  TempRoot root;
  write_dem(root.path("dem.tif"), rows, cols, z);
  struct Case {
    const char *method;
    std::int64_t row, col;
  };
  for (const Case &c : {Case{"walk", 350, 35}, Case{"walk", 0, 69}, Case{"walk", 699, 3}, Case{"los", 350, 35},
                        Case{"los", 699, 0}})
    for (const char *threads : {"1", "5"}) {
      SCOPED_TRACE(std::string(c.method) + " from " + std::to_string(c.row) + "," + std::to_string(c.col) + " on " +
                   threads);
      const harnolt::Method m = std::string(c.method) == "walk" ? harnolt::Method::walk : harnolt::Method::line_of_sight;
      const std::string want = expected(z, rows, cols, m, c.row, c.col);
      const std::string cell = std::to_string(c.row) + "," + std::to_string(c.col);
      std::vector<std::string> args = {"view", "-q", "--overwrite", "--method", c.method, "--cell", cell, "--threads",
                                       threads};
      if (m == harnolt::Method::line_of_sight) args.insert(args.end(), {"--observer-height", "2"});
      std::vector<std::string> tif = args, raw = args;
      tif.insert(tif.end(), {"--co", "BLOCKXSIZE=16", "--co", "BLOCKYSIZE=16", "dem.tif", "out.tif"});
      raw.insert(raw.end(), {"--of", "raw", "dem.tif", "out.raw"});
      RunResult r = run_harnolt_args(root.dir(), tif);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(cells_of(read_raster(root.path("out.tif"))), want);
      r = run_harnolt_args(root.dir(), raw);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(root.read("out.raw"), want);
      EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "out.raw", "out.tif", "out.txt"}));
    }
}

// A run whose write to out.tif failed partway: status 1, one line naming
// out.tif, the earlier "earlier result" as it was, no temporary left.
void expect_earlier_tif_kept(const TempRoot &root, const RunResult &r) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("out.tif"), std::string::npos) << r.err;
  EXPECT_EQ(root.read("out.tif"), "earlier result");
  EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "out.tif"}));
}

// A write that fails once some bands are out (a file-size limit between the
// first band and the whole result): one line, status 1, and the earlier
// result as it was, with no temporary left.
TEST(Bands, AWriteFailingMidwayLeavesTheEarlierResult) {
  const int rows = 1100, cols = 400;  // 440,000 bytes of raw result, bands of 102,400
  const std::vector<std::int32_t> z = slope_relief(rows, cols, 11);
  for (const char *method : {"walk", "los"}) {
    SCOPED_TRACE(method);
    TempRoot root;
    write_dem(root.path("dem.tif"), rows, cols, z);
    root.write("out.raw", "earlier result");
    root.write("out.txt", "earlier descriptor");
    // 256,000 bytes: two bands and a half. The program replaces the shell.
    RunSetup how;
    how.shell = "ulimit -f 500; exec \"$0\" view -q --overwrite --method " + std::string(method) +
                " --cell 550,200 --of raw dem.tif out.raw";
    const RunResult r = run_harnolt(root.dir(), "", how);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cannot write out.raw"), std::string::npos) << r.err;
    EXPECT_EQ(root.read("out.raw"), "earlier result");
    EXPECT_EQ(root.read("out.txt"), "earlier descriptor");
    EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "out.raw", "out.txt"}));
  }
}

// A GeoTIFF result larger than GDAL's block cache (4 MB while a result is
// written, 12 bands of 256 rows here): its blocks go to the compression as
// newer ones push them out, without a flush a band, and the file holds the
// engine's cells. A file-size limit at a quarter of the result's size, which the
// writing crosses while blocks are pushed out: one line, status 1, the
// earlier result as it was, no temporary left.
TEST(Bands, GeoTiffLargerThanTheBlockCacheIsWholeOrNotThere) {
  // Ground that rises ever more steeply away from row 0, with noise: seen
  // from row 0, cells visible and hidden are mixed everywhere, so that the
  // compressed result is not a few kilobytes.
  const int rows = 3000, cols = 2000;
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> noise(0, 30);
  std::vector<std::int32_t> z;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) z.push_back(i * i / 200 + noise(rng));
  TempRoot root;
  write_dem(root.path("dem.tif"), rows, cols, z);
  for (const char *method : {"walk", "los"}) {
    SCOPED_TRACE(method);
    const harnolt::Method m = std::string(method) == "walk" ? harnolt::Method::walk : harnolt::Method::line_of_sight;
    std::vector<std::string> args = {"view", "-q", "--overwrite", "--method", method, "--cell", "0,1000",
                                     "--threads", "5"};
    if (m == harnolt::Method::line_of_sight) args.insert(args.end(), {"--observer-height", "2"});
    args.insert(args.end(), {"dem.tif", "out.tif"});
    const RunResult whole = run_harnolt_args(root.dir(), args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(cells_of(read_raster(root.path("out.tif"))), expected(z, rows, cols, m, 0, 1000));
    const auto size = fs::file_size(root.path("out.tif"));
    ASSERT_GT(size, 4096u);
    root.write("out.tif", "earlier result");
    RunSetup how;
    how.shell = "ulimit -f " + std::to_string(size / 4 / 512) + "; exec \"$0\" view -q --overwrite --method " +
                method + " --cell 0,1000 --threads 5" +
                (m == harnolt::Method::line_of_sight ? " --observer-height 2" : "") + " dem.tif out.tif";
    const RunResult r = run_harnolt(root.dir(), "", how);
    expect_earlier_tif_kept(root, r);
  }
}

// The engine's values of a float mode on the cells as floats, as the
// command line writes them: the nodata value -9999 where a cell has none.
std::vector<float> expected_values(const std::vector<std::int32_t> &zi, int rows, int cols, harnolt::Mode mode,
                                   std::int64_t r, std::int64_t c) {
  const std::vector<float> z(zi.begin(), zi.end());
  const harnolt::Terrain terrain(view_of(z, rows, cols));
  harnolt::Options opt;
  opt.mode = mode;
  std::vector<float> v(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  harnolt::FloatResultView into;
  into.cells = v.data();
  EXPECT_EQ(harnolt::viewshed(terrain, harnolt::Observer{r, c, 2, 0}, opt, into), harnolt::Status::ok);
  for (float &x : v)
    if (std::isnan(x)) x = -9999;
  return v;
}

std::vector<float> floats_of(const Raster &r) { return std::vector<float>(r.cells.begin(), r.cells.end()); }

// Float32 results of many bands (tiles of 16 rows, written 64 rows at a
// time as the line of sight makes rows final from the top), in every float
// mode, from the middle and the bottom edge, on one thread and on several:
// the engine's whole grid, bit for bit, and nothing else left in the folder.
TEST(Bands, FloatResultWrittenAsRowsBecomeFinalIsTheEnginesWhole) {
  const int rows = 700, cols = 70;
  const std::vector<std::int32_t> z = slope_relief(rows, cols, 9);
  TempRoot root;
  write_dem(root.path("dem.tif"), rows, cols, z);
  struct At {
    std::int64_t row, col;
  };
  for (const ValueMode &m : kValueModes)
    for (const At at : {At{350, 35}, At{699, 0}})
      for (const char *threads : {"1", "5"}) {
        const std::string cell = std::to_string(at.row) + "," + std::to_string(at.col);
        SCOPED_TRACE(std::string(m.name) + " from " + cell + " on " + threads);
        const RunResult r = run_harnolt_args(
            root.dir(), {"view", "-q", "--overwrite", "--method", "los", "--mode", m.name, "--cell", cell,
                         "--observer-height", "2", "--threads", threads, "--co", "BLOCKXSIZE=16", "--co",
                         "BLOCKYSIZE=16", "dem.tif", "out.tif"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Raster out = read_raster(root.path("out.tif"));
        EXPECT_EQ(out.type, GDT_Float32);
        const std::vector<float> got = floats_of(out), want = expected_values(z, rows, cols, m.mode, at.row, at.col);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "out.tif"}));
      }
}

// A Float32 write that fails once some bands are out (a file-size limit at
// a quarter of the uncompressed result), in every float mode: one line,
// status 1, the earlier result as it was, no temporary left.
TEST(Bands, AFloatWriteFailingMidwayLeavesTheEarlierResult) {
  const int rows = 1100, cols = 400;  // 1,760,000 bytes of cells, bands of 64 rows
  const std::vector<std::int32_t> z = slope_relief(rows, cols, 11);
  for (const ValueMode &m : kValueModes) {
    SCOPED_TRACE(m.name);
    TempRoot root;
    write_dem(root.path("dem.tif"), rows, cols, z);
    root.write("out.tif", "earlier result");
    RunSetup how;
    how.shell = "ulimit -f 860; exec \"$0\" view -q --overwrite --method los --mode " + std::string(m.name) +
                " --cell 550,200 --co COMPRESS=NONE dem.tif out.tif";
    const RunResult r = run_harnolt(root.dir(), "", how);
    expect_earlier_tif_kept(root, r);
  }
}

}  // namespace
