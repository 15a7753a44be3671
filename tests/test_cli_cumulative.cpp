// `harnolt cumulative` as users run it: the built program on GeoTIFFs and
// vector files made through GDAL, its counts against the sum of single
// `harnolt view` results, where it places gdal_viewshed's grid of observers,
// shares, points in another coordinate reference system, an interrupted run,
// and the command lines it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "harness.h"
#include "support/dem_text.h"
#include "support/gdal_raster.h"

namespace {

// A UTM zone 31 north DEM, 25 m cells, north-up, value-noise relief in
// metres with a few nodata cells (-9999).
struct DemFile {
  int rows, cols;
  std::vector<double> z;
  double gt[6] = {500000, 25, 0, 5000000, 0, -25};
  std::vector<std::pair<int, int>> nodata;
};

DemFile make_dem(const fs::path &p, int rows, int cols, std::uint64_t seed, std::vector<std::pair<int, int>> nodata = {}) {
  gdal_once();
  DemFile d{rows, cols, std::vector<double>(static_cast<std::size_t>(rows) * cols), {500000, 25, 0, 5000000, 0, -25}, nodata};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) d.z[static_cast<std::size_t>(r) * cols + c] = std::round(300 + value_noise(seed, 160, 16, r, c));
  for (auto [r, c] : nodata) d.z[static_cast<std::size_t>(r) * cols + c] = -9999;
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, rows, 1, GDT_Int16, nullptr);
  EXPECT_NE(ds, nullptr);
  GDALSetGeoTransform(ds, d.gt);
  GDALSetProjection(ds, epsg_wkt(32631).c_str());
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(b, -9999);
  EXPECT_EQ(GDALRasterIO(b, GF_Write, 0, 0, cols, rows, d.z.data(), cols, rows, GDT_Float64, 0, 0), CE_None);
  GDALClose(ds);
  return d;
}

// One observer as the test places it: a cell (or a point off the DEM), and
// its own height and range when it has them.
struct Eye {
  double x, y;
  double height = -1, radius = -1;  // -1: the field left null
};

// The id of the k-th point written (built so, not by "t" + ..., to keep
// clear of g++ 12's false -Wrestrict).
std::string tower(std::size_t k) {
  std::string s = std::to_string(k);
  s.insert(s.begin(), 't');
  return s;
}

double centre_x(const DemFile &d, int col) { return d.gt[0] + (col + 0.5) * d.gt[1]; }
double centre_y(const DemFile &d, int row) { return d.gt[3] + (row + 0.5) * d.gt[5]; }

// A GeoPackage of points in the given EPSG code, fields h and r (null where
// the eye has none) and an id.
void write_points(const fs::path &p, const std::vector<Eye> &eyes, int epsg) {
  gdal_once();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), p.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, epsg);
  OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "towers", srs, wkbPoint, nullptr);
  ASSERT_NE(layer, nullptr);
  for (const char *name : {"h", "r"}) {
    OGRFieldDefnH f = OGR_Fld_Create(name, OFTReal);
    OGR_L_CreateField(layer, f, TRUE);
    OGR_Fld_Destroy(f);
  }
  OGRFieldDefnH idf = OGR_Fld_Create("id", OFTString);
  OGR_L_CreateField(layer, idf, TRUE);
  OGR_Fld_Destroy(idf);
  for (std::size_t k = 0; k < eyes.size(); ++k) {
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    if (eyes[k].height >= 0) OGR_F_SetFieldDouble(f, 0, eyes[k].height);
    else OGR_F_SetFieldNull(f, 0);
    if (eyes[k].radius >= 0) OGR_F_SetFieldDouble(f, 1, eyes[k].radius);
    else OGR_F_SetFieldNull(f, 1);
    OGR_F_SetFieldString(f, 2, tower(k).c_str());
    OGRGeometryH g = OGR_G_CreateGeometry(wkbPoint);
    OGR_G_SetPoint_2D(g, 0, eyes[k].x, eyes[k].y);
    OGR_F_SetGeometryDirectly(f, g);
    EXPECT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
    OGR_F_Destroy(f);
  }
  OSRDestroySpatialReference(srs);
  GDALClose(ds);
}

