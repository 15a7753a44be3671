// The line of sight on a DEM in degrees against the same relief reprojected
// to metres, driven through the engine's API (bench/geodesic_table.sh runs it
// and prints the table, docs/geodesic.md quotes it):
//
//   harnolt_geodesic_bench dem N OUT.raw                 a fractal of N x N float32 cells, Zion-like heights (1100 m and up)
//   harnolt_geodesic_bench view IN.tif OUT.tif LON LAT [--height H] [--max-distance D] [--threads N]
//       the viewshed from the cell holding (LON, LAT), a byte a cell (0 hidden, 1 visible, 2 out of
//       range, 3 nodata, the nodata value), the grid in degrees through TerrainView::geographic
//       (the ellipsoid from the CRS) or in metres from the pixel sizes; prints the cell, the
//       visible share and the engine's time. --flat on a grid in degrees takes instead the cells
//       as rectangles of the size they have at the observer's latitude (a plane, for contrast)
//   harnolt_geodesic_bench compare A.tif B.tif           agreement and Jaccard of the visible cells
//       over the cells that have a value in both (nonzero is visible unless it is the nodata value)
//   harnolt_geodesic_bench range VS.tif LON LAT D        cells out of range against cells whose
//       geodesic distance from the observer's cell centre (PROJ's geodesic, Karney's algorithm)
//       exceeds D metres: how many of each and how many differ
#include <gdal.h>
#include <geodesic.h>
#include <ogr_srs_api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "harnolt_geodesic_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Raster {
  std::int64_t rows = 0, cols = 0;
  double gt[6] = {};
  std::string wkt;
  bool has_nodata = false;
  double nodata = 0;
  std::vector<float> z;
};

Raster read(const char *path) {
  GDALDatasetH ds = GDALOpen(path, GA_ReadOnly);
  if (ds == nullptr) fail(std::string("cannot open ") + path);
  Raster r;
  r.rows = GDALGetRasterYSize(ds);
  r.cols = GDALGetRasterXSize(ds);
  if (GDALGetGeoTransform(ds, r.gt) != CE_None || r.gt[2] != 0 || r.gt[4] != 0) fail("no north-up georeferencing");
  r.wkt = GDALGetProjectionRef(ds);
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  int has = 0;
  r.nodata = GDALGetRasterNoDataValue(b, &has);
  r.has_nodata = has != 0;
  r.z.resize(static_cast<std::size_t>(r.rows * r.cols));
  if (GDALRasterIO(b, GF_Read, 0, 0, static_cast<int>(r.cols), static_cast<int>(r.rows), r.z.data(),
                   static_cast<int>(r.cols), static_cast<int>(r.rows), GDT_Float32, 0, 0) != CE_None)
    fail(std::string("cannot read ") + path);
  GDALClose(ds);
  return r;
}

OGRSpatialReferenceH srs_of(const Raster &r) {
  OGRSpatialReferenceH s = OSRNewSpatialReference(r.wkt.c_str());
  if (s == nullptr || r.wkt.empty()) fail("no coordinate reference system");
  OSRSetAxisMappingStrategy(s, OAMS_TRADITIONAL_GIS_ORDER);
  return s;
}

