/*
 * Makes the list of observers for a run in one of two ways: from the features of a vector file, or
 * from the DEM's size alone. File points begin as coordinates, pass through a transform where the
 * reference systems differ, and are then given a cell by place; generated points begin as cells
 * and get their coordinates from centre. Points are appended in the order they are met. The file
 * reader stops at its first bad feature with the reason in error, and points read before it stay
 * in the caller's vector.
 */
#include "cli/observers.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "cli/raster_io.h"

namespace cli {

namespace {

// GDAL's last error as a tail for a message, ": text" or nothing. That error persists between
// calls, so callers reset it just before the call they report on.
std::string gdal_reason() {
  const char *m = CPLGetLastErrorMsg();
  return m != nullptr && *m != '\0' ? std::string(": ") + m : std::string();
}

// The cell of (x, y) through a north-up geotransform.
void place(const InputDem &dem, ObserverPoint &p) {
  const double *gt = dem.geotransform();
  // gt[5] is negative in a north-up DEM, so rows grow southward. With gt[0] = 1000 and gt[1] = 10,
  // x = 1025 gives floor(2.5), column 2. The rotation terms are left out, which is why
  // read_observer_file refuses a rotated DEM first.
  const double c = std::floor((p.x - gt[0]) / gt[1]), r = std::floor((p.y - gt[3]) / gt[5]);
  // Compared as doubles before any cast: a huge or NaN value fails here and never reaches the
  // conversion to an integer. A point on the far edge (c equal to cols) is outside, one on the
  // near edge inside.
  p.inside = c >= 0 && c < dem.cols() && r >= 0 && r < dem.rows();
  p.row = p.inside ? static_cast<std::int64_t>(r) : 0;
  p.col = p.inside ? static_cast<std::int64_t>(c) : 0;
}

// The centre of a cell in the DEM's coordinates (its cell indices without a
// geotransform).
void centre(const InputDem &dem, ObserverPoint &p) {
  const double *gt = dem.geotransform();
  // The half moves from the cell's corner to its centre. The full affine form below keeps
  // generated observers right on a rotated DEM too.
  const double c = static_cast<double>(p.col) + 0.5, r = static_cast<double>(p.row) + 0.5;
  p.x = dem.georeferenced() ? gt[0] + c * gt[1] + r * gt[2] : c;
  p.y = dem.georeferenced() ? gt[3] + c * gt[4] + r * gt[5] : r;
}

// A CSV's first line, to tell longitude and latitude columns from X and Y.
bool csv_in_degrees(const std::string &path) {
  std::ifstream in(path);
  std::string head;
  if (!std::getline(in, head)) return false;
  // The unsigned char cast is needed because tolower is undefined for negative values, which bytes
  // above 127 can be.
  for (char &ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto has = [&](const char *name) {
    const std::string n = name;
    // Looks for name as a whole column title: "lon" inside "colony" does not count, and the search
    // goes on after a rejected match. A carriage return also ends a title, for files with CRLF
    // line ends.
    for (std::size_t at = 0; (at = head.find(n, at)) != std::string::npos; at += n.size()) {
      const bool start = at == 0 || head[at - 1] == ',' || head[at - 1] == '"' || head[at - 1] == ' ';
      const std::size_t end = at + n.size();
      const bool stop = end == head.size() || head[end] == ',' || head[end] == '"' || head[end] == ' ' || head[end] == '\r';
      if (start && stop) return true;
    }
    return false;
  };
  return (has("lon") || has("longitude")) && (has("lat") || has("latitude"));
}

// Lets unique_ptr own the C API's handles, so that leaving a loop early still releases them.
struct SrsFree {
  void operator()(void *s) const { OSRDestroySpatialReference(static_cast<OGRSpatialReferenceH>(s)); }
};
struct TransformFree {
  void operator()(void *t) const { OCTDestroyCoordinateTransformation(static_cast<OGRCoordinateTransformationH>(t)); }
};

}  // namespace

// Opens the file, then for each layer checks the fields, settles the transform and reads the
// features. Once the dataset is open, failures clear ok instead of returning, so that control
// reaches GDALClose.
bool read_observer_file(const std::string &path, const std::string &height_field, const std::string &radius_field,
                        const InputDem &dem, std::vector<ObserverPoint> &points, std::string &error) {
  const double *gt = dem.geotransform();
  if (!dem.georeferenced()) {
    error = "--observers needs a georeferenced INPUT; it has no geotransform (use --observer-spacing or --every)";
    return false;
  }
  if (gt[2] != 0 || gt[4] != 0) {
    error = "--observers needs a north-up INPUT; its geotransform is rotated";
    return false;
  }
  const bool csv = path.size() > 4 && EQUAL(path.c_str() + path.size() - 4, ".csv");
  char **open_options = nullptr;
  if (csv) {
    // Tells the CSV driver which columns to build point geometries from; the latter two names of
    // each list are the ones csv_in_degrees looks for.
    open_options = CSLSetNameValue(open_options, "X_POSSIBLE_NAMES", "X,lon,longitude");
    open_options = CSLSetNameValue(open_options, "Y_POSSIBLE_NAMES", "Y,lat,latitude");
    open_options = CSLSetNameValue(open_options, "EMPTY_STRING_AS_NULL", "YES");  // an empty field: none
  }
  CPLErrorReset();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, open_options, nullptr);
  CSLDestroy(open_options);
  if (ds == nullptr) {
    error = "cannot open " + path + " as a vector file" + gdal_reason();
    return false;
  }
  // Stays null when the DEM has no reference system; file coordinates are then taken as they are,
  // without a transform.
  std::unique_ptr<void, SrsFree> dem_srs;
  if (!dem.crs_wkt().empty()) {
    dem_srs.reset(OSRNewSpatialReference(dem.crs_wkt().c_str()));
    // Keeps x as longitude or easting, as the geotransform has it. Without this a geographic
    // system may put latitude first and swap the two.
    if (dem_srs) OSRSetAxisMappingStrategy(static_cast<OGRSpatialReferenceH>(dem_srs.get()), OAMS_TRADITIONAL_GIS_ORDER);
  }
  bool ok = true;
  for (int l = 0; ok && l < GDALDatasetGetLayerCount(ds); ++l) {
    OGRLayerH layer = GDALDatasetGetLayer(ds, l);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const std::string lname = OGR_L_GetName(layer);
    // Finds a named field and checks its type; an empty name gives index -1, which number below
    // takes as no value.
    const auto field = [&](const std::string &name, int &index) {
      index = -1;
      if (name.empty()) return true;
      index = OGR_FD_GetFieldIndex(defn, name.c_str());
      if (index < 0) {
        error = path + ": layer " + lname + " has no field " + name;
        return false;
      }
      const OGRFieldType t = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, index));
      // A CSV's columns are text unless told otherwise: read as numbers.
      if (t != OFTInteger && t != OFTInteger64 && t != OFTReal && !(csv && t == OFTString)) {
        error = path + ": field " + name + " of layer " + lname + " is not a number";
        return false;
      }
      return true;
    };
    int hi = -1, ri = -1;
    if (!field(height_field, hi) || !field(radius_field, ri)) {
      ok = false;
      break;
    }
    const int id_field = OGR_FD_GetFieldIndex(defn, "id");
    // Points in another coordinate reference system than the DEM's come
    // through a transform; a CSV of longitudes and latitudes is in WGS 84.
    std::unique_ptr<void, SrsFree> own_srs;
    // This handle belongs to the layer and is not freed here; only a system made for a CSV is
    // owned, by own_srs.
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    if (srs == nullptr && csv && csv_in_degrees(path)) {
      own_srs.reset(OSRNewSpatialReference(nullptr));
      OSRSetWellKnownGeogCS(static_cast<OGRSpatialReferenceH>(own_srs.get()), "WGS84");
      srs = static_cast<OGRSpatialReferenceH>(own_srs.get());
    }
    std::unique_ptr<void, TransformFree> to_dem;
    if (srs != nullptr && dem_srs && !OSRIsSame(srs, static_cast<OGRSpatialReferenceH>(dem_srs.get()))) {
      // Works on a clone because setting the axis order would otherwise change the layer's own
      // object.
      std::unique_ptr<void, SrsFree> from(OSRClone(srs));
      OSRSetAxisMappingStrategy(static_cast<OGRSpatialReferenceH>(from.get()), OAMS_TRADITIONAL_GIS_ORDER);
      CPLErrorReset();
      to_dem.reset(OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(from.get()),
                                                  static_cast<OGRSpatialReferenceH>(dem_srs.get())));
      if (!to_dem) {
        error = "cannot transform the points of " + path + " into INPUT's coordinate reference system" + gdal_reason();
        ok = false;
        break;
      }
    }
    OGR_L_ResetReading(layer);
    // The loop's step destroys the feature, so errors in the body use continue, not break: the
    // feature is freed, then the cleared ok ends the loop before another is fetched.
    for (OGRFeatureH f; ok && (f = OGR_L_GetNextFeature(layer)) != nullptr; OGR_F_Destroy(f)) {
      ObserverPoint p;
      p.id = id_field >= 0 && OGR_F_IsFieldSetAndNotNull(f, id_field) ? OGR_F_GetFieldAsString(f, id_field)
                                                                       : std::to_string(OGR_F_GetFID(f));
      OGRGeometryH g = OGR_F_GetGeometryRef(f);
      // wkbFlatten drops the Z and M marks, so a point with a height passes while a multipoint is
      // refused.
      if (g == nullptr || OGR_G_IsEmpty(g) || wkbFlatten(OGR_G_GetGeometryType(g)) != wkbPoint) {
        error = path + ": feature " + p.id + " has no point geometry";
        ok = false;
        continue;
      }
      p.x = OGR_G_GetX(g, 0);
      p.y = OGR_G_GetY(g, 0);
      if (to_dem && !OCTTransform(static_cast<OGRCoordinateTransformationH>(to_dem.get()), 1, &p.x, &p.y, nullptr)) {
        error = path + ": feature " + p.id + " cannot be transformed into INPUT's coordinate reference system";
        ok = false;
        continue;
      }
      // Reads a field through its text, which serves number fields and CSV text alike. The whole
      // text must be a number: "12 m", "-1" and "inf" are refused. A null field leaves out empty.
      const auto number = [&](int index, std::optional<double> &out, const std::string &name) {
        if (index < 0 || !OGR_F_IsFieldSetAndNotNull(f, index)) return true;
        const char *text = OGR_F_GetFieldAsString(f, index);
        char *end = nullptr;
        const double v = std::strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) {
          error = path + ": feature " + p.id + " has " + name + " '" + text + "', not a number of 0 or more";
          return false;
        }
        out = v;
        return true;
      };
      if (!number(hi, p.height, height_field) || !number(ri, p.radius, radius_field)) {
        ok = false;
        continue;
      }
      // A point outside the DEM is kept, with inside false and row and col 0, so inside must be
      // tested before its cell is used.
      place(dem, p);
      points.push_back(std::move(p));
    }
  }
  GDALClose(ds);
  return ok;
}