// The report's lines after the header, split at commas (no field here
// holds one).
std::vector<std::vector<std::string>> read_report(const TempRoot &root, const std::string &name) {
  std::istringstream in(root.read(name));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "id,x,y,row,col,height,radius,visible_cells,status");
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string v; std::getline(s, v, ',');) f.push_back(v);
    if (line.back() == ',') f.push_back("");
    rows.push_back(f);
  }
  return rows;
}

RunResult harnolt(const TempRoot &root, std::vector<std::string> args) { return run_harnolt_args(root.dir(), args); }

// The sum of single `harnolt view` runs: per cell, how many see it and how
// many cover it (visible or hidden, not out of range or nodata).
struct Sum {
  std::vector<double> seen, covered;
};

Sum sum_of_views(const TempRoot &root, const DemFile &d, const std::vector<std::vector<std::string>> &observers) {
  Sum s{std::vector<double>(d.z.size()), std::vector<double>(d.z.size())};
  for (const std::vector<std::string> &o : observers) {
    std::vector<std::string> args = {"view", "-q", "--overwrite", "--cell", o[0] + "," + o[1], "-vv", "1", "-iv", "0",
                                     "--nodata-value", "3", "dem.tif", "one.tif"};
    args.insert(args.end(), o.begin() + 2, o.end());
    // Out of range apart from hidden, for the line of sight (the walk has none).
    if (std::find(o.begin(), o.end(), "walk") == o.end()) args.insert(args.end(), {"-ov", "2"});
    const RunResult r = harnolt(root, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const Raster v = read_raster(root.path("one.tif"));
    for (std::size_t k = 0; k < v.cells.size() && k < s.seen.size(); ++k) {
      s.seen[k] += v.cells[k] == 1;
      s.covered[k] += v.cells[k] <= 1;
    }
  }
  return s;
}

bool on_nodata(const DemFile &d, std::size_t k) { return d.z[k] == -9999; }

// The counts of a GeoPackage's observers, each with its own height and
// range or the command line's, equal the sum of single views of the ones
// on the DEM, exactly, on 1 thread and on 4; the ones outside and on nodata
// are reported and skipped, or refuse the run with --strict; the report
// gives each one's cell and the cells it sees. The walk too.
TEST(CumulativeCommand, CountsEqualTheSumOfSingleViews) {
  TempRoot root;
  const DemFile d = make_dem(root.path("dem.tif"), 37, 46, 11, {{20, 30}, {5, 5}});
  std::vector<Eye> eyes;
  std::vector<std::vector<std::string>> cells;  // row, col, then view's options for it
  const double heights[] = {-1, 0, 2, 10, 25}, radii[] = {-1, 0, 150, 400, 900};
  for (int k = 0; k < 30; ++k) {
    const int r = (k * 7 + 3) % d.rows, c = (k * 11 + 5) % d.cols;
    Eye e{centre_x(d, c) + 3, centre_y(d, r) - 4, heights[k % 5], radii[(k / 5) % 5]};
    eyes.push_back(e);
    std::vector<std::string> v = {std::to_string(r), std::to_string(c), "--observer-height",
                                  e.height >= 0 ? std::to_string(e.height) : "3"};
    const double radius = e.radius >= 0 ? e.radius : 600;
    if (radius > 0) v.insert(v.end(), {"--max-distance", std::to_string(radius)});
    cells.push_back(v);
  }
  eyes.push_back({centre_x(d, 30), centre_y(d, 20)});        // on nodata
  eyes.push_back({centre_x(d, 10), centre_y(d, d.rows + 2)});  // below the DEM
  eyes.push_back({d.gt[0] - 1, centre_y(d, 3)});               // left of it
  write_points(root.path("towers.gpkg"), eyes, 32631);
  const Sum want = sum_of_views(root, d, cells);
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const RunResult r = harnolt(root, {"cumulative", "--overwrite", "--threads", threads, "--observers", "towers.gpkg",
                                       "--height-field", "h", "--radius-field", "r", "--observer-height", "3",
                                       "--max-distance", "600", "--report", "towers.csv", "dem.tif", "count.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("harnolt: warning: 3 of 33 observers skipped: 2 outside dem.tif (t31, t32), 1 on nodata cells (t30)"),
              std::string::npos)
        << r.err;
    const Raster got = read_raster(root.path("count.tif"));
    EXPECT_EQ(got.type, GDT_UInt16);
    ASSERT_TRUE(got.has_nodata);
    EXPECT_EQ(got.nodata, 65535);
    int wrong = 0;
    for (std::size_t k = 0; k < got.cells.size(); ++k) wrong += got.cells[k] != (on_nodata(d, k) ? 65535 : want.seen[k]);
    EXPECT_EQ(wrong, 0);
    const auto report = read_report(root, "towers.csv");
    ASSERT_EQ(report.size(), eyes.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
      EXPECT_EQ(report[k][0], tower(k));
      EXPECT_EQ(report[k][3], cells[k][0]);
      EXPECT_EQ(report[k][4], cells[k][1]);
      EXPECT_EQ(report[k][8], "ran");
    }
    EXPECT_EQ(report[30][8], "nodata");
    EXPECT_EQ(report[31][8], "outside");
    EXPECT_EQ(report[32][3], "");
  }
  const RunResult strict = harnolt(root, {"cumulative", "-q", "--strict", "--observers", "towers.gpkg", "dem.tif", "strict.tif"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("3 of 33 observers lie outside dem.tif or on nodata cells"), std::string::npos) << strict.err;
  EXPECT_FALSE(root.exists("strict.tif"));

  // The walk, from the first dozen cells, against single walks.
  std::vector<std::vector<std::string>> walk_cells;
  std::vector<Eye> walk_eyes;
  for (int k = 0; k < 12; ++k) {
    walk_cells.push_back({cells[k][0], cells[k][1], "--method", "walk"});
    walk_eyes.push_back({eyes[k].x, eyes[k].y});
  }
  write_points(root.path("walk.gpkg"), walk_eyes, 32631);
  const Sum walks = sum_of_views(root, d, walk_cells);
  const RunResult w = harnolt(root, {"cumulative", "-q", "--method", "walk", "--observers", "walk.gpkg", "dem.tif", "walk.tif"});
  ASSERT_EQ(w.status, 0) << w.err;
  const Raster got = read_raster(root.path("walk.tif"));
  int wrong = 0;
  for (std::size_t k = 0; k < got.cells.size(); ++k) wrong += got.cells[k] != (on_nodata(d, k) ? 65535 : walks.seen[k]);
  EXPECT_EQ(wrong, 0);
}

// --observer-spacing N puts an observer on columns 0, N, 2N, ... and rows
// 0, N, 2N, ..., as gdal_viewshed's cumulative mode does (its loop over x
// from 0 by N, over y from 0 by N inside), skipping nodata cells; --every N
// on the middle cell of every N x N block, a partial block's middle at the
// edges.
TEST(CumulativeCommand, ObserverGridsArePlacedAsDocumented) {
  TempRoot root;
  make_dem(root.path("dem.tif"), 7, 10, 3, {{3, 3}});
  struct Case {
    std::string option, n;
    std::vector<std::string> cells;  // "row,col status" in the report's order
  };
  const Case cases[] = {
      {"--observer-spacing", "3",
       {"0,0 ran", "3,0 ran", "6,0 ran", "0,3 ran", "3,3 nodata", "6,3 ran", "0,6 ran", "3,6 ran", "6,6 ran", "0,9 ran",
        "3,9 ran", "6,9 ran"}},
      {"-os", "5", {"0,0 ran", "5,0 ran", "0,5 ran", "5,5 ran"}},
      {"--every", "4", {"1,1 ran", "1,5 ran", "1,8 ran", "5,1 ran", "5,5 ran", "5,8 ran"}},
      {"--every", "3", {"1,1 ran", "1,4 ran", "1,7 ran", "1,9 ran", "4,1 ran", "4,4 ran", "4,7 ran", "4,9 ran", "6,1 ran",
                        "6,4 ran", "6,7 ran", "6,9 ran"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option + " " + c.n);
    const RunResult r = harnolt(root, {"cumulative", "-q", "--overwrite", c.option, c.n, "--report", "grid.csv", "dem.tif", "grid.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    for (const auto &line : read_report(root, "grid.csv")) got.push_back(line[3] + "," + line[4] + " " + line[8]);
    EXPECT_EQ(got, c.cells);
  }
}

// --share: each cell's count over the observers whose range and limits
// cover it, as Float32, nodata where none covers it and on the DEM's nodata.
TEST(CumulativeCommand, ShareDividesByTheCoveringObservers) {
  TempRoot root;
  const DemFile d = make_dem(root.path("dem.tif"), 30, 34, 5, {{10, 10}});
  std::vector<Eye> eyes;
  std::vector<std::vector<std::string>> cells;
  const double radii[] = {120, 250, 400};
  for (int k = 0; k < 9; ++k) {
    const int r = (k * 5 + 2) % d.rows, c = (k * 9 + 1) % d.cols;
    eyes.push_back({centre_x(d, c), centre_y(d, r), 2, radii[k % 3]});
    cells.push_back({std::to_string(r), std::to_string(c), "--start-angle", "20", "--end-angle", "300", "--max-distance",
                     std::to_string(radii[k % 3])});
  }
  write_points(root.path("eyes.gpkg"), eyes, 32631);
  const Sum want = sum_of_views(root, d, cells);
  const RunResult r = harnolt(root, {"cumulative", "-q", "--share", "--observers", "eyes.gpkg", "--radius-field", "r",
                                     "--start-angle", "20", "--end-angle", "300", "dem.tif", "share.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Raster got = read_raster(root.path("share.tif"));
  EXPECT_EQ(got.type, GDT_Float32);
  EXPECT_EQ(got.nodata, -9999);
  int wrong = 0, uncovered = 0, partial = 0;
  for (std::size_t k = 0; k < got.cells.size(); ++k) {
    const double expect = on_nodata(d, k) || want.covered[k] == 0
                              ? -9999
                              : static_cast<float>(want.seen[k] / want.covered[k]);
    wrong += got.cells[k] != expect;
    uncovered += want.covered[k] == 0;
    partial += expect > 0 && expect < 1;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(uncovered, 0);  // the case is one where ranges leave cells out
  EXPECT_GT(partial, 0);
}

// The same cells in other cell types give the same counts and shares: a
// 16-bit DEM goes to the engine as it is stored, others as floats (the line
// of sight) or 32-bit integers (the walk), and nodata is nodata in each. A
// nodata value above 65535 makes the counts UInt32, written from the same
// place as UInt16 counts and Float32 shares.
TEST(CumulativeCommand, EveryCellTypeGivesTheSameCounts) {
  TempRoot root;
  const DemFile d = make_dem(root.path("dem.tif"), 41, 29, 8, {{3, 4}, {20, 20}, {40, 0}});
  Raster as_float{d.rows, d.cols, d.z, {d.gt, d.gt + 6}, epsg_wkt(32631), "", GDT_Float32, true, -9999};
  write_tif(root.path("float.tif"), as_float);
  Raster as_unsigned = as_float;  // nodata cells at 0, no elevation there is that low
  as_unsigned.type = GDT_UInt16;
  as_unsigned.nodata = 0;
  for (double &z : as_unsigned.cells) z = z == -9999 ? 0 : z;
  write_tif(root.path("unsigned.tif"), as_unsigned);
  struct Case {
    std::vector<std::string> options;
    GDALDataType type;
    double nodata;
  };
  const Case cases[] = {
      {{"--max-distance", "300"}, GDT_UInt16, 65535},
      {{"--max-distance", "300", "--nodata-value", "100000"}, GDT_UInt32, 100000},
      {{"--max-distance", "300", "--share"}, GDT_Float32, -9999},
      {{"--method", "walk"}, GDT_UInt16, 65535},
      {{"--method", "walk", "--nodata-value", "70000"}, GDT_UInt32, 70000},
  };
  std::vector<double> counts16[2];  // the UInt16 counts of the line of sight and of the walk
  for (const Case &c : cases) {
    std::string name;
    for (const std::string &o : c.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<Raster> got;
    for (const char *input : {"dem.tif", "float.tif", "unsigned.tif"}) {
      std::vector<std::string> args = {"cumulative", "-q", "--overwrite", "--threads", "3", "--observer-spacing", "6"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {input, "out.tif"});
      const RunResult r = harnolt(root, args);
      ASSERT_EQ(r.status, 0) << input << ": " << r.err;
      got.push_back(read_raster(root.path("out.tif")));
      EXPECT_EQ(got.back().type, c.type) << input;
      EXPECT_EQ(got.back().nodata, c.nodata) << input;
    }
    for (std::size_t k = 0; k < got[0].cells.size(); ++k)
      if (on_nodata(d, k)) {
        EXPECT_EQ(got[0].cells[k], c.nodata) << k;
      }
    EXPECT_GT(*std::max_element(got[0].cells.begin(), got[0].cells.end(), [&](double a, double b) {
      return (a == c.nodata ? -1 : a) < (b == c.nodata ? -1 : b);
    }), c.type == GDT_Float32 ? 0.5 : 1.0);  // observers' views overlap
    EXPECT_EQ(got[1].cells, got[0].cells);
    EXPECT_EQ(got[2].cells, got[0].cells);
    // UInt32 counts are the UInt16 ones of the same method.
    const bool walk = c.options[0] == "--method";
    if (c.type == GDT_UInt16) counts16[walk] = got[0].cells;
    if (c.type == GDT_UInt32) {
      ASSERT_EQ(counts16[walk].size(), got[0].cells.size());
      for (std::size_t k = 0; k < got[0].cells.size(); ++k)
        EXPECT_EQ(got[0].cells[k] == c.nodata ? 65535 : got[0].cells[k], counts16[walk][k]) << k;
    }
  }
}

// Points in longitude and latitude (a GeoPackage in EPSG:4326, and a CSV of
// lon and lat columns) land on the cells of the UTM DEM whose centres they
// were made from.
TEST(CumulativeCommand, PointsInAnotherCrsAreTransformedIntoTheDems) {
  TempRoot root;
  const DemFile d = make_dem(root.path("dem.tif"), 40, 40, 9);
  OGRSpatialReferenceH utm = OSRNewSpatialReference(nullptr), wgs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(utm, 32631);
  OSRImportFromEPSG(wgs, 4326);
  OSRSetAxisMappingStrategy(utm, OAMS_TRADITIONAL_GIS_ORDER);
  OSRSetAxisMappingStrategy(wgs, OAMS_TRADITIONAL_GIS_ORDER);
  OGRCoordinateTransformationH to_wgs = OCTNewCoordinateTransformation(utm, wgs);
  ASSERT_NE(to_wgs, nullptr);
  const std::vector<std::pair<int, int>> at = {{0, 0}, {7, 31}, {20, 20}, {39, 39}, {33, 2}};
  std::vector<Eye> eyes;
  std::string csv = "name,lon,lat\n";
  for (auto [r, c] : at) {
    double x = centre_x(d, c), y = centre_y(d, r);
    ASSERT_TRUE(OCTTransform(to_wgs, 1, &x, &y, nullptr));
    eyes.push_back({x, y});
    char line[100];
    std::snprintf(line, sizeof line, "p%d,%.10f,%.10f\n", r, x, y);
    csv += line;
  }
  OCTDestroyCoordinateTransformation(to_wgs);
  OSRDestroySpatialReference(utm);
  OSRDestroySpatialReference(wgs);
  write_points(root.path("lonlat.gpkg"), eyes, 4326);
  root.write("lonlat.csv", csv);
  for (const char *file : {"lonlat.gpkg", "lonlat.csv"}) {
    SCOPED_TRACE(file);
    const RunResult r = harnolt(root, {"cumulative", "-q", "--overwrite", "--observers", file, "--report", "at.csv", "dem.tif", "at.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = read_report(root, "at.csv");
    ASSERT_EQ(report.size(), at.size());
    for (std::size_t k = 0; k < at.size(); ++k) {
      EXPECT_EQ(report[k][3], std::to_string(at[k].first));
      EXPECT_EQ(report[k][4], std::to_string(at[k].second));
      EXPECT_NEAR(std::stod(report[k][1]), centre_x(d, at[k].second), 0.01);
      EXPECT_NEAR(std::stod(report[k][2]), centre_y(d, at[k].first), 0.01);
    }
  }
}

// An interrupt while the observers run: nothing under OUTPUT's or the
// report's name but what was there, no temporary left.
TEST(CumulativeCommand, InterruptedRunLeavesNothing) {
  TempRoot root;
  make_dem(root.path("dem.tif"), 900, 900, 2);
  root.write("out.tif", "earlier result");
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_harnolt(root.dir(), in, root.path("o"), root.path("e"),
                                  {"cumulative", "--overwrite", "--threads", "2", "--observer-spacing", "30",
                                   "--report", "report.csv", "dem.tif", "out.tif"});
  close(in);
  // The result is under way once its temporary exists and the progress
  // line has begun.
  bool under_way = false;
  for (int tries = 0; tries < 2000 && !under_way; ++tries) {
    usleep(10000);
    bool part = false;
    for (const std::string &f : root.files()) part = part || f.find(".part-") != std::string::npos;
    under_way = part && root.read("e").find("0.") != std::string::npos;
  }
  EXPECT_TRUE(under_way);
  kill(pid, SIGINT);
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << root.read("e");
  EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "e", "o", "out.tif"}));
  EXPECT_EQ(root.read("out.tif"), "earlier result");
}

// Command lines refused before any work, each with its reason and status 2.
TEST(CumulativeCommand, WrongCommandLinesAreRefused) {
  TempRoot root;
  make_dem(root.path("dem.tif"), 8, 8, 1);
  const std::string usage = "usage: harnolt cumulative [OPTIONS] INPUT OUTPUT   (harnolt cumulative --help for the options)\n";
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  const Case cases[] = {
      {{"dem.tif", "out.tif"}, "the observers are missing: give --observers FILE, --observer-spacing N or --every N"},
      {{"--every", "2", "-os", "3", "dem.tif", "out.tif"}, "give the observers by one of --observers, --observer-spacing and --every"},
      {{"--every", "0", "dem.tif", "out.tif"}, "--every needs a whole number of cells from 1, not '0'"},
      {{"--every", "2", "--height-field", "h", "dem.tif", "out.tif"}, "--height-field goes with --observers FILE"},
      {{"--every", "2", "--strict", "dem.tif", "out.tif"}, "--strict goes with --observers FILE"},
      {{"--observers", "p.gpkg", "--method", "walk", "--radius-field", "r", "dem.tif", "out.tif"},
       "--radius-field applies to --method los only"},
      {{"--every", "2", "--of", "raw", "dem.tif", "out.raw"},
       "the raw form holds a byte a cell; counts and shares need a GDAL format (--of GTiff, say)"},
      {{"--every", "2", "--nodata-value", "1.5", "dem.tif", "out.tif"}, "--nodata-value needs a whole number from 1 to 4294967295, not '1.5'"},
      {{"--every", "2", "--report", "out.tif", "dem.tif", "out.tif"}, "the report and OUTPUT are the same file"},
      {{"--every", "2", "--frobnicate", "dem.tif", "out.tif"}, "unknown option '--frobnicate'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "cumulative");
    const RunResult r = harnolt(root, args);
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_EQ(r.err, "harnolt: " + c.why + "\n" + usage);
  }
  // A nodata value a count could take fails the run (16 observers here).
  const RunResult low = harnolt(root, {"cumulative", "-q", "--every", "2", "--nodata-value", "16", "dem.tif", "out.tif"});
  EXPECT_EQ(low.status, 1);
  EXPECT_EQ(low.err, "harnolt: --nodata-value 16 could be a count of the 16 observers: give one above it\n");
  // OUTPUT or the report that is INPUT is refused, --overwrite or not, and
  // the DEM stays as it was.
  const std::string dem_bytes = root.read("dem.tif");
  const std::string never = " (the same file); harnolt never writes over its input\n";
  const RunResult same = harnolt(root, {"cumulative", "-q", "--every", "2", "--overwrite", "dem.tif", "./dem.tif"});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "harnolt: OUTPUT ./dem.tif is INPUT dem.tif" + never);
  const RunResult report =
      harnolt(root, {"cumulative", "-q", "--every", "2", "--overwrite", "--report", "dem.tif", "dem.tif", "out.tif"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err, "harnolt: dem.tif is dem.tif of INPUT" + never);
  EXPECT_EQ(root.read("dem.tif"), dem_bytes);
  EXPECT_EQ(root.files(), std::vector<std::string>{"dem.tif"});
}

}  // namespace