// The cell that holds (lon, lat), in the raster's own coordinates.
void cell_of(const Raster &r, double lon, double lat, std::int64_t &row, std::int64_t &col) {
  OGRSpatialReferenceH s = srs_of(r);
  double x = lon, y = lat;
  if (!OSRIsGeographic(s)) {
    OGRSpatialReferenceH wgs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(wgs, 4326);
    OSRSetAxisMappingStrategy(wgs, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(wgs, s);
    if (t == nullptr || !OCTTransform(t, 1, &x, &y, nullptr)) fail("cannot transform the observer's point");
    OCTDestroyCoordinateTransformation(t);
    OSRDestroySpatialReference(wgs);
  }
  OSRDestroySpatialReference(s);
  col = static_cast<std::int64_t>(std::floor((x - r.gt[0]) / r.gt[1]));
  row = static_cast<std::int64_t>(std::floor((y - r.gt[3]) / r.gt[5]));
  if (row < 0 || row >= r.rows || col < 0 || col >= r.cols) fail("the observer lies outside the raster");
}

void write_bytes(const char *path, const Raster &like, const std::vector<unsigned char> &cells) {
  GDALDriverH gtiff = GDALGetDriverByName("GTiff");
  const char *opts[] = {"COMPRESS=DEFLATE", nullptr};
  GDALDatasetH ds = GDALCreate(gtiff, path, static_cast<int>(like.cols), static_cast<int>(like.rows), 1, GDT_Byte,
                               const_cast<char **>(opts));
  if (ds == nullptr) fail(std::string("cannot create ") + path);
  GDALSetGeoTransform(ds, const_cast<double *>(like.gt));
  GDALSetProjection(ds, like.wkt.c_str());
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(b, harnolt::no_elevation);
  if (GDALRasterIO(b, GF_Write, 0, 0, static_cast<int>(like.cols), static_cast<int>(like.rows),
                   const_cast<unsigned char *>(cells.data()), static_cast<int>(like.cols), static_cast<int>(like.rows),
                   GDT_Byte, 0, 0) != CE_None)
    fail(std::string("cannot write ") + path);
  GDALClose(ds);
}

int make_dem(int argc, char **argv) {
  if (argc != 4) fail("dem N OUT.raw");
  const std::int64_t n = std::atoll(argv[2]);
  if (n < 2) fail("N must be at least 2");
  std::vector<float> z = bench::fractal(n, 2026);
  // Heights of Zion's country: 1100 m and up (1438 to 2379 m at 1200 x 1200).
  for (float &v : z) v = 1100 + 1.1f * v;
  FILE *f = std::fopen(argv[3], "wb");
  if (f == nullptr || std::fwrite(z.data(), sizeof(float), z.size(), f) != z.size() || std::fclose(f) != 0)
    fail(std::string("cannot write ") + argv[3]);
  std::int64_t top = 0;
  for (std::size_t i = 1; i < z.size(); ++i)
    if (z[i] > z[static_cast<std::size_t>(top)]) top = static_cast<std::int64_t>(i);
  std::printf("highest cell: row %lld column %lld\n", static_cast<long long>(top / n), static_cast<long long>(top % n));
  return 0;
}

int view(int argc, char **argv) {
  if (argc < 6) fail("view IN.tif OUT.tif LON LAT [--height H] [--max-distance D] [--threads N]");
  const Raster r = read(argv[2]);
  const double lon = std::atof(argv[4]), lat = std::atof(argv[5]);
  harnolt::Options opt;
  harnolt::Observer eye;
  eye.height = 2;
  bool flat = false;
  for (int i = 6; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--flat") {
      flat = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) fail("no value for " + a);
    if (a == "--height") eye.height = std::atof(argv[i + 1]);
    else if (a == "--max-distance") opt.max_distance = std::atof(argv[i + 1]);
    else if (a == "--threads") opt.threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else fail("unknown option " + a);
  }
  cell_of(r, lon, lat, eye.row, eye.col);
  harnolt::TerrainView v;
  v.cells = r.z.data();
  v.type = harnolt::CellType::float32;
  v.rows = r.rows;
  v.cols = r.cols;
  v.has_nodata = r.has_nodata;
  v.nodata = r.nodata;
  OGRSpatialReferenceH s = srs_of(r);
  if (OSRIsGeographic(s)) {
    OGRErr err = OGRERR_NONE;
    v.geographic.on = true;
    v.geographic.lon0 = r.gt[0] + r.gt[1] / 2;
    v.geographic.lat0 = r.gt[3] + r.gt[5] / 2;
    v.geographic.dlon = r.gt[1];
    v.geographic.dlat = r.gt[5];
    v.geographic.semi_major = OSRGetSemiMajor(s, &err);
    const double inv = OSRGetInvFlattening(s, &err);
    v.geographic.flattening = inv > 0 ? 1 / inv : 0;
    if (flat) {
      // The principal radii at the observer's latitude.
      const double a = v.geographic.semi_major, f = v.geographic.flattening, e2 = f * (2 - f);
      const double p = (v.geographic.lat0 + static_cast<double>(eye.row) * v.geographic.dlat) * M_PI / 180;
      const double w = 1 - e2 * std::sin(p) * std::sin(p);
      v.pixel_width = std::fabs(v.geographic.dlon) * M_PI / 180 * a / std::sqrt(w) * std::cos(p);
      v.pixel_height = std::fabs(v.geographic.dlat) * M_PI / 180 * a * (1 - e2) / (w * std::sqrt(w));
      v.geographic.on = false;
    }
  } else {
    const double unit = OSRGetLinearUnits(s, nullptr);
    v.pixel_width = std::fabs(r.gt[1]) * unit;
    v.pixel_height = std::fabs(r.gt[5]) * unit;
  }
  OSRDestroySpatialReference(s);
  const harnolt::Terrain terrain(v);
  std::vector<unsigned char> out(r.z.size());
  const auto t0 = std::chrono::steady_clock::now();
  const harnolt::Status st = harnolt::viewshed(terrain, eye, opt, harnolt::ResultView{out.data()});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (st != harnolt::Status::ok) fail(harnolt::status_text(st));
  std::int64_t seen = 0, valid = 0;
  for (unsigned char c : out) {
    seen += c == harnolt::visible;
    valid += c != harnolt::no_elevation;
  }
  write_bytes(argv[3], r, out);
  std::printf("cell %lld,%lld  %s  visible %.3f %%  %.3f s\n", static_cast<long long>(eye.row),
              static_cast<long long>(eye.col), v.geographic.on ? "degrees" : flat ? "flat cells" : "metres",
              100.0 * static_cast<double>(seen) / static_cast<double>(valid), secs);
  return 0;
}

