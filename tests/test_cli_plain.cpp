// harnolt view without GDAL's libraries: a raw DEM or a plain GeoTIFF read,
// and the raw pair or a GeoTIFF of the default options written, through
// libtiff, with every other run handed to GDAL. Each case runs the built
// program twice, as it chooses and with the GDAL path forced
// (HARNOLT_VIA_GDAL=1): the same cells, type, geotransform, CRS (as GDAL
// reads it), nodata value and messages; --verbose says which path ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>

#include "harness.h"
#include "support/gdal_raster.h"

namespace {

const std::string kPlain = "harnolt: without GDAL: INPUT and OUTPUT read and written by harnolt itself\n";

// The program in the root's folder, by the shell, with the GDAL path forced
// when asked.
RunResult view(const TempRoot &root, const std::vector<std::string> &args, bool via_gdal = false,
               const std::string &limits = "") {
  RunSetup how;
  how.shell = limits + (via_gdal ? "HARNOLT_VIA_GDAL=1 " : "") + "exec \"$0\" view";
  for (const std::string &a : args) how.shell += " '" + a + "'";
  return run_harnolt(root.dir(), "", how);
}

// Standard error without the verbose line that names the path, and with the
// summary's time left out: what both paths must say alike.
std::string said(std::string err) {
  for (const std::string &line : {kPlain}) {
    const std::size_t at = err.find(line);
    if (at != std::string::npos) err.erase(at, line.size());
  }
  if (const std::size_t at = err.rfind("), "); at != std::string::npos) err.erase(at + 1);
  return err;
}

// Rolling relief with ridges, in whole metres from base.
std::vector<double> relief(int rows, int cols, double base, double span) {
  std::vector<double> v;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      v.push_back(base + std::round(span * (0.5 * std::sin(i * 0.37 + 1) * std::cos(j * 0.29) +
                                             0.3 * std::sin(i * 1.3 + j * 1.9))));
  return v;
}

// r as a GeoTIFF made by GDAL with these creation options ("" for none): a
// copy of the harness's GeoTIFF of it.
void write_with(const fs::path &p, const Raster &r, const std::string &options) {
  const fs::path plain = p.string() + ".plain.tif";
  write_tif(plain, r);
  char **co = CSLTokenizeString(options.c_str());
  GDALDatasetH src = GDALOpen(plain.c_str(), GA_ReadOnly);
  ASSERT_NE(src, nullptr);
  GDALDatasetH ds = GDALCreateCopy(GDALGetDriverByName("GTiff"), p.c_str(), src, FALSE, co, nullptr, nullptr);
  CSLDestroy(co);
  ASSERT_NE(ds, nullptr);
  GDALClose(ds);
  GDALClose(src);
  fs::remove(plain);
}

void expect_same_result(const fs::path &a, const fs::path &b) {
  const Raster ra = read_raster(a), rb = read_raster(b);
  EXPECT_EQ(ra.driver, rb.driver);
  EXPECT_EQ(ra.rows, rb.rows);
  EXPECT_EQ(ra.cols, rb.cols);
  EXPECT_EQ(ra.type, rb.type);
  EXPECT_EQ(ra.gt, rb.gt);
  EXPECT_EQ(ra.wkt, rb.wkt);
  EXPECT_EQ(ra.has_nodata, rb.has_nodata);
  EXPECT_EQ(ra.nodata, rb.nodata);
  EXPECT_EQ(ra.cells, rb.cells);
}

// A DEM of 300 rows and 290 columns (two tile rows and a part, and tiles cut
// at the right edge), with a nodata cell where the type has one.
Raster dem(GDALDataType type, double base, int epsg, bool georeferenced, bool nodata, double nodata_value) {
  Raster r;
  r.rows = 300, r.cols = 290;
  r.type = type;
  r.cells = relief(r.rows, r.cols, base, 80);
  if (type == GDT_Float32)
    for (std::size_t k = 0; k < r.cells.size(); ++k) r.cells[k] += 0.25 * static_cast<double>(k % 7);
  if (georeferenced) {
    r.gt = epsg == 4326 ? std::vector<double>{14.5, 0.0003, 0, 46.2, 0, -0.00025}
                        : std::vector<double>{500000, 20, 0, 4100000, 0, -25};
  }
  if (epsg != 0) r.wkt = epsg_wkt(epsg);
  r.has_nodata = nodata;
  r.nodata = nodata_value;
  if (nodata) r.cells[40 * 290 + 17] = r.cells[299 * 290 + 289] = nodata_value;
  return r;
}

// Plain GeoTIFFs of every cell type GDAL's path reads, stored in strips or
// tiles, compressed or not, in either byte order, with or without nodata, a
// CRS in metres or in degrees, or no georeferencing at all: the plain path
// takes each, for both methods and a mode of values, and writes what the
// GDAL path writes; the raw pair as well.
TEST(WithoutGdal, PlainGeoTiffsGiveTheGdalPathsResults) {
  struct Case {
    std::string name;
    Raster raster;
    std::string options;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"int16 tiles deflate, nodata, UTM", dem(GDT_Int16, 600, 32633, true, true, -32768),
       "TILED=YES COMPRESS=DEFLATE"},
      {"uint16 strips, degrees", dem(GDT_UInt16, 900, 4326, true, false, 0), ""},
      {"int32 tiles lzw predictor, nodata, no CRS", dem(GDT_Int32, -50, 0, true, true, -99999),
       "TILED=YES BLOCKXSIZE=128 BLOCKYSIZE=64 COMPRESS=LZW PREDICTOR=2"},
      {"uint32 strips packbits, big-endian, no georeferencing", dem(GDT_UInt32, 100, 0, false, true, 7),
       "COMPRESS=PACKBITS ENDIANNESS=BIG BLOCKYSIZE=7"},
      {"float32 tiles zstd, nodata, ETRS89 UTM", dem(GDT_Float32, 300, 25832, true, true, -9999),
       "TILED=YES COMPRESS=ZSTD PREDICTOR=3"},
      {"float32 strips, nodata nan, degrees", dem(GDT_Float32, 1200, 4326, true, true, nan), "COMPRESS=DEFLATE"},
      {"byte strips, UTM", dem(GDT_Byte, 40, 32633, true, false, 0), ""},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"--method", "walk"},
      {"--method", "los"},
      {"--mode", "ground", "--max-distance", "3000"},
      {"--method", "walk", "--of", "raw"},
  };
  for (const Case &c : cases) {
    TempRoot root;
    write_with(root.path("dem.tif"), c.raster, c.options);
    for (const auto &run : runs) {
      SCOPED_TRACE(c.name + ": " + run[0] + " " + run[1] + (run.size() > 2 ? " " + run[2] : ""));
      const bool raw = run.back() == "raw";
      const std::string a = raw ? "a.raw" : "a.tif", b = raw ? "b.raw" : "b.tif";
      std::vector<std::string> args = run;
      args.insert(args.end(), {"--verbose", "--overwrite", "--cell", "150,140", "dem.tif"});
      std::vector<std::string> args_a = args, args_b = args;
      args_a.push_back(a);
      args_b.push_back(b);
      const RunResult plain = view(root, args_a), gdal = view(root, args_b, true);
      EXPECT_EQ(plain.err.rfind(kPlain, 0), 0u) << plain.err;
      EXPECT_EQ(gdal.err.find(kPlain), std::string::npos) << gdal.err;
      EXPECT_EQ(said(plain.err), said(gdal.err));
      // The line of sight on no georeferencing fails alike on both.
      ASSERT_EQ(plain.status, gdal.status) << plain.err;
      ASSERT_EQ(plain.status, c.raster.gt.empty() && run[1] != "walk" ? 1 : 0) << plain.err;
      if (plain.status != 0) continue;
      if (raw) {
        EXPECT_EQ(root.read(a), root.read(b));
        EXPECT_EQ(root.read("a.txt"), root.read("b.txt"));
      } else {
        expect_same_result(root.path(a), root.path(b));
      }
    }
  }
}

