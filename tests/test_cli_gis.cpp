// harnolt view as a GIS user drives it: the line of sight by default,
// gdal_viewshed's options, the output modes and the limits of the view, DEMs
// in degrees and in feet, the summary, and the messages that guard INPUT.
// The built program on real files; its values are compared with the engine's
// on the same cells, in process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "engine/viewshed.h"
#include "harness.h"
#include "support/gdal_raster.h"

namespace {

const std::string kUsage = "usage: harnolt view [OPTIONS] INPUT OUTPUT   (harnolt view --help for the options)\n";

RunResult view(const TempRoot &root, std::vector<std::string> args) {
  args.insert(args.begin(), "view");
  return run_harnolt_args(root.dir(), args);
}

// Rolling relief, seeded: ridges that hide some cells from any observer.
std::vector<double> relief(int rows, int cols, double base, double span) {
  std::vector<double> v;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      v.push_back(base + std::round(span * (0.5 * std::sin(i * 0.61 + 1) * std::cos(j * 0.43) +
                                             0.3 * std::sin(i * 1.7 + j * 2.3))));
  return v;
}

// A DEM of 17 rows and 23 columns, 20 m wide and 30 m high cells in UTM 33N,
// a nodata cell at 4,5.
Raster utm_dem() {
  Raster r;
  r.rows = 17, r.cols = 23;
  r.cells = relief(r.rows, r.cols, 600, 60);
  r.cells[4 * 23 + 5] = -32768;
  r.gt = {500000, 20, 0, 4100000, 0, -30};
  r.wkt = epsg_wkt(32633);
  r.type = GDT_Int16;
  r.has_nodata = true;
  r.nodata = -32768;
  return r;
}

// The engine's answer on the same cells, in process: a byte a cell (the
// verdicts) or a float a cell (a mode's values).
struct Engine {
  const Raster &dem;
  double pixel_w, pixel_h;
  std::vector<float> elev;
  explicit Engine(const Raster &d, double pw, double ph, double z_factor = 1) : dem(d), pixel_w(pw), pixel_h(ph) {
    for (double v : d.cells)
      elev.push_back(d.has_nodata && v == d.nodata ? NAN : static_cast<float>(v) * static_cast<float>(z_factor));
  }
  harnolt::TerrainView terrain() const {
    harnolt::TerrainView t;
    t.cells = elev.data();
    t.type = harnolt::CellType::float32;
    t.rows = dem.rows, t.cols = dem.cols;
    t.pixel_width = pixel_w, t.pixel_height = pixel_h;
    return t;
  }
  std::vector<unsigned char> verdicts(const harnolt::Observer &o, harnolt::Options opt) const {
    std::vector<unsigned char> v(elev.size());
    const harnolt::Terrain t(terrain());
    EXPECT_EQ(harnolt::viewshed(t, o, opt, harnolt::ResultView{v.data()}), harnolt::Status::ok);
    return v;
  }
  std::vector<float> values(const harnolt::Observer &o, harnolt::Options opt) const {
    std::vector<float> v(elev.size());
    const harnolt::Terrain t(terrain());
    harnolt::FloatResultView into;
    into.cells = v.data();
    EXPECT_EQ(harnolt::viewshed(t, o, opt, into), harnolt::Status::ok);
    return v;
  }
};

// Verdicts mapped to the result's values: hidden, visible, out of range, nodata.
std::vector<double> mapped(const std::vector<unsigned char> &verdicts, std::vector<double> value) {
  std::vector<double> out;
  for (unsigned char v : verdicts) out.push_back(value[v]);
  return out;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> w;
  char **t = CSLTokenizeString(line.c_str());
  for (char **p = t; p != nullptr && *p != nullptr; ++p) w.emplace_back(*p);
  CSLDestroy(t);
  return w;
}

// ---------------------------------------------------------------------------
// Defaults.

// With no method, the line of sight with an eye 2 m up, a target at the
// ground and standard refraction; the engine's verdicts exactly. The
// fixture's ridges make the walk and an eye at the ground differ from it.
TEST(Defaults, NoMethodIsTheLineOfSightWithAnEyeTwoMetresUp) {
  TempRoot root;
  const Raster dem = utm_dem();
  write_tif(root.path("dem.tif"), dem);
  const Engine e(dem, 20, 30);
  const harnolt::Options opt;
  const auto want = e.verdicts({8, 11, 2, 0}, opt);
  ASSERT_NE(want, e.verdicts({8, 11, 0, 0}, opt));

  ASSERT_EQ(view(root, {"-q", "--cell", "8,11", "dem.tif", "a.tif"}).status, 0);
  ASSERT_EQ(view(root, {"-q", "--method", "LOS", "--observer-height", "2", "--target-height", "0",
                        "--curvature-coefficient", "0.85714", "--cell", "8,11", "dem.tif", "b.tif"})
                .status,
            0);
  ASSERT_EQ(view(root, {"-q", "--method", "Walk", "--cell", "8,11", "dem.tif", "w.tif"}).status, 0);
  const Raster a = read_raster(root.path("a.tif"));
  EXPECT_EQ(a.cells, mapped(want, {0, 255, 0, 0}));
  EXPECT_EQ(read_raster(root.path("b.tif")).cells, a.cells);
  EXPECT_NE(read_raster(root.path("w.tif")).cells, a.cells);
  EXPECT_EQ(a.type, GDT_Byte);
  EXPECT_EQ(a.driver, "GTiff");
}

// The walk has no heights, curvature, modes or limits: each refused, by
// either of its names, with the walk named in any case.
TEST(Defaults, WalkRefusesEveryLineOfSightOption) {
  TempRoot root;
  for (const char *option : {"--observer-height 3", "-oz 3", "--target-height 1", "-tz 1", "--curvature-coefficient 0",
                             "-cc 0", "--max-distance 100", "-md 100", "--min-distance 5", "--start-angle 10",
                             "--end-angle 20", "--low-pitch -5", "--high-pitch 5", "--mode visibility", "-om NORMAL",
                             "--out-of-range-value 3", "-ov 3", "--z-factor 0.3048"}) {
    for (const char *walk : {"walk", "WALK"}) {
      SCOPED_TRACE(std::string(option) + " " + walk);
      std::vector<std::string> args = {"--method", walk, "--cell", "1,1"};
      for (const std::string &w : words(option)) args.push_back(w);
      args.insert(args.end(), {"dem.tif", "out.tif"});
      const RunResult r = view(root, args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "harnolt: " + words(option)[0] + " applies to --method los only\n" + kUsage);
    }
  }
  EXPECT_EQ(root.files(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// gdal_viewshed's command line.

// Each gdal_viewshed command line gives the file its harnolt spelling gives:
// the same cells, type and nodata value.
TEST(GdalCommandLine, EachOptionIsItsHarnoltSpelling) {
  TempRoot root;
  write_tif(root.path("dem.tif"), utm_dem());
  // The centre of cell 8,11.
  const std::string x = "500230", y = "4099745";
  struct Case {
    std::string gdal, harnolt;
  };
  const std::vector<Case> cases = {
      {"-ox " + x + " -oy " + y, "--pos " + x + "," + y},
      {"-ox " + x + " -oy " + y + " -oz 10 -tz 1.5 -cc 0 -md 200 -vv 1 -iv 2 -ov 3 -a_nodata 4 -b 1",
       "--pos " + x + "," + y +
           " --observer-height 10 --target-height 1.5 --curvature-coefficient 0 --max-distance 200 --visible-value 1"
           " --invisible-value 2 --out-of-range-value 3 --nodata-value 4 --band 1"},
      {"-ox " + x + " -oy " + y + " -md 0", "--pos " + x + "," + y},
      {"-ox " + x + " -oy " + y + " -om NORMAL", "--pos " + x + "," + y + " --mode visibility"},
      {"-ox " + x + " -oy " + y + " -om GROUND", "--pos " + x + "," + y + " --mode ground"},
      {"-ox " + x + " -oy " + y + " -om dem -a_nodata -1", "--pos " + x + "," + y + " --mode DEM --nodata-value -1"},
      {"-ox " + x + " -oy " + y + " -of GTiff -co COMPRESS=LZW", "--pos " + x + "," + y + " --of gtiff --co COMPRESS=LZW"},
      {"-ox " + x + " -oy " + y + " -f GTiff", "--pos " + x + "," + y + " --of GTiff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gdal);
    std::vector<std::string> a = words(c.gdal), b = words(c.harnolt);
    a.insert(a.begin(), "-q"), b.insert(b.begin(), "-q");
    a.insert(a.end(), {"--overwrite", "dem.tif", "a.tif"});
    b.insert(b.end(), {"--overwrite", "dem.tif", "b.tif"});
    const RunResult ra = view(root, a), rb = view(root, b);
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ra.err, "");
    const Raster ga = read_raster(root.path("a.tif")), hb = read_raster(root.path("b.tif"));
    EXPECT_EQ(ga.cells, hb.cells);
    EXPECT_EQ(ga.type, hb.type);
    EXPECT_EQ(ga.has_nodata, hb.has_nodata);
    EXPECT_EQ(ga.nodata, hb.nodata);
  }
}

// With no format given, OUTPUT's extension chooses it; a VRT, which holds no
// cells, is refused; a result of values needs a format of Float32 cells.
TEST(GdalCommandLine, FormatFromOutputsExtension) {
  TempRoot root;
  write_tif(root.path("dem.tif"), utm_dem());
  struct Case {
    std::string output, options;
    int status;
    std::string driver_or_err;
  };
  const std::vector<Case> cases = {
      {"out.tif", "", 0, "GTiff"},
      {"out.TIFF", "", 0, "GTiff"},
      {"out.png", "", 0, "PNG"},
      {"out.img", "", 0, "HFA"},
      {"out.dat", "", 0, "GTiff"},
      {"noext", "", 0, "GTiff"},
      {"out.png", "-of GTiff", 0, "GTiff"},
      {"out.img", "--mode angle", 0, "HFA"},
      {"out.vrt", "", 2,
       "harnolt: OUTPUT 'out.vrt' names a VRT, which only points at other rasters and holds no cells: give OUTPUT "
       "another extension (.tif) or a format by --of\n" +
           kUsage},
      {"out.png", "-om GROUND", 2, "harnolt: --of: the format 'PNG' cannot create a Float32 raster\n" + kUsage},
      {"out.raw", "--of raw --mode dem", 2,
       "harnolt: --of raw holds one byte a cell; a result of values needs a GDAL format (GTiff, HFA, ENVI, ...)\n" +
           kUsage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output + " " + c.options);
    std::vector<std::string> args = words(c.options);
    args.insert(args.end(), {"-q", "--cell", "8,11", "dem.tif", c.output});
    const RunResult r = view(root, args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(read_raster(root.path(c.output)).driver, c.driver_or_err);
    } else {
      EXPECT_EQ(r.err, c.driver_or_err);
    }
    for (const std::string &f : root.files())
      if (f != "dem.tif") fs::remove(root.path(f));
  }
}

// ---------------------------------------------------------------------------
// Output modes and limits of the view.

// Every mode's Float32 values are the engine's, with INPUT's nodata cell and
// the cells out of range as the nodata value recorded in the file (-9999
// unless told); ground and dem in the DEM's height unit under --z-factor.
TEST(Modes, FloatValuesAreTheEnginesWithTheirNodataRecorded) {
  TempRoot root;
  Raster dem = utm_dem();
  write_tif(root.path("dem.tif"), dem);
  // The same terrain in feet, at 0.3048 m a foot.
  Raster feet = dem;
  for (double &v : feet.cells)
    if (v != feet.nodata) v = std::round(v / 0.3048);
  feet.type = GDT_Float32;
  write_tif(root.path("feet.tif"), feet);
  struct Case {
    const char *mode;
    harnolt::Mode engine;
    const char *dem;
    double z_factor;
    std::string nodata;  // given by -a_nodata, or "" for the default
  };
  for (const Case &c : {Case{"ground", harnolt::Mode::ground, "dem.tif", 1, ""},
                        Case{"dem", harnolt::Mode::dem, "dem.tif", 1, "-1"},
                        Case{"angle", harnolt::Mode::angle, "dem.tif", 1, ""},
                        Case{"ground", harnolt::Mode::ground, "feet.tif", 0.3048, ""},
                        Case{"dem", harnolt::Mode::dem, "feet.tif", 0.3048, ""}}) {
    SCOPED_TRACE(std::string(c.mode) + " on " + c.dem);
    std::vector<std::string> args = {"-q", "--overwrite", "--cell", "8,11", "--mode", c.mode, "--target-height", "1",
                                     "--max-distance", "250"};
    if (c.z_factor != 1) args.insert(args.end(), {"--z-factor", "0.3048"});
    if (!c.nodata.empty()) args.insert(args.end(), {"-a_nodata", c.nodata});
    args.insert(args.end(), {c.dem, "out.tif"});
    const RunResult r = view(root, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Engine e(c.dem == std::string("dem.tif") ? dem : feet, 20, 30, c.z_factor);
    harnolt::Options opt;
    opt.mode = c.engine;
    opt.max_distance = 250;
    const std::vector<float> values = e.values({8, 11, 2, 1}, opt);
    const double nodata = c.nodata.empty() ? -9999 : std::stod(c.nodata);
    std::vector<double> want;
    for (float v : values)
      want.push_back(std::isnan(v) ? nodata
                     : c.engine == harnolt::Mode::angle || c.z_factor == 1
                         ? v
                         : static_cast<double>(static_cast<float>(v / c.z_factor)));
    const Raster out = read_raster(root.path("out.tif"));
    EXPECT_EQ(out.type, GDT_Float32);
    EXPECT_TRUE(out.has_nodata);
    EXPECT_EQ(out.nodata, nodata);
    EXPECT_EQ(out.gt, dem.gt);
    EXPECT_EQ(out.cells, want);
    EXPECT_EQ(out.cells[4 * 23 + 5], nodata);  // INPUT's nodata cell
    EXPECT_EQ(out.cells[0], nodata);           // out of range
  }
}

// The limits of the view, alone and together: the engine's verdicts, out of
// range cells as -ov. On flat ground, the sector from 300 to 60 degrees
// through north, seen from the centre of 5 x 5 cells:
//
//   1 1 1 1 1      row 0: azimuths 315, 333, 0, 27, 45
//   7 1 1 1 7      row 1: 297 and 63 fall outside
//   7 7 o 7 7      the observer's cell lies in every sector
//   7 7 7 7 7
//   7 7 7 7 7
TEST(Limits, EachAloneAndCombinedIsTheEngines) {
  TempRoot root;
  Raster flat;
  flat.rows = flat.cols = 5;
  flat.cells.assign(25, 100);
  flat.gt = {0, 10, 0, 50, 0, -10};
  flat.wkt = epsg_wkt(32633);
  flat.type = GDT_Int16;
  write_tif(root.path("flat.tif"), flat);
  ASSERT_EQ(view(root, {"-q", "--cell", "2,2", "--start-angle", "300", "--end-angle", "60", "-vv", "1", "-ov", "7",
                        "flat.tif", "sector.tif"})
                .status,
            0);
  EXPECT_EQ(read_raster(root.path("sector.tif")).cells,
            (std::vector<double>{1, 1, 1, 1, 1, 7, 1, 1, 1, 7, 7, 7, 1, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));

  const Raster dem = utm_dem();
  write_tif(root.path("dem.tif"), dem);
  const Engine e(dem, 20, 30);
  struct Case {
    std::string options;
    harnolt::Options opt;
  };
  const auto with = [](auto set) {
    harnolt::Options o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"--min-distance 90", with([](harnolt::Options &o) { o.min_distance = 90; })},
      {"--start-angle 300 --end-angle 40", with([](harnolt::Options &o) { o.start_angle = 300, o.end_angle = 40; })},
      {"--start-angle 40 --end-angle 300", with([](harnolt::Options &o) { o.start_angle = 40, o.end_angle = 300; })},
      {"--start-angle 90 --end-angle 90", with([](harnolt::Options &) {})},
      {"--low-pitch -3 --high-pitch 1", with([](harnolt::Options &o) { o.low_pitch = -3, o.high_pitch = 1; })},
      {"--min-distance 40 -md 300 --start-angle 200 --end-angle 10 --low-pitch -10 --high-pitch 5",
       with([](harnolt::Options &o) {
         o.min_distance = 40, o.max_distance = 300, o.start_angle = 200, o.end_angle = 10;
         o.low_pitch = -10, o.high_pitch = 5;
       })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    for (const char *threads : {"1", "4"}) {
      std::vector<std::string> args = words(c.options);
      args.insert(args.end(), {"-q", "--overwrite", "--threads", threads, "--cell", "8,11", "-vv", "1", "-ov", "7",
                               "-a_nodata", "9", "dem.tif", "out.tif"});
      const RunResult r = view(root, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto verdicts = e.verdicts({8, 11, 2, 0}, c.opt);
      EXPECT_EQ(read_raster(root.path("out.tif")).cells, mapped(verdicts, {0, 1, 7, 9}));
    }
  }
}

// ---------------------------------------------------------------------------
// Ground distances in metres whatever the CRS.

// A flat DEM in degrees at 37 degrees north, 3 arc-second cells (74 m by
// 93 m): --max-distance 5000 leaves out exactly the cells farther than 5 km
// on the ellipsoid (a metre's doubt near the circle aside), where taking
// degrees for metres would leave out none.
TEST(GroundDistances, DegreesAreMeasuredOnTheEllipsoid) {
  TempRoot root;
  Raster geo;
  geo.rows = 141, geo.cols = 161;
  geo.cells.assign(static_cast<std::size_t>(geo.rows) * geo.cols, 1500);
  const double step = 1.0 / 1200;
  geo.gt = {-113.1, step, 0, 37.3, 0, -step};
  geo.wkt = epsg_wkt(4326);
  geo.type = GDT_Int16;
  write_tif(root.path("geo.tif"), geo);
  const int orow = 70, ocol = 80;
  const RunResult r = view(root, {"--cell", "70,80", "--curvature-coefficient", "0", "-md", "5000", "-vv", "1",
                                  "-ov", "2", "geo.tif", "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("harnolt: warning: geo.tif is in degrees of longitude and latitude: distances are measured "
                       "on its ellipsoid, elevations taken in metres (--z-factor gives their unit otherwise)\n"),
            std::string::npos)
      << r.err;
  const Raster out = read_raster(root.path("out.tif"));
  // Distances on the WGS 84 ellipsoid by its radii of curvature at the mean
  // latitude: within a few centimetres at 5 km.
  const double a = 6378137, f = 1 / 298.257223563, e2 = f * (2 - f), rad = 3.14159265358979323846 / 180;
  const auto lat_of = [&](int row) { return 37.3 - step * (row + 0.5); };
  const auto lon_of = [&](int col) { return -113.1 + step * (col + 0.5); };
  int outside = 0, checked = 0;
  for (int i = 0; i < geo.rows; ++i)
    for (int j = 0; j < geo.cols; ++j) {
      const double phi = (lat_of(i) + lat_of(orow)) / 2 * rad, w = std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
      const double n = a / w, m = a * (1 - e2) / (w * w * w);
      const double d = std::hypot(n * std::cos(phi) * (lon_of(j) - lon_of(ocol)) * rad,
                                  m * (lat_of(i) - lat_of(orow)) * rad);
      if (std::fabs(d - 5000) < 10) continue;
      ++checked;
      outside += d > 5000;
      EXPECT_EQ(out.cells[static_cast<std::size_t>(i) * geo.cols + j], d > 5000 ? 2 : 1) << i << "," << j << " " << d;
    }
  EXPECT_GT(outside, 1000);
  EXPECT_GT(checked, 20000);

  // The walk counts in cells, and says so.
  const RunResult w = view(root, {"-q", "--method", "walk", "--cell", "70,80", "geo.tif", "walk.tif"});
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.err,
            "harnolt: warning: geo.tif is in degrees of longitude and latitude; the walk measures in cells, whatever "
            "their size\n");
}

// A projected CRS in US survey feet, 10 ft cells: --max-distance 100 (metres)
// is 328 ft, 32.8 cells, not 10 cells as feet taken for metres would give.
TEST(GroundDistances, FeetAreConvertedToMetres) {
  TempRoot root;
  Raster ft;
  ft.rows = ft.cols = 81;
  ft.cells.assign(81 * 81, 300);
  ft.gt = {6000000, 10, 0, 2100000, 0, -10};
  ft.wkt = epsg_wkt(2227);
  ft.type = GDT_Int16;
  write_tif(root.path("ft.tif"), ft);
  const RunResult r =
      view(root, {"--cell", "40,40", "-cc", "0", "-md", "100", "-vv", "1", "-ov", "2", "ft.tif", "out.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("harnolt: warning: ft.tif's coordinates are in US survey foot (0.3048006096 m): pixel "
                       "sizes converted to metres, elevations taken in metres (--z-factor gives their unit otherwise)\n"),
            std::string::npos)
      << r.err;
  const Raster out = read_raster(root.path("out.tif"));
  for (int i = 0; i < 81; ++i)
    for (int j = 0; j < 81; ++j) {
      const double d = std::hypot(i - 40, j - 40) * 10 * 0.3048006096012192;
      if (std::fabs(d - 100) < 1e-6) continue;
      EXPECT_EQ(out.cells[static_cast<std::size_t>(i) * 81 + j], d > 100 ? 2 : 1) << i << "," << j;
    }
}

// ---------------------------------------------------------------------------
// The summary.

// The cells with an elevation are the total; the visible count is the
// file's; the observer's cell, elevation and eye are named, in every mode.
TEST(Summary, CountsCellsWithAnElevationAndNamesTheObserver) {
  TempRoot root;
  const Raster dem = utm_dem();
  write_tif(root.path("dem.tif"), dem);
  const double z = dem.cells[8 * 23 + 11];
  const auto eye_text = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.7g", v);
    return std::string(b);
  };
  std::size_t visible_by_verdicts = 0;
  for (const char *mode : {"visibility", "ground", "dem", "angle"}) {
    SCOPED_TRACE(mode);
    const RunResult r = view(root, {"--overwrite", "--pos", "500230,4099745", "--mode", mode, "dem.tif", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Raster out = read_raster(root.path("out.tif"));
    std::size_t visible = 0;
    for (std::size_t k = 0; k < out.cells.size(); ++k) {
      const double v = out.cells[k];
      visible += mode == std::string("visibility") ? v == 255
                 : mode == std::string("ground")   ? v == 0
                 : mode == std::string("dem")      ? v == dem.cells[k] && v != -9999
                                                   : v != -9999;
    }
    if (mode == std::string("visibility")) {
      visible_by_verdicts = visible;
    } else if (mode != std::string("angle")) {
      EXPECT_EQ(visible, visible_by_verdicts);
    }
    char want[200];
    std::snprintf(want, sizeof want, "%zu visible cells of 390 (%.2f %%) from cell 8,11 (elevation %s, eye %s), ",
                  visible, 100.0 * static_cast<double>(visible) / 390, eye_text(z).c_str(), eye_text(z + 2).c_str());
    const std::size_t line = r.err.find(" - done.\n");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(line + 9, std::strlen(want)), want);
  }
  const RunResult w = view(root, {"--overwrite", "--method", "walk", "--cell", "8,11", "dem.tif", "out.tif"});
  EXPECT_NE(w.err.find(" from cell 8,11 (elevation " + eye_text(z) + ", eye " + eye_text(z) + "), "), std::string::npos)
      << w.err;
}

// ---------------------------------------------------------------------------
// Messages.

TEST(Messages, EachMistakeNamedWithWhatToDo) {
  TempRoot root;
  write_tif(root.path("dem.tif"), utm_dem());
  Raster geo = utm_dem();
  geo.gt = {-113, 0.001, 0, 37, 0, -0.001};
  geo.wkt = epsg_wkt(4326);
  write_tif(root.path("geo.tif"), geo);
  fs::create_directories(root.path("folder"));
  const auto usage = [](const std::string &why) { return "harnolt: " + why + "\n" + kUsage; };
  const auto fails = [](const std::string &why) { return "harnolt: " + why + "\n"; };
  struct Case {
    std::vector<std::string> args;  // the whole command line
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The command word forgotten.
      {{"--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("'--cell' is an option of harnolt view: harnolt view --cell ... INPUT OUTPUT")},
      {{"-ox", "1", "-oy", "2", "dem.tif", "out.tif"}, 2,
       usage("'-ox' is an option of harnolt view: harnolt view -ox ... INPUT OUTPUT")},
      {{"--frobnicate"}, 2, usage("unknown option '--frobnicate'")},
      {{"--cel", "1,1", "dem.tif", "out.tif"}, 2, usage("unknown option '--cel'; did you mean harnolt view --cell?")},
      // Near misses.
      {{"view", "--off", "GTiff", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("unknown option '--off'; did you mean --of?")},
      {{"view", "--max-distence", "9", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("unknown option '--max-distence'; did you mean --max-distance?")},
      {{"view", "-ozz", "9", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("unknown option '-ozz'; did you mean -oz?")},
      {{"view", "-cell", "1,1", "dem.tif", "out.tif"}, 2, usage("unknown option '-cell'; did you mean --cell?")},
      // Values and combinations.
      {{"view", "-ox", "500230", "dem.tif", "out.tif"}, 2, usage("-ox needs -oy: give the observer's X and Y")},
      {{"view", "-om", "ACCUM", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("-om needs NORMAL, DEM or GROUND, not 'ACCUM'")},
      {{"view", "--mode", "slope", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("--mode needs visibility, ground, dem or angle, not 'slope'")},
      {{"view", "-a_nodata", "-1", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("-a_nodata needs a whole number from 0 to 255, not '-1'")},
      {{"view", "--low-pitch", "5", "--high-pitch", "-5", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("--low-pitch lies above --high-pitch")},
      {{"view", "--high-pitch", "91", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("--high-pitch needs an angle from -90 to 90 degrees, not '91'")},
      {{"view", "--min-distance", "50", "-md", "50", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("--min-distance is not below --max-distance")},
      {{"view", "--z-factor", "0", "--cell", "1,1", "dem.tif", "out.tif"}, 2,
       usage("--z-factor needs a number above 0 (metres per elevation unit), not '0'")},
      // The observer.
      {{"view", "--cell", "4,5", "dem.tif", "out.tif"}, 1,
       fails("the observation cell 4,5 is a nodata cell: it has no elevation to see from")},
      {{"view", "--pos", "-113.05,36.99", "dem.tif", "out.tif"}, 1,
       fails("the point -113.05,36.99 lies outside dem.tif, whose extent is x 500000 to 500460, y 4099490 to 4100000; "
             "the point looks like a longitude and latitude, and dem.tif is projected: give the point in its "
             "coordinates (gdaltransform -t_srs converts)")},
      {{"view", "-ox", "500230", "-oy", "4099745", "geo.tif", "out.tif"}, 1,
       fails("the point 500230,4099745 lies outside geo.tif, whose extent is x -113 to -112.977, y 36.983 to 37; "
             "geo.tif is in longitude and latitude (X the longitude), and the point is not")},
      // The input.
      {{"view", "--cell", "1,1", "folder", "out.tif"}, 1,
       fails("cannot open folder: it is a folder that GDAL reads no raster from")},
      {{"view", "--cell", "1,1", "missing.tif", "out.tif"}, 1, fails("cannot open missing.tif: no such file")},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult r = run_harnolt_args(root.dir(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(root.exists("out.tif"));
  }
}

// A file the user cannot read: the system's reason, not a raster failure.
// Root reads every file, so as root the program runs as nobody.
TEST(Messages, UnreadableInputNamesThePermission) {
  TempRoot root;
  write_tif(root.path("dem.tif"), utm_dem());
  ASSERT_EQ(chmod(root.path("dem.tif").c_str(), 0), 0);
  RunResult r;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(root.dir().c_str(), 0777), 0);
    RunSetup as_nobody;
    as_nobody.shell =
        "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" view --cell 1,1 dem.tif out.tif";
    r = run_harnolt(root.dir(), "", as_nobody);
  } else {
    r = view(root, {"--cell", "1,1", "dem.tif", "out.tif"});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "harnolt: cannot open dem.tif: Permission denied\n");
  EXPECT_FALSE(root.exists("out.tif"));
}

// OUTPUT that is INPUT under any name (the same path, another spelling, a
// link, a hard link), or the raw pair's descriptor that is INPUT's: refused
// even with --overwrite, and INPUT stays as it was.
TEST(Messages, OutputThatIsInputIsRefusedEvenWithOverwrite) {
  TempRoot root;
  write_tif(root.path("dem.tif"), utm_dem());
  fs::create_directories(root.path("sub"));
  fs::create_symlink("dem.tif", root.path("link.tif"));
  fs::create_hard_link(root.path("dem.tif"), root.path("hard.tif"));
  root.write("d_m2.raw", cells16(std::vector<unsigned>(35, 40)));
  root.write("d_m2.txt", "5\n7\n2\n40\n40\n10\n");
  fs::create_hard_link(root.path("d_m2.txt"), root.path("r.txt"));
  const std::string before = root.read("dem.tif"), raw_before = root.read("d_m2.txt");
  struct Case {
    std::string input, output, err;
  };
  const std::string never = "; harnolt never writes over its input";
  for (const Case &c : std::vector<Case>{
           {"dem.tif", "dem.tif", "OUTPUT dem.tif is INPUT dem.tif (the same file)" + never},
           {"dem.tif", "./sub/../dem.tif", "OUTPUT ./sub/../dem.tif is INPUT dem.tif (the same file)" + never},
           {"dem.tif", "link.tif", "OUTPUT link.tif is INPUT dem.tif (the same file)" + never},
           {"link.tif", "hard.tif", "OUTPUT hard.tif is INPUT link.tif (the same file)" + never},
           {"d_m2.raw", "r.raw", "r.txt is d_m2.txt of INPUT (the same file)" + never},
       })
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(c.input + " -> " + c.output + (overwrite ? " --overwrite" : ""));
      std::vector<std::string> args = {"-q", "--cell", "1,1", c.input, c.output};
      if (c.output == "r.raw") args.insert(args.begin(), {"--of", "raw"});
      if (overwrite) args.insert(args.begin(), "--overwrite");
      const RunResult r = view(root, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "harnolt: " + c.err + "\n");
    }
  EXPECT_EQ(root.read("dem.tif"), before);
  EXPECT_EQ(root.read("d_m2.txt"), raw_before);
  EXPECT_FALSE(root.exists("r.raw"));
  for (const std::string &f : root.files()) EXPECT_EQ(f.find(".part-"), std::string::npos) << f;
}

}  // namespace