// Visible: nonzero and not nodata; valid: not nodata and finite.
void classify(const Raster &r, std::vector<signed char> &out) {
  out.resize(r.z.size());
  for (std::size_t i = 0; i < r.z.size(); ++i) {
    const float v = r.z[i];
    const bool nd = !std::isfinite(v) || (r.has_nodata && v == r.nodata);
    out[i] = nd ? -1 : v == 1 ? 1 : 0;
  }
}

int compare(int argc, char **argv) {
  if (argc != 4) fail("compare A.tif B.tif");
  const Raster a = read(argv[2]), b = read(argv[3]);
  if (a.rows != b.rows || a.cols != b.cols) fail("the two rasters differ in size");
  std::vector<signed char> va, vb;
  classify(a, va);
  classify(b, vb);
  std::int64_t both = 0, either = 0, same = 0, n = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < va.size(); ++i) {
    if (va[i] < 0 || vb[i] < 0) continue;
    ++n;
    same += va[i] == vb[i];
    both += va[i] == 1 && vb[i] == 1;
    either += va[i] == 1 || vb[i] == 1;
    sa += va[i] == 1;
    sb += vb[i] == 1;
  }
  std::printf("cells %lld  visible %.3f %% / %.3f %%  agreement %.3f %%  jaccard %.2f %%\n", static_cast<long long>(n),
              100.0 * static_cast<double>(sa) / static_cast<double>(n), 100.0 * static_cast<double>(sb) / static_cast<double>(n),
              100.0 * static_cast<double>(same) / static_cast<double>(n),
              either ? 100.0 * static_cast<double>(both) / static_cast<double>(either) : 100.0);
  return 0;
}

int range(int argc, char **argv) {
  if (argc != 6) fail("range VS.tif LON LAT D");
  const Raster r = read(argv[2]);
  OGRSpatialReferenceH s = srs_of(r);
  if (!OSRIsGeographic(s)) fail("range wants a raster in degrees");
  OGRErr err = OGRERR_NONE;
  const double a = OSRGetSemiMajor(s, &err), inv = OSRGetInvFlattening(s, &err);
  OSRDestroySpatialReference(s);
  geod_geodesic g;
  geod_init(&g, a, inv > 0 ? 1 / inv : 0);
  std::int64_t row, col;
  cell_of(r, std::atof(argv[3]), std::atof(argv[4]), row, col);
  const double limit = std::atof(argv[5]);
  const auto lon = [&](double c) { return r.gt[0] + (c + 0.5) * r.gt[1]; };
  const auto lat = [&](double y) { return r.gt[3] + (y + 0.5) * r.gt[5]; };
  std::int64_t out = 0, beyond = 0, differ = 0;
  for (std::int64_t y = 0; y < r.rows; ++y)
    for (std::int64_t x = 0; x < r.cols; ++x) {
      const float v = r.z[static_cast<std::size_t>(y * r.cols + x)];
      if (v == static_cast<float>(harnolt::no_elevation)) continue;
      double d = 0;
      geod_inverse(&g, lat(double(row)), lon(double(col)), lat(double(y)), lon(double(x)), &d, nullptr, nullptr);
      const bool is_out = v == static_cast<float>(harnolt::out_of_range), far = d > limit;
      out += is_out;
      beyond += far;
      differ += is_out != far;
    }
  std::printf("out of range %lld  beyond %.0f m %lld  differ %lld\n", static_cast<long long>(out), limit,
              static_cast<long long>(beyond), static_cast<long long>(differ));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  GDALAllRegister();
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "dem") return make_dem(argc, argv);
  if (what == "view") return view(argc, argv);
  if (what == "compare") return compare(argc, argv);
  if (what == "range") return range(argc, argv);
  fail("dem | view | compare | range (see the top of bench/geodesic_bench.cpp)");
}
