// The command line as scripts and GIS users meet it: the built program with
// real files, rasters made and read back through GDAL, results compared with
// the dialogue's on the same DEM and with the engine's verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "engine/los.h"
#include "harness.h"
#include "support/gdal_raster.h"

namespace {

const std::string kUsage = "usage: harnolt view [OPTIONS] INPUT OUTPUT   (harnolt view --help for the options)\n";

struct Georef {
  std::vector<double> gt;  // six values, or none
  int epsg = 0;            // 0: no CRS
};

using Band = Raster;

// A one-band GeoTIFF made through GDAL's API.
void write_tif(const fs::path &p, int rows, int cols, GDALDataType type, const std::vector<double> &cells,
               const Georef &g = {}, const double *nodata = nullptr, const std::vector<std::string> &options = {}) {
  gdal_once();
  char **co = nullptr;
  for (const std::string &kv : options) co = CSLAddString(co, kv.c_str());
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, rows, 1, type, co);
  CSLDestroy(co);
  ASSERT_NE(ds, nullptr);
  if (!g.gt.empty()) GDALSetGeoTransform(ds, const_cast<double *>(g.gt.data()));
  if (g.epsg != 0) GDALSetProjection(ds, epsg_wkt(g.epsg).c_str());
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  if (nodata != nullptr) GDALSetRasterNoDataValue(b, *nodata);
  ASSERT_EQ(GDALRasterIO(b, GF_Write, 0, 0, cols, rows, const_cast<double *>(cells.data()), cols, rows, GDT_Float64, 0,
                         0),
            CE_None);
  GDALClose(ds);
}

// A result of harnolt view: one byte a cell.
Band read_band(const fs::path &p) {
  Raster r = read_raster(p);
  EXPECT_EQ(r.type, GDT_Byte) << p;
  return r;
}

std::string bytes_of(const std::vector<double> &cells) {
  std::string s;
  for (double v : cells) s += static_cast<char>(static_cast<unsigned char>(v));
  return s;
}

bool same_crs(const std::string &a, const std::string &b) {
  OGRSpatialReferenceH x = OSRNewSpatialReference(a.c_str()), y = OSRNewSpatialReference(b.c_str());
  const bool same = x != nullptr && y != nullptr && OSRIsSame(x, y);
  OSRDestroySpatialReference(x);
  OSRDestroySpatialReference(y);
  return same;
}

RunResult view(const TempRoot &root, std::vector<std::string> args) {
  args.insert(args.begin(), "view");
  return run_harnolt_args(root.dir(), args);
}

// Rolling relief with noise, seeded: walks that stop early and walks that go
// far, from any observer.
std::vector<int> relief(int rows, int cols, std::uint32_t seed, int base, int span) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(0, span / 4);
  std::vector<int> v;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      v.push_back(base + static_cast<int>(span * 0.4 * std::sin(i * 0.7 + seed) * std::cos(j * 0.45)) + noise(rng));
  return v;
}

std::vector<double> as_doubles(const std::vector<int> &v) { return {v.begin(), v.end()}; }

// The dialogue's result for the DEM images/s/NAME (answers in English).
struct DialogueResult {
  std::string raster, descriptor;
};