// The raw form, read without GDAL: its result pair is the GDAL path's, byte
// for byte, and so is a GeoTIFF made from it (no georeferencing, no CRS).
TEST(WithoutGdal, RawDemGivesTheGdalPathsResults) {
  TempRoot root;
  std::string cells;
  for (double v : relief(120, 130, 300, 60)) cells += static_cast<char>(static_cast<int>(v) & 0xff), cells += static_cast<char>(static_cast<int>(v) >> 8);
  root.write("dem_m2.raw", cells);
  root.write("dem_m2.txt", "120\n130\n2\n0\n400\n25\n");
  for (const std::string out : {"a.raw", "a.tif"}) {
    SCOPED_TRACE(out);
    const std::string other = "b" + out.substr(1);
    for (const char *method : {"walk", "los"}) {
      std::vector<std::string> args = {"--verbose", "--overwrite", "--method", method, "--cell", "60,70"};
      if (out == "a.raw") args.insert(args.end(), {"--of", "raw"});
      args.push_back("dem_m2.raw");
      std::vector<std::string> a = args, b = args;
      a.push_back(out);
      b.push_back(other);
      const RunResult plain = view(root, a), gdal = view(root, b, true);
      ASSERT_EQ(plain.status, 0) << plain.err;
      ASSERT_EQ(gdal.status, 0) << gdal.err;
      EXPECT_EQ(plain.err.rfind(kPlain, 0), 0u) << plain.err;
      EXPECT_EQ(said(plain.err), said(gdal.err));
      if (out == "a.raw") {
        EXPECT_EQ(root.read(out), root.read(other));
        EXPECT_EQ(root.read("a.txt"), root.read("b.txt"));
      } else {
        expect_same_result(root.path(out), root.path(other));
      }
    }
  }
}