// n is the step of both loops and must be at least 1. With 4 rows, 5 columns and n = 3 the cells
// (row, column) are (0,0), (3,0), (0,3), (3,3), with ids 1 to 4.
std::vector<ObserverPoint> spaced_observers(const InputDem &dem, int n) {
  std::vector<ObserverPoint> points;
  for (std::int64_t c = 0; c < dem.cols(); c += n)
    for (std::int64_t r = 0; r < dem.rows(); r += n) {
      ObserverPoint p;
      p.id = std::to_string(points.size() + 1);
      p.row = r;
      p.col = c;
      centre(dem, p);
      points.push_back(std::move(p));
    }
  return points;
}

std::vector<ObserverPoint> block_observers(const InputDem &dem, int n) {
  const auto middle = [n](std::int64_t first, std::int64_t size) {
    // The block's size is cut at the DEM's edge before halving. With n = 4 and size 10, the block
    // at 0 gives 0 + 3 / 2 = 1 and the partial block at 8, two cells long, gives 8 + 1 / 2 = 8. An
    // even block takes the earlier of its two middle cells.
    return first + (std::min<std::int64_t>(n, size - first) - 1) / 2;
  };
  std::vector<ObserverPoint> points;
  for (std::int64_t r = 0; r < dem.rows(); r += n)
    for (std::int64_t c = 0; c < dem.cols(); c += n) {
      ObserverPoint p;
      p.id = std::to_string(points.size() + 1);
      p.row = middle(r, dem.rows());
      p.col = middle(c, dem.cols());
      centre(dem, p);
      points.push_back(std::move(p));
    }
  return points;
}

}  // namespace cli