DialogueResult dialogue(const TempRoot &root, const std::string &name, int itype, int row, int col, int bg) {
  const RunResult r = run_harnolt(root.dir(), "3\ns\n" + name + "\n" + std::to_string(itype) + "\n0\n" +
                                                  std::to_string(row) + "\n" + std::to_string(col) + "\n" +
                                                  std::to_string(bg) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  return {root.read("images/s/" + name + "_harnolt.raw"), root.read("images/s/" + name + "_harnolt.txt")};
}

// A fixture of small inputs: a georeferenced 16-bit GeoTIFF of 5 rows and 7
// columns, a 1-band raw DEM without georeferencing.
class Inputs : public testing::Test {
 protected:
  void SetUp() override {
    write_tif(root.path("dem.tif"), 5, 7, GDT_UInt16, as_doubles(relief(5, 7, 1, 500, 100)),
              {{1000, 10, 0, 2000, 0, -10}, 32631});
    root.write("flat_m2.raw", cells16(std::vector<unsigned>(35, 40)));
    root.write("flat_m2.txt", "5\n7\n2\n40\n40\n10\n");
    root.write("short_m2.raw", std::string(69, '\0'));
    root.write("short_m2.txt", "5\n7\n2\n0\n0\n10\n");
  }
  TempRoot root;
};

// ---------------------------------------------------------------------------
// The command line, option by option.

TEST_F(Inputs, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;  // after "view"; out.tif is the output unless the case names one
    int status;
    std::string err;  // the whole of standard error ("" for a quiet good run)
  };
  const auto usage = [](const std::string &why) { return "harnolt: " + why + "\n" + kUsage; };
  const auto fails = [](const std::string &why) { return "harnolt: " + why + "\n"; };
  const std::vector<Case> cases = {
      // Good values.
      {{"-q", "--cell", "2,3", "dem.tif", "out.tif"}, 0, ""},
      {{"-q", "--cell=0,6", "dem.tif", "out.tif"}, 0, ""},
      {{"--quiet", "--pos", "1035,1975", "dem.tif", "out.tif"}, 0, ""},
      {{"-q", "--cell", "4,0", "--method", "walk", "--visible-value", "1", "--invisible-value", "255", "dem.tif",
        "out.tif"},
       0, ""},
      {{"-q", "--cell", "1,1", "--nodata-value", "9", "-b", "1", "--band", "1", "--threads", "3", "dem.tif", "out.tif"},
       0, ""},
      {{"-q", "--cell", "1,1", "--of", "GTiff", "--co", "COMPRESS=LZW", "--co", "TILED=NO", "dem.tif", "out.tif"}, 0,
       ""},
      {{"-q", "--cell", "1,1", "--of", "raw", "flat_m2.raw", "out.raw"}, 0, ""},
      {{"-q", "--cell", "1,1", "--of", "ENVI", "dem.tif", "out.img"}, 0, ""},
      {{"-q", "--cell", "2,2", "--method", "los", "--observer-height", "1.5", "--target-height", "0.5",
        "--curvature-coefficient", "0", "--max-distance", "25", "--out-of-range-value", "7", "dem.tif", "out.tif"},
       0, ""},
      {{"-q", "--cell", "2,2", "--method=los", "flat_m2.raw", "out.tif"}, 0, ""},
      {{"-q", "--cell", "2,2", "--", "dem.tif", "out.tif"}, 0, ""},
      {{"-q", "--cell", "1,1", "--co", "FOO=BAR", "dem.tif", "out.tif"}, 0,
       "harnolt: warning: driver GTiff does not support creation option FOO\n"},
      // Unknown options and commands.
      {{"--cell", "1,1", "--frobnicate", "dem.tif", "out.tif"}, 2, usage("unknown option '--frobnicate'")},
      {{"-x", "--cell", "1,1", "dem.tif", "out.tif"}, 2, usage("unknown option '-x'")},
      // Missing values.
      {{"dem.tif", "out.tif", "--cell"}, 2, usage("--cell needs a value")},
      {{"--cell", "1,1", "dem.tif", "out.tif", "--threads"}, 2, usage("--threads needs a value")},
      // Malformed values.
      {{"--cell", "1", "dem.tif", "out.tif"}, 2, usage("--cell needs ROW,COL, two whole numbers, not '1'")},
      {{"--cell", "1,x", "dem.tif", "out.tif"}, 2, usage("--cell needs ROW,COL, two whole numbers, not '1,x'")},
      {{"--cell", "1,2,3", "dem.tif", "out.tif"}, 2, usage("--cell needs ROW,COL, two whole numbers, not '1,2,3'")},
      {{"--cell", "1.5,2", "dem.tif", "out.tif"}, 2, usage("--cell needs ROW,COL, two whole numbers, not '1.5,2'")},
      {{"--pos", "1000,north", "dem.tif", "out.tif"}, 2, usage("--pos needs X,Y, two numbers, not '1000,north'")},
      {{"--cell", "1,1", "--method", "fast", "dem.tif", "out.tif"}, 2, usage("--method needs walk or los, not 'fast'")},
      {{"--cell", "1,1", "--visible-value", "256", "dem.tif", "out.tif"}, 2,
       usage("--visible-value needs a whole number from 0 to 255, not '256'")},
      {{"--cell", "1,1", "--invisible-value", "-1", "dem.tif", "out.tif"}, 2,
       usage("--invisible-value needs a whole number from 0 to 255, not '-1'")},
      {{"--cell", "1,1", "--nodata-value", "none", "dem.tif", "out.tif"}, 2,
       usage("--nodata-value needs a whole number from 0 to 255, not 'none'")},
      {{"--cell", "1,1", "-b", "0", "dem.tif", "out.tif"}, 2, usage("-b needs a band number from 1, not '0'")},
      {{"--cell", "1,1", "--band", "one", "dem.tif", "out.tif"}, 2, usage("--band needs a band number from 1, not 'one'")},
      {{"--cell", "1,1", "--threads", "0", "dem.tif", "out.tif"}, 2,
       usage("--threads needs a whole number from 1 to 65536, not '0'")},
      {{"--cell", "1,1", "--co", "DEFLATE", "dem.tif", "out.tif"}, 2, usage("--co needs NAME=VALUE, not 'DEFLATE'")},
      {{"--cell", "1,1", "--of", "NoSuchFormat", "dem.tif", "out.tif"}, 2,
       usage("--of: no raster format 'NoSuchFormat' (gdalinfo --formats lists them; or raw)")},
      {{"--cell", "1,1", "--of", "raw", "dem.tif", "out.tif"}, 2,
       usage("--of raw needs an OUTPUT name that ends in .raw, not 'out.tif'")},
      {{"--cell", "1,1", "--method", "los", "--observer-height", "tall", "dem.tif", "out.tif"}, 2,
       usage("--observer-height needs a number, not 'tall'")},
      {{"--cell", "1,1", "--method", "los", "--curvature-coefficient", "nan", "dem.tif", "out.tif"}, 2,
       usage("--curvature-coefficient needs a number, not 'nan'")},
      {{"--cell", "1,1", "--method", "los", "--max-distance", "0", "dem.tif", "out.tif"}, 2,
       usage("--max-distance needs a distance above 0, not '0'")},
      {{"--cell", "1,1", "--method", "los", "--out-of-range-value", "300", "dem.tif", "out.tif"}, 2,
       usage("--out-of-range-value needs a whole number from 0 to 255, not '300'")},
      {{"--cell", "1,1", "--method", "walk", "--target-height", "2", "dem.tif", "out.tif"}, 2,
       usage("--target-height applies to --method los only")},
      // The observer: exactly one of --cell and --pos.
      {{"--cell", "1,1", "--pos", "1035,1975", "dem.tif", "out.tif"}, 2,
       usage("give the observer by --cell or by --pos, not both")},
      {{"dem.tif", "out.tif"}, 2, usage("the observer is missing: give --cell ROW,COL or --pos X,Y")},
      // The files.
      {{"--cell", "1,1", "dem.tif"}, 2, usage("OUTPUT is missing")},
      {{"--cell", "1,1"}, 2, usage("INPUT and OUTPUT are missing")},
      {{"--cell", "1,1", "dem.tif", "out.tif", "more.tif"}, 2, usage("one INPUT and one OUTPUT, not 'more.tif' as well")},
      // Runs that fail.
      {{"--cell", "5,0", "dem.tif", "out.tif"}, 1,
       fails("the observation cell 5,0 lies outside the grid (rows 0 to 4, columns 0 to 6)")},
      {{"--cell", "0,-1", "dem.tif", "out.tif"}, 1,
       fails("the observation cell 0,-1 lies outside the grid (rows 0 to 4, columns 0 to 6)")},
      {{"--pos", "1070,1975", "dem.tif", "out.tif"}, 1, fails("the point 1070,1975 lies outside dem.tif, whose extent is x 1000 to 1070, y 1950 to 2000")},
      {{"--pos", "5,5", "flat_m2.raw", "out.tif"}, 1,
       fails("--pos needs a georeferenced INPUT; flat_m2.raw has no geotransform (use --cell ROW,COL)")},
      {{"--cell", "1,1", "-b", "2", "dem.tif", "out.tif"}, 1, fails("dem.tif has 1 band; there is no band 2")},
      {{"--cell", "1,1", "missing.tif", "out.tif"}, 1, fails("cannot open missing.tif: no such file")},
      {{"--cell", "1,1", "missing_m4.raw", "out.tif"}, 1,
       fails("cannot open missing_m4.raw: no such file (nor find its descriptor missing_m4.txt)")},
      {{"--cell", "1,1", "short_m2.raw", "out.tif"}, 1,
       fails("short_m2.raw is too short: 70 bytes expected, 69 found")},
      {{"--cell", "1,1", "--of", "raw", "dem.tif", "nofolder/out.raw"}, 1,
       fails("cannot create nofolder/out.raw: No such file or directory")},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    for (const char *f : {"out.tif", "out.raw", "out.txt", "out.img", "out.img.hdr"}) fs::remove(root.path(f));
    const RunResult r = view(root, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> left = root.files();
    std::erase_if(left, [](const std::string &f) {
      return f == "dem.tif" || f.rfind("flat_m2.", 0) == 0 || f.rfind("short_m2.", 0) == 0;
    });
    if (c.status != 0) {
      EXPECT_EQ(left, std::vector<std::string>{});  // nothing made, no temporary left
    } else {
      EXPECT_EQ(left.size(), c.args.back() == "out.tif" ? 1u : 2u);  // the result (and its descriptor or header)
      for (const std::string &f : left) EXPECT_EQ(f.find(".part-"), std::string::npos) << f;
    }
  }
}

TEST(CommandLine, HelpVersionAndUnknownCommand) {
  TempRoot root;
  const RunResult help = run_harnolt_args(root.dir(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: harnolt view [OPTIONS] INPUT OUTPUT\n", 0), 0u);
  for (const char *topic : {"\n    walk  the dialogue's computation.", "\n    los   a line of sight between cell centres.",
                            "--curvature-coefficient C", "Exit status: 0 done; 1 the run failed"})
    EXPECT_NE(help.out.find(topic), std::string::npos) << topic;
  EXPECT_EQ(run_harnolt_args(root.dir(), {"view", "--help"}).out, help.out);
  EXPECT_EQ(run_harnolt_args(root.dir(), {"view", "--cell", "x", "--help"}).status, 2);  // read in order

  const RunResult version = run_harnolt_args(root.dir(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("harnolt ", 0), 0u);
  EXPECT_EQ(version.out.back(), '\n');

  const RunResult wrong = run_harnolt_args(root.dir(), {"vieuw", "a.tif", "b.tif"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "harnolt: unknown command 'vieuw'\n" + kUsage);
  EXPECT_EQ(root.files(), std::vector<std::string>{});
}

// The command line is a module beside the program: a program copied without
// it says so once and fails on a command, and its dialogue runs as ever.
TEST(CommandLine, WithoutItsModuleOneMessageAndTheDialogueStillRuns) {
  TempRoot root;
  const std::string with = harnolt_bin();
  fs::create_directories(root.path("alone"));
  fs::copy_file(with, root.path("alone/harnolt"));
  const RunResult dialogue_with = run_harnolt(root.dir(), "");
  const char *was = std::getenv("HARNOLT_BIN");
  const std::string before = was != nullptr ? was : "";
  setenv("HARNOLT_BIN", root.path("alone/harnolt").c_str(), 1);
  const RunResult command = run_harnolt_args(root.dir(), {"view", "--cell", "0,0", "in.tif", "out.tif"});
  const RunResult dialogue_alone = run_harnolt(root.dir(), "");
  if (was == nullptr) unsetenv("HARNOLT_BIN");
  else setenv("HARNOLT_BIN", before.c_str(), 1);
  EXPECT_EQ(command.status, 1);
  EXPECT_EQ(command.out, "");
  EXPECT_EQ(command.err.rfind("harnolt: cannot load the command line: ", 0), 0u) << command.err;
  EXPECT_NE(command.err.find("libharnolt_cli.so"), std::string::npos) << command.err;
  EXPECT_EQ(std::count(command.err.begin(), command.err.end(), '\n'), 1);
  EXPECT_FALSE(dialogue_with.out.empty());
  EXPECT_EQ(dialogue_alone.out, dialogue_with.out);
  EXPECT_EQ(dialogue_alone.status, dialogue_with.status);
}

TEST_F(Inputs, ProgressAndSummaryLines) {
  // 35 cells of a flat raw DEM seen from row 2, column 3: the walk leaves out
  // six cells of the observer's row and column that no sight line crosses.
  const RunResult r = view(root, {"--method", "walk", "--cell", "2,3", "flat_m2.raw", "out.tif"});
  EXPECT_EQ(r.status, 0);
  const std::string bar = "0...10...20...30...40...50...60...70...80...90...100 - done.\n";
  ASSERT_EQ(r.err.rfind(bar, 0), 0u) << r.err;
  const std::string summary = r.err.substr(bar.size());
  EXPECT_EQ(summary.rfind("29 visible cells of 35 (82.86 %) from cell 2,3 (elevation 40, eye 40), ", 0), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 3), " s\n");
}

TEST_F(Inputs, GeoTiffIsCompressedAndTiledUnlessCreationOptionsSayOtherwise) {
  struct Case {
    std::vector<std::string> co;
    std::string compression;
    int block_cols;
  };
  for (const Case &c : {Case{{}, "DEFLATE", 256}, Case{{"--co", "COMPRESS=LZW", "--co", "TILED=NO"}, "LZW", 7}}) {
    std::vector<std::string> args = {"-q", "--overwrite", "--cell", "1,1", "dem.tif", "out.tif"};
    args.insert(args.begin(), c.co.begin(), c.co.end());
    ASSERT_EQ(view(root, args).status, 0);
    GDALDatasetH ds = GDALOpen(root.path("out.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    const char *compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    EXPECT_EQ(std::string(compression != nullptr ? compression : ""), c.compression);
    int bx = 0, by = 0;
    GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bx, &by);
    EXPECT_EQ(bx, c.block_cols);
    GDALClose(ds);
  }
}

// ---------------------------------------------------------------------------
// The walk equals the dialogue.

TEST(WalkEqualsDialogue, RawPairAndGeoTiffBand) {
  struct Dem {
    int rows, cols, itype;  // itype 0: 16-bit, 1: 32-bit
  };
  for (const Dem d : {Dem{9, 13, 0}, Dem{17, 6, 1}, Dem{1, 11, 0}, Dem{23, 31, 1}}) {
    const int rows = d.rows, cols = d.cols;
    const std::vector<int> z = d.itype == 0 ? relief(rows, cols, 7 + rows, 900, 400)
                                            : relief(rows, cols, 3 + cols, -200, 5000);  // below 0 and far above
    const std::vector<std::pair<int, int>> observers = {
        {0, 0}, {rows - 1, cols - 1}, {0, cols / 2}, {rows / 2, 0}, {rows / 2, cols / 2}};
    for (const auto &[row, col] : observers) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " from " + std::to_string(row) + "," +
                   std::to_string(col));
      TempRoot root;
      const std::string dem = d.itype == 0 ? "images/s/dem_m2" : "images/s/dem_m4";
      root.write(dem + ".raw", d.itype == 0 ? cells16({z.begin(), z.end()}) : cells32(z));
      root.write(dem + ".txt", std::to_string(rows) + "\n" + std::to_string(cols) + "\n" +
                                   std::to_string(d.itype == 0 ? 2 : 4) + "\n0\n0\n25\n");
      const std::string cell = std::to_string(row) + "," + std::to_string(col);
      for (int bg : {0, 1}) {
        const DialogueResult want = dialogue(root, "dem", d.itype, row, col, bg);
        const RunResult r = view(root, {"-q", "--overwrite", "--method", "walk", "--cell", cell, "--visible-value", "1",
                                        "--invisible-value", bg == 0 ? "0" : "255", "--of", "raw", dem + ".raw",
                                        "out.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(root.read("out.raw"), want.raster);
        EXPECT_EQ(root.read("out.txt"), want.descriptor);
      }
      // The same cells in a GeoTIFF made from the DEM.
      write_tif(root.path("dem.tif"), rows, cols, d.itype == 0 ? GDT_UInt16 : GDT_Int32, as_doubles(z));
      const DialogueResult want = dialogue(root, "dem", d.itype, row, col, 0);
      const RunResult r = view(root, {"-q", "--method", "walk", "--cell", cell, "--visible-value", "1", "dem.tif", "out.tif"});
      ASSERT_EQ(want.raster.size(), static_cast<std::size_t>(rows) * cols);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bytes_of(read_band(root.path("out.tif")).cells), want.raster);
    }
  }
}

// A result tall enough for the dialogue to write rows while its sweep goes
// on (a plain with a few raised cells, where walks are long and the sweep
// skips, finishing the outer rows first): the same bytes as the command
// line's, which writes every row at the end, with either background.
TEST(WalkEqualsDialogue, RowsWrittenWhileTheSweepGoesOn) {
  const int rows = 1300, cols = 40;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 499);
  std::vector<unsigned> z;
  for (int k = 0; k < rows * cols; ++k) z.push_back(pick(rng) == 0 ? 103 : 100);
  TempRoot root;
  root.write("images/s/dem_m2.raw", cells16(z));
  root.write("images/s/dem_m2.txt", "1300\n40\n2\n0\n0\n25\n");
  for (const auto &[row, col] : {std::pair{650, 20}, std::pair{400, 3}, std::pair{1000, 39}})
    for (int bg : {0, 1}) {
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(col) + ", background " + std::to_string(bg));
      const DialogueResult want = dialogue(root, "dem", 0, row, col, bg);
      const RunResult r = view(root, {"-q", "--overwrite", "--method", "walk", "--cell",
                                      std::to_string(row) + "," + std::to_string(col), "--visible-value", "1",
                                      "--invisible-value", bg == 0 ? "0" : "255", "--of", "raw",
                                      "images/s/dem_m2.raw", "out.raw"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(want.raster.size(), static_cast<std::size_t>(rows) * cols);
      EXPECT_EQ(root.read("out.raw"), want.raster);
    }
}

TEST(WalkEqualsDialogue, FloatingPointCellsRoundedWithAWarning) {
  TempRoot root;
  const int rows = 11, cols = 8;
  const std::vector<int> z = relief(rows, cols, 5, 300, 200);
  std::vector<double> zf;
  for (std::size_t k = 0; k < z.size(); ++k) zf.push_back(z[k] + (k % 2 ? 0.4 : -0.45));  // nearest: z
  write_tif(root.path("dem.tif"), rows, cols, GDT_Float32, zf);
  root.write("images/s/dem_m4.raw", cells32(z));
  root.write("images/s/dem_m4.txt", "11\n8\n4\n0\n0\n25\n");
  const DialogueResult want = dialogue(root, "dem", 1, 4, 5, 0);
  const RunResult r = view(root, {"-q", "--method", "walk", "--cell", "4,5", "--visible-value", "1", "dem.tif", "out.tif"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "harnolt: warning: dem.tif has floating-point cells; the walk rounds them to the nearest integer\n");
  EXPECT_EQ(bytes_of(read_band(root.path("out.tif")).cells), want.raster);
}

// ---------------------------------------------------------------------------
// Georeferencing.

TEST(Georeferencing, PosPicksTheCellHoldingThePointAndTheOutputKeepsTheGeoreference) {
  TempRoot root;
  const int rows = 9, cols = 12;
  const Georef g{{300000, 30, 0, 5000000, 0, -30}, 32631};
  write_tif(root.path("dem.tif"), rows, cols, GDT_Int16, as_doubles(relief(rows, cols, 11, 100, 300)), g);
  struct Case {
    double x, y;
    int row, col;
  };
  for (const Case c : {Case{300000 + 7.5 * 30, 5000000 - 4.5 * 30, 4, 7},   // the centre of a cell
                       Case{300000 + 7 * 30 + 0.01, 5000000 - 4 * 30 - 0.01, 4, 7},  // just inside its top left
                       Case{300000 + 8 * 30 - 0.01, 5000000 - 5 * 30 + 0.01, 4, 7},  // just inside its bottom right
                       Case{300000 + 0.01, 5000000 - 0.01, 0, 0}, Case{300000 + 12 * 30 - 0.01, 5000000 - 9 * 30 + 0.01, 8, 11}}) {
    char pos[64];
    std::snprintf(pos, sizeof pos, "%.3f,%.3f", c.x, c.y);
    SCOPED_TRACE(pos);
    const RunResult r = view(root, {"-q", "--overwrite", "--pos", pos, "--of", "raw", "dem.tif", "out.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trailer = "\n\n\tObservation point coordinates : \n\t\tline   : " + std::to_string(c.row) +
                                " \n\t\tcolumn : " + std::to_string(c.col) + " \n\n\tBackground value = 0 \n";
    EXPECT_EQ(root.read("out.txt"), "9\n12\n1\n0\n255\n30\n" + trailer);
    const std::string by_pos = root.read("out.raw");
    ASSERT_EQ(view(root, {"-q", "--overwrite", "--cell", std::to_string(c.row) + "," + std::to_string(c.col), "--of",
                          "raw", "dem.tif", "out.raw"})
                  .status,
              0);
    EXPECT_EQ(root.read("out.raw"), by_pos);
  }

  for (const char *method : {"walk", "los"}) {
    ASSERT_EQ(view(root, {"-q", "--overwrite", "--method", method, "--cell", "3,3", "dem.tif", "out.tif"}).status, 0);
    const Band out = read_band(root.path("out.tif"));
    EXPECT_EQ(out.rows, rows);
    EXPECT_EQ(out.cols, cols);
    EXPECT_EQ(out.gt, g.gt);
    EXPECT_TRUE(same_crs(out.wkt, epsg_wkt(32631))) << out.wkt;
    EXPECT_FALSE(out.has_nodata);
  }
  // Nothing beside the result: no side file under its name or a temporary one.
  EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "out.raw", "out.tif", "out.txt"}));

  // A rotated geotransform: no --pos.
  write_tif(root.path("rot.tif"), rows, cols, GDT_Int16, as_doubles(relief(rows, cols, 11, 100, 300)),
            {{300000, 30, 5, 5000000, 5, -30}, 32631});
  const RunResult r = view(root, {"--pos", "300100,4999900", "rot.tif", "rot_out.tif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "harnolt: --pos needs a north-up INPUT; the geotransform of rot.tif is rotated (use --cell ROW,COL)\n");
}

// ---------------------------------------------------------------------------
// Nodata.

TEST(Nodata, NeverStopsASightLineAndComesOutAsTheNodataValue) {
  // A wall of nodata cells, the lowest elevation for the walk, so the
  // dialogue on the same DEM with the wall at the lowest 32-bit value gives
  // every other cell; the wall itself comes out as --nodata-value, or as the
  // invisible value without one.
  //
  //   observer at row 2, column 1; column 4 is nodata but for row 0:
  //   . . . . 900 . . .
  //   . . . . ND  . . .
  //   . o . . ND  . . .
  //   . . . . ND  . . .
  TempRoot root;
  const int rows = 7, cols = 9;
  std::vector<int> z = relief(rows, cols, 2, 400, 60);
  std::vector<double> zin = as_doubles(z);
  const double nd = -9999;
  for (int i = 1; i < rows; ++i) {
    z[static_cast<std::size_t>(i * cols + 4)] = INT32_MIN;
    zin[static_cast<std::size_t>(i * cols + 4)] = nd;
  }
  z[4] = 900;
  zin[4] = 900;
  write_tif(root.path("dem.tif"), rows, cols, GDT_Int16, zin, {{0, 1, 0, 0, 0, -1}, 0}, &nd);
  root.write("images/s/w_m4.raw", cells32(z));
  root.write("images/s/w_m4.txt", "7\n9\n4\n0\n0\n1\n");
  std::string want = dialogue(root, "w", 1, 2, 1, 0).raster;
  std::string want_no_value = want;
  for (int i = 1; i < rows; ++i) {
    want[static_cast<std::size_t>(i * cols + 4)] = 7;
    want_no_value[static_cast<std::size_t>(i * cols + 4)] = 0;
  }
  ASSERT_NE(want.find('\1', 5), std::string::npos);

  RunResult r = view(root, {"-q", "--method", "walk", "--cell", "2,1", "--visible-value", "1", "--nodata-value", "7", "dem.tif", "a.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  Band out = read_band(root.path("a.tif"));
  EXPECT_EQ(bytes_of(out.cells), want);
  EXPECT_TRUE(out.has_nodata);
  EXPECT_EQ(out.nodata, 7);

  r = view(root, {"-q", "--method", "walk", "--cell", "2,1", "--visible-value", "1", "dem.tif", "b.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  out = read_band(root.path("b.tif"));
  EXPECT_EQ(bytes_of(out.cells), want_no_value);
  EXPECT_FALSE(out.has_nodata);

  // The line of sight: nodata targets take the nodata value too.
  r = view(root, {"-q", "--method", "los", "--cell", "2,1", "--nodata-value", "7", "dem.tif", "c.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  out = read_band(root.path("c.tif"));
  for (int i = 0; i < rows; ++i) EXPECT_EQ(out.cells[static_cast<std::size_t>(i * cols + 4)], i == 0 ? 255 : 7);

  // An observer on a nodata cell has no eye height.
  r = view(root, {"--cell", "3,4", "dem.tif", "d.tif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "harnolt: the observation cell 3,4 is a nodata cell: it has no elevation to see from\n");
  EXPECT_FALSE(root.exists("d.tif"));
}

// A 16-bit DEM goes to the engine as it is stored, with its nodata value:
// the results must be those of the same cells and nodata value in doubles,
// which are converted on the way. A nodata value the type cannot hold (out
// of its range, or a fraction) marks no cell, though a cell holds what it
// would wrap or be cut to; one it can hold marks the cells that hold it.
//
//   a relief of 11 x 14 cells, the observer at 5,6; row 8 holds from
//   column 3 on the planted value P (a wall, or nodata where P is nodata):
//   . . . . . . . . . . . . . .
//   . . . . . . o . . . . . . .
//   . . . P P P P P P P P P P P
TEST(Nodata, SixteenBitCellsAsStoredGiveTheResultOfTheirConvertedCopy) {
  struct Case {
    GDALDataType type;
    double nodata, planted;  // planted: the value row 8 holds
    bool marks;              // whether the planted cells are nodata
  };
  const Case cases[] = {
      {GDT_UInt16, 0, 0, true},
      {GDT_UInt16, -9999, 55537, false},  // -9999 wrapped to 16 unsigned bits
      {GDT_UInt16, 1200.5, 1200, false},  // a fraction cut to its whole part
      {GDT_Int16, -32768, -32768, true},
      {GDT_Int16, 40000, -25536, false},  // 40000 wrapped to 16 signed bits
  };
  const int rows = 11, cols = 14;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(GDALGetDataTypeName(c.type)) + " nodata " + std::to_string(c.nodata));
    TempRoot root;
    std::vector<double> z = as_doubles(relief(rows, cols, 9, 1000, 300));
    for (int j = 3; j < cols; ++j) z[static_cast<std::size_t>(8 * cols + j)] = c.planted;
    const Georef g{{300000, 30, 0, 5000000, 0, -30}, 32633};
    write_tif(root.path("dem16.tif"), rows, cols, c.type, z, g, &c.nodata);
    write_tif(root.path("dem64.tif"), rows, cols, GDT_Float64, z, g, &c.nodata);
    for (const char *method : {"walk", "los"}) {
      SCOPED_TRACE(method);
      std::vector<Band> out;
      for (const char *dem : {"dem16.tif", "dem64.tif"}) {
        std::vector<std::string> args = {"-q", "--overwrite", "--method", method, "--cell", "5,6", "--visible-value",
                                         "1", "--nodata-value", "7", dem, "out.tif"};
        if (std::string(method) == "los") args.insert(args.begin(), {"--observer-height", "2"});
        const RunResult r = view(root, args);
        ASSERT_EQ(r.status, 0) << dem << ": " << r.err;
        out.push_back(read_band(root.path("out.tif")));
      }
      EXPECT_EQ(bytes_of(out[0].cells), bytes_of(out[1].cells));
      EXPECT_EQ(out[0].cells[8 * cols + 5] == 7, c.marks);
    }
  }
}

// ---------------------------------------------------------------------------
// Existing results and interrupted runs.

TEST_F(Inputs, ExistingOutputRefusedWithoutOverwriteReplacedWithIt) {
  for (const std::string fmt : {"GTiff", "raw"}) {
    SCOPED_TRACE(fmt);
    const std::string out = fmt == "raw" ? "out.raw" : "out.tif";
    for (const std::string &there : fmt == "raw" ? std::vector<std::string>{"out.raw", "out.txt"}
                                                : std::vector<std::string>{"out.tif"}) {
      root.write(there, "earlier result");
      RunResult r = view(root, {"-q", "--cell", "1,1", "--of", fmt, "flat_m2.raw", out});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "harnolt: " + there + " exists; --overwrite replaces it\n");
      EXPECT_EQ(root.read(there), "earlier result");

      r = view(root, {"-q", "--overwrite", "--cell", "1,1", "--of", fmt, "flat_m2.raw", out});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(root.read(there), "earlier result");
      for (const std::string &f : root.files()) EXPECT_EQ(f.find(".part-"), std::string::npos) << f;
      for (const char *f : {"out.raw", "out.txt", "out.tif"}) fs::remove(root.path(f));
    }
  }
}

TEST(Interrupted, NothingUnderOutputNoTemporaryLeft) {
  // The DEM comes through a pipe that never delivers: the run waits with its
  // result under way, and a signal then ends it. An earlier result stays.
  for (const std::string fmt : {"GTiff", "raw"}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(fmt + " " + std::to_string(sig));
      TempRoot root;
      const std::string out = fmt == "raw" ? "out.raw" : "out.tif";
      root.write(out, "earlier result");
      ASSERT_EQ(mkfifo(root.path("dem_m2.raw").c_str(), 0644), 0);
      root.write("dem_m2.txt", "300\n400\n2\n0\n0\n25\n");
      // Held open for reading and writing, so that the program's open does not
      // wait for a writer and its reads wait for data.
      const int fifo = open(root.path("dem_m2.raw").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const pid_t pid = start_harnolt(root.dir(), in, root.path("o"), root.path("e"),
                                      {"view", "-q", "--overwrite", "--cell", "1,1", "--of", fmt, "dem_m2.raw", out});
      close(in);
      std::size_t parts = 0;
      const std::size_t want = fmt == "raw" ? 2 : 1;
      for (int tries = 0; tries < 1000 && parts != want; ++tries) {
        usleep(10000);
        parts = 0;
        for (const std::string &f : root.files()) parts += f.find(".part-") != std::string::npos;
      }
      EXPECT_EQ(parts, want);
      kill(pid, sig);
      int ws = 0;
      waitpid(pid, &ws, 0);
      close(fifo);
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig);
      EXPECT_EQ(root.files(), (std::vector<std::string>{"dem_m2.raw", "dem_m2.txt", "e", "o", out}));
      EXPECT_EQ(root.read(out), "earlier result");
    }
  }
}

// ---------------------------------------------------------------------------
// The line-of-sight method.

TEST(LineOfSight, GeoTiffResultIsTheEnginesVerdictsMappedToValues) {
  TempRoot root;
  const int rows = 19, cols = 26;
  const std::vector<int> z = relief(rows, cols, 4, 700, 300);
  const Georef g{{600000, 20, 0, 4000000, 0, -30}, 32633};  // rectangular cells
  std::vector<double> zin = as_doubles(z);
  const double nd = 0;
  zin[static_cast<std::size_t>(5 * cols + 7)] = nd;
  write_tif(root.path("dem.tif"), rows, cols, GDT_UInt16, zin, g, &nd);
  const RunResult r = view(root, {"-q", "--method", "los", "--cell", "9,12", "--observer-height", "2",
                                  "--target-height", "1", "--max-distance", "300", "--visible-value", "200",
                                  "--invisible-value", "100", "--out-of-range-value", "50", "--nodata-value", "9",
                                  "--threads", "3", "dem.tif", "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<float> elev(zin.begin(), zin.end());
  elev[static_cast<std::size_t>(5 * cols + 7)] = NAN;
  engine::LosOptions lo;
  lo.observer_height = 2;
  lo.target_height = 1;
  lo.max_distance = 300;
  lo.pixel_width = 20;
  lo.pixel_height = 30;
  std::vector<unsigned char> verdicts(elev.size());
  engine::los_viewshed(elev.data(), rows, cols, 9, 12, lo, verdicts.data());
  const unsigned char value[] = {100, 200, 50, 9};
  std::string want;
  for (unsigned char v : verdicts) want += static_cast<char>(value[v]);
  for (unsigned char v : {engine::kInvisible, engine::kVisible, engine::kOutOfRange, engine::kNoData})
    EXPECT_NE(std::find(verdicts.begin(), verdicts.end(), v), verdicts.end()) << int(v);

  const Band out = read_band(root.path("out.tif"));
  EXPECT_EQ(bytes_of(out.cells), want);
  EXPECT_EQ(out.gt, g.gt);
  EXPECT_TRUE(same_crs(out.wkt, epsg_wkt(32633))) << out.wkt;
  EXPECT_TRUE(out.has_nodata);
  EXPECT_EQ(out.nodata, 9);
}

// A GeoTIFF of many small tiles is read on several threads, one band of
// tile rows each: the result must be the engine's on exactly the cells
// written, for cells read straight as floats and for ones staged as doubles
// (with nodata), and the same for one thread.
TEST(LineOfSight, ReadOnSeveralThreadsGivesTheCellsWritten) {
  const int rows = 150, cols = 45;  // tiles of 16 rows: 3 bands of 64 rows
  struct Case {
    GDALDataType type;
    double offset;  // added to every cell: a fraction for the staged type
  };
  for (const Case &c : {Case{GDT_UInt16, 0}, Case{GDT_Float64, 0.375}}) {
    SCOPED_TRACE(GDALGetDataTypeName(c.type));
    TempRoot root;
    const std::vector<int> z = relief(rows, cols, 6, 400, 250);
    std::vector<double> zin = as_doubles(z);
    for (double &v : zin) v += c.offset;
    const double nd = zin[static_cast<std::size_t>(100 * cols + 30)];
    write_tif(root.path("dem.tif"), rows, cols, c.type, zin, {{0, 25, 0, 0, 0, -25}, 32633}, &nd,
              {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
    std::vector<float> elev(zin.size());
    for (std::size_t k = 0; k < zin.size(); ++k) elev[k] = zin[k] == nd ? NAN : static_cast<float>(zin[k]);
    engine::LosOptions lo;
    lo.observer_height = 2;
    lo.pixel_width = lo.pixel_height = 25;
    std::vector<unsigned char> verdicts(elev.size());
    engine::los_viewshed(elev.data(), rows, cols, 70, 20, lo, verdicts.data());
    const unsigned char value[] = {0, 1, 0, 7};
    std::string want;
    for (unsigned char v : verdicts) want += static_cast<char>(value[v]);
    ASSERT_NE(want.find('\7'), std::string::npos);
    for (const char *threads : {"1", "5"}) {
      SCOPED_TRACE(threads);
      const RunResult r = view(root, {"-q", "--method", "los", "--cell", "70,20", "--observer-height", "2",
                                      "--visible-value", "1", "--invisible-value", "0", "--nodata-value", "7",
                                      "--threads", threads, "--overwrite", "dem.tif", "out.tif"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(bytes_of(read_band(root.path("out.tif")).cells), want);
    }
  }
}

}  // namespace