// What the plain path cannot take whole goes to GDAL, as before: a scale and
// offset, a side file GDAL reads beside INPUT, a CRS outside the short
// table, cells that are points, two bands, overviews, another format, a
// creation option. --verbose says nothing of the plain path (the GDAL path's
// messages are as they were); the result is the forced GDAL path's.
TEST(WithoutGdal, EverythingElseGoesThroughGdal) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"scale", {"scaled.tif", "out.tif"}},
      {"aux.xml", {"aux.tif", "out.tif"}},
      {"tfw", {"tfw.tif", "out.tif"}},
      {"unknown CRS", {"swiss.tif", "out.tif"}},
      {"pixel is point", {"point.tif", "out.tif"}},
      {"two bands", {"two.tif", "out.tif"}},
      {"second band", {"--band", "2", "two_planes.tif", "out.tif"}},
      {"overviews", {"ovr.tif", "out.tif"}},
      {"another format", {"--of", "ENVI", "dem.tif", "out.img"}},
      {"creation option", {"--co", "COMPRESS=LZW", "dem.tif", "out.tif"}},
      {"not a TIFF", {"dem.img", "out.tif"}},
  };
  TempRoot root;
  const Raster base = dem(GDT_Int16, 600, 32633, true, true, -32768);
  write_with(root.path("dem.tif"), base, "TILED=YES");
  {
    gdal_once();
    GDALDatasetH src = GDALOpen(root.path("dem.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(src, nullptr);
    const auto copy = [&](const char *name, const char *driver, std::vector<const char *> co = {}) {
      co.push_back(nullptr);
      GDALDatasetH d = GDALCreateCopy(GDALGetDriverByName(driver), root.path(name).c_str(), src, FALSE,
                                      const_cast<char **>(co.data()), nullptr, nullptr);
      EXPECT_NE(d, nullptr) << name;
      return d;
    };
    GDALDatasetH d = copy("scaled.tif", "GTiff");
    GDALSetRasterScale(GDALGetRasterBand(d, 1), 0.5);
    GDALClose(d);
    GDALClose(copy("aux.tif", "GTiff"));
    root.write("aux.tif.aux.xml", "<PAMDataset><PAMRasterBand band=\"1\"><Offset>100</Offset></PAMRasterBand></PAMDataset>\n");
    GDALClose(copy("tfw.tif", "GTiff"));
    root.write("tfw.tfw", "20\n0\n0\n-25\n600010\n4200012.5\n");
    d = copy("swiss.tif", "GTiff");
    GDALSetProjection(d, epsg_wkt(2056).c_str());
    GDALClose(d);
    d = copy("point.tif", "GTiff");
    GDALSetMetadataItem(d, "AREA_OR_POINT", "Point", nullptr);
    GDALClose(d);
    GDALClose(copy("dem.img", "HFA"));
    d = copy("ovr.tif", "GTiff");
    const int level = 2;
    EXPECT_EQ(GDALBuildOverviews(d, "NEAREST", 1, &level, 0, nullptr, nullptr, nullptr), CE_None);
    GDALClose(d);
    GDALClose(src);
    for (const char *name : {"two.tif", "two_planes.tif"}) {
      char **co = CSLSetNameValue(nullptr, "INTERLEAVE", std::string(name) == "two.tif" ? "PIXEL" : "BAND");
      GDALDatasetH t = GDALCreate(GDALGetDriverByName("GTiff"), root.path(name).c_str(), base.cols, base.rows, 2,
                                  GDT_Int16, co);
      CSLDestroy(co);
      ASSERT_NE(t, nullptr);
      GDALSetGeoTransform(t, const_cast<double *>(base.gt.data()));
      for (int band = 1; band <= 2; ++band)
        EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(t, band), GF_Write, 0, 0, base.cols, base.rows,
                               const_cast<double *>(base.cells.data()), base.cols, base.rows, GDT_Float64, 0, 0),
                  CE_None);
      GDALClose(t);
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--verbose", "--overwrite", "--cell", "150,140"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = view(root, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(kPlain), std::string::npos) << r.err;
    const std::string out = c.args.back(), forced = "forced_" + out;
    std::vector<std::string> again = args;
    again.back() = forced;
    ASSERT_EQ(view(root, again, true).status, 0);
    expect_same_result(root.path(out), root.path(forced));
  }
}

// A write without GDAL that fails once some bands are out (a file-size limit
// below the result's size): one line after the path's, status 1, the earlier
// result as it was, no temporary left; for both methods.
TEST(WithoutGdal, AWriteFailingMidwayLeavesTheEarlierResult) {
  TempRoot root;
  // Noise on a slope seen from its foot: a result that compresses poorly.
  Raster r;
  r.rows = 3000, r.cols = 2000;
  r.type = GDT_Int16;
  std::uint32_t seed = 7;
  for (int i = 0; i < r.rows; ++i)
    for (int j = 0; j < r.cols; ++j) {
      seed = seed * 1664525u + 1013904223u;
      r.cells.push_back(i * i / 200 + static_cast<int>(seed >> 27));
    }
  r.gt = {500000, 20, 0, 4100000, 0, -20};
  r.wkt = epsg_wkt(32633);
  write_with(root.path("dem.tif"), r, "TILED=YES");
  for (const char *method : {"walk", "los"}) {
    SCOPED_TRACE(method);
    const std::vector<std::string> args = {"--verbose", "-q", "--overwrite", "--method", method, "--cell", "0,1000",
                                           "dem.tif", "out.tif"};
    const RunResult whole = view(root, args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.err, kPlain);
    const std::string earlier = root.read("out.tif");
    ASSERT_GT(earlier.size(), 8192u);
    const RunResult cut = view(root, args, false, "ulimit -f " + std::to_string(earlier.size() / 3 / 512) + "; ");
    EXPECT_EQ(cut.status, 1) << cut.err;
    ASSERT_EQ(cut.err.rfind(kPlain, 0), 0u) << cut.err;
    const std::string line = cut.err.substr(kPlain.size());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << cut.err;
    EXPECT_EQ(line.rfind("harnolt: cannot write out.tif: ", 0), 0u) << cut.err;
    EXPECT_NE(line.find("file-size limit"), std::string::npos) << cut.err;
    EXPECT_EQ(root.read("out.tif"), earlier);
    EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "out.tif"}));
  }
}

}  // namespace
