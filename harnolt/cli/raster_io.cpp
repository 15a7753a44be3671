#include "cli/raster_io.h"
#include "cli/grid_work.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if HARNOLT_CLI_GDAL
#include <cpl_conv.h>
#include <cpl_minixml.h>
#include <cpl_multiproc.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_frmts.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>
#else
#include <strings.h>
#define EQUAL(a, b) (strcasecmp((a), (b)) == 0)
#endif

#include "cli/options.h"
#include "files/cell_format.h"
#include "files/geotiff.h"
#include "files/safe_file.h"

namespace cli {

namespace {

#if HARNOLT_CLI_GDAL
void CPL_STDCALL to_run(CPLErr kind, CPLErrorNum number, const char *msg) {
  if (auto *m = static_cast<GdalMessages *>(CPLGetErrorHandlerUserData())) m->add(kind, number, msg);
}

// "what: GDAL's reason" when GDAL gave one.
std::string with_reason(const std::string &what) {
  GdalMessages *m = GdalMessages::current();
  const std::string why = m != nullptr ? m->take_failure() : std::string();
  return why.empty() ? what : what + ": " + why;
}

void clear_failure() {
  if (GdalMessages *m = GdalMessages::current()) m->take_failure();
}

#endif

std::string errno_text() { return std::strerror(errno); }

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool file_exists(const std::string &p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

#if HARNOLT_CLI_GDAL
// Integer cells that GDAL converts to 32-bit integers without loss.
bool fits_int32(GDALDataType t) { return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_Int32; }
// Types every value of which a float holds exactly.
bool fits_float(GDALDataType t) { return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_Float32; }

bool is_floating(GDALDataType t) {
  return t == GDT_Float32 || t == GDT_Float64 || t == GDT_CFloat32 || t == GDT_CFloat64;
}

// Rows read at once: whole blocks of the band, at least 64 rows' worth.
int chunk_rows(GDALRasterBandH band, int rows) {
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  by = std::max(by, 1);
  const int blocks = std::max(1, (64 + by - 1) / by);
  return std::min(rows, static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(by) * blocks)));
}
#endif

// A pixel's width or height on the ground, in the unit of the CRS: real DEMs
// run from centimetres (or a billionth of a degree) to tens of kilometres;
// anything outside these bounds is a broken geotransform, under which every
// distance would round to nothing or to infinity.
constexpr double kLeastPixel = 1e-9;
constexpr int kMostPixel = 1000000000;
bool sane_pixel(double p) { return std::isfinite(p) && p >= kLeastPixel && p <= kMostPixel; }

// The lengths of a column's and a row's step on the ground (the absolute
// values of the pixel size for a north-up raster), checked.
bool pixel_sizes(const double *gt, const std::string &path, double &w, double &h, std::string &error) {
  w = std::hypot(gt[1], gt[4]);
  h = std::hypot(gt[2], gt[5]);
  const bool finite = std::all_of(gt, gt + 6, [](double v) { return std::isfinite(v); });
  if (finite && sane_pixel(w) && sane_pixel(h)) return true;
  char buf[160];
  std::snprintf(buf, sizeof buf, "gives a pixel size of %.17g x %.17g", w, h);
  error = "the geotransform of " + path + " " + (finite ? std::string(buf) : "is not finite") +
          "; a pixel size lies between 1e-09 and 1e+09";
  return false;
}

// Names GDAL would open from this process's own memory rather than from a
// file: "MEM:::DATAPOINTER=..." reads whatever the pointer points at,
// /vsimem/ files live in memory, and a name that is itself a dataset's XML
// can hold such sources. Why, when it is one.
[[maybe_unused]] bool in_process_name(const std::string &path, std::string &why) {
  std::string lower = path;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t first = lower.find_first_not_of(" \t\r\n");
  if (lower.find("mem:::") != std::string::npos || lower.find("numpy:::") != std::string::npos ||
      lower.find("datapointer=") != std::string::npos)
    why = "names a dataset in memory";
  else if (lower.find("/vsimem/") != std::string::npos || lower.rfind("/vsimem", 0) == 0)
    why = "names a file in memory";
  else if (first != std::string::npos && lower[first] == '<')
    why = "is the text of a dataset, not a file's name";
  else
    return false;
  return true;
}

#if HARNOLT_CLI_GDAL
// The same names met inside a file (a VRT's source) must not be opened
// either: GDAL's memory driver stops opening names for this process, while
// it still creates datasets in memory for the writing.
void no_datasets_by_pointer() {
  if (GDALDriver *mem = GetGDALDriverManager()->GetDriverByName("MEM"); mem != nullptr) {
    mem->pfnOpen = nullptr;
    mem->pfnIdentify = nullptr;
  }
}

// False when the band stores no block at all (a sparse GeoTIFF of nothing
// but its header, say): such a file claims a grid it does not hold, and the
// grids made for it would take memory for nothing but nodata.
bool holds_data(GDALRasterBandH band) {
  const int cols = GDALGetRasterBandXSize(band), rows = GDALGetRasterBandYSize(band);
  const int status = GDALGetDataCoverageStatus(band, 0, 0, cols, rows, GDAL_DATA_COVERAGE_STATUS_DATA, nullptr);
  return (status & GDAL_DATA_COVERAGE_STATUS_DATA) != 0 || (status & GDAL_DATA_COVERAGE_STATUS_UNIMPLEMENTED) != 0;
}
#endif

// The walk's integer for a stored value: the nearest, within 32 bits. The
// lowest integer is kept for nodata cells.
std::int32_t nearest_int32(double v) {
  const double r = std::round(v);
  if (r <= INT32_MIN) return INT32_MIN + 1;
  if (r >= INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

}  // namespace

#if HARNOLT_CLI_GDAL
void start_gdal(bool every_driver) {
  if (every_driver) all_drivers();
  else GDALRegister_GTiff();
  CPLSetErrorHandler(CPLQuietErrorHandler);
}

void all_drivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    no_datasets_by_pointer();
  });
}

bool tiff_file(const std::string &path) {
  const char *const gtiff[] = {"GTiff", nullptr};
  return GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, gtiff, nullptr) != nullptr;
}

// ---------------------------------------------------------------------------
// GDAL's messages

GdalMessages::GdalMessages(bool verbose) : verbose_(verbose) {
  if (GdalMessages *run = current()) fatal_ = run->fatal_, names_ = run->names_;
  CPLPushErrorHandlerEx(to_run, this);
}

GdalMessages::GdalMessages(const GdalMessages *run) : verbose_(false) {
  if (run != nullptr) fatal_ = run->fatal_, names_ = run->names_;
  CPLPushErrorHandlerEx(to_run, this);
}

GdalMessages::~GdalMessages() { release(); }

void GdalMessages::release() {
  if (pushed_) CPLPopErrorHandler();
  pushed_ = false;
}

GdalMessages *GdalMessages::current() {
  // Only our own handler has user data; GDAL's default one has none.
  return static_cast<GdalMessages *>(CPLGetErrorHandlerUserData());
}

std::string GdalMessages::take_failure() {
  std::string f;
  f.swap(failure_);
  return f;
}

std::string GdalMessages::take_warnings() {
  std::string all;
  for (const std::string &w : warnings_) all += (all.empty() ? "" : "; ") + w;
  shown_.insert(shown_.end(), warnings_.begin(), warnings_.end());
  warnings_.clear();
  return all;
}

void GdalMessages::show_warnings() {
  for (const std::string &w : warnings_) std::fprintf(stderr, "harnolt: warning: %s\n", w.c_str());
  shown_.insert(shown_.end(), warnings_.begin(), warnings_.end());
  warnings_.clear();
}

void GdalMessages::show_as(const std::string &name, const std::string &shown) { names_.emplace_back(name, shown); }

std::string GdalMessages::clean(const char *msg) const {
  std::string m = msg != nullptr ? msg : "";
  // One line, whatever GDAL's message holds.
  for (char &c : m)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!m.empty() && m.back() == ' ') m.pop_back();
  for (const auto &[name, shown] : names_)
    for (std::size_t at = 0; !name.empty() && (at = m.find(name, at)) != std::string::npos; at += shown.size())
      m.replace(at, name.size(), shown);
  return m;
}

void GdalMessages::add(int kind, int number, const char *msg) {
  const std::string m = clean(msg);
  if (kind == CE_Fatal) {
    // GDAL aborts once this returns: the message, and the run ends here,
    // once, whichever thread comes first.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
      for (;;) pause();
    const std::string why = number == CPLE_OutOfMemory && !fatal_.empty() ? fatal_
                            : number == CPLE_OutOfMemory                  ? "not enough memory: " + m
                                                                          : "GDAL failed: " + m;
    std::fprintf(stderr, "harnolt: %s\n", why.c_str());
    std::fflush(stderr);
    end_now(1);
  }
  if (kind >= CE_Failure) {
    ++failures_;
    out_of_memory_ = out_of_memory_ || number == CPLE_OutOfMemory;
    failure_ = m;
  } else if (kind == CE_Warning && !m.empty()) {
    if (std::find(shown_.begin(), shown_.end(), m) != shown_.end() ||
        std::find(warnings_.begin(), warnings_.end(), m) != warnings_.end())
      return;
    warnings_.push_back(m);
    // A creation option the driver finds wrong is the user's to know now.
    if (verbose_ || m.find("creation option") != std::string::npos) show_warnings();
  }
}

void GdalMessages::merge(GdalMessages &other) {
  for (const std::string &w : other.shown_)
    if (std::find(shown_.begin(), shown_.end(), w) == shown_.end()) shown_.push_back(w);
  for (const std::string &w : other.warnings_) add(CE_Warning, CPLE_None, w.c_str());
  other.warnings_.clear();
  failures_ += other.failures_;
  out_of_memory_ = out_of_memory_ || other.out_of_memory_;
  if (failure_.empty()) failure_ = other.take_failure();
}

// ---------------------------------------------------------------------------
// Input

#endif  // HARNOLT_CLI_GDAL

InputDem::InputDem() = default;

InputDem::~InputDem() {
  if (crs_thread_.joinable()) crs_thread_.join();
#if HARNOLT_CLI_GDAL
  if (ds_ != nullptr) GDALClose(static_cast<GDALDatasetH>(ds_));
#endif
}

const geotiff::GeoKeys *InputDem::tiff_keys() const { return tiff_ ? &tiff_->keys() : nullptr; }

#if HARNOLT_CLI_GDAL
void InputDem::take_crs(const char *wkt) const {
  wkt_ = wkt != nullptr ? wkt : "";
  if (wkt_.empty()) return;
  OGRSpatialReferenceH srs = OSRNewSpatialReference(wkt_.c_str());
  if (srs == nullptr) return;
  geographic_ = OSRIsGeographic(srs) != 0;
  projected_ = OSRIsProjected(srs) != 0;
  OGRErr e = OGRERR_NONE;
  const double a = OSRGetSemiMajor(srs, &e);
  if (e == OGRERR_NONE && a > 0) semi_major_ = a;
  const double invf = OSRGetInvFlattening(srs, &e);
  if (e == OGRERR_NONE && invf >= 0) inv_flattening_ = invf;
  if (projected_) {
    char *name = nullptr;
    const double m = OSRGetLinearUnits(srs, &name);
    if (m > 0) unit_metres_ = m;
    unit_name_ = name != nullptr ? name : "";
  }
  OSRDestroySpatialReference(srs);
}

void InputDem::settle_crs() const {
  if (!crs_pending_) return;
  crs_pending_ = false;
  if (crs_thread_.joinable()) crs_thread_.join();
  if (crs_messages_) {
    if (GdalMessages *run = GdalMessages::current()) run->merge(*crs_messages_);
    crs_messages_.reset();
  }
  // A handle that did not open (no memory, no descriptor left): the DEM's own.
  take_crs(found_ ? found_wkt_.c_str() : GDALGetProjectionRef(static_cast<GDALDatasetH>(ds_)));
}
#endif

bool InputDem::open(const std::string &path, int band, std::string &error) {
  path_ = path;
  int bytes = 0;
  std::string descriptor;
  if (raw_dem_name(path, bytes, descriptor) && file_exists(descriptor)) {
    raw_ = std::make_unique<RawDem>();
    const RawDemStatus s = raw_->open(path);
    const std::string why = std::strerror(raw_->error());
    switch (s) {
      case RawDemStatus::Ok:
        break;
      case RawDemStatus::NoDescriptor:
      case RawDemStatus::CannotRead:
        error = "cannot read the descriptor " + descriptor + ": " + why;
        return false;
      case RawDemStatus::NotRegular:
        error = "the descriptor " + descriptor + " is not a regular file";
        return false;
      case RawDemStatus::NotFileOrPipe:
        error = path + " is neither a regular file nor a pipe";
        return false;
      case RawDemStatus::Short:
        error = path + " is too short: " + std::to_string(raw_->bytes_expected()) + " bytes expected, " +
                std::to_string(raw_->bytes_read()) + " found";
        return false;
      case RawDemStatus::BadSize:
        error = "the descriptor " + descriptor + " gives no rows or columns (" + std::to_string(raw_->rows()) + " x " +
                std::to_string(raw_->cols()) + ")";
        return false;
      case RawDemStatus::CannotOpen:
        error = "cannot open " + path + ": " + why;
        return false;
    }
    if (band != 1) {
      error = path + " has 1 band; there is no band " + std::to_string(band);
      return false;
    }
    rows_ = raw_->rows();
    cols_ = raw_->cols();
    // A pixel size of 0 or less is the descriptor's way of giving none.
    if (raw_->pixel_size() > kMostPixel) {
      error = "the descriptor " + descriptor + " gives a pixel size of " + std::to_string(raw_->pixel_size()) +
              "; a pixel size lies between 1e-09 and 1e+09";
      return false;
    }
    pixel_w_ = pixel_h_ = std::max(raw_->pixel_size(), 0);
    return true;
  }
#if !HARNOLT_CLI_GDAL
  return open_tiff(error);
#else
  if (std::string why; in_process_name(path, why)) {
    error = "INPUT '" + path + "' " + why + "; harnolt reads rasters from files";
    return false;
  }
  if (!tiff_file(path)) all_drivers();
  no_datasets_by_pointer();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds == nullptr) {
    struct stat st {};
    std::FILE *probe = file_exists(path) ? std::fopen(path.c_str(), "rb") : nullptr;
    const int open_errno = errno;
    if (probe != nullptr) std::fclose(probe);
    // The file system's reason first: GDAL says only that no driver took it.
    if (!file_exists(path)) error = "cannot open " + path + ": no such file";
    else if (probe == nullptr) error = "cannot open " + path + ": " + std::strerror(open_errno);
    else if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) error = "cannot open " + path + ": it is a folder that GDAL reads no raster from";
    else error = with_reason("cannot open " + path + " as a raster");
    if (!descriptor.empty() && !file_exists(descriptor)) error += " (nor find its descriptor " + descriptor + ")";
    return false;
  }
  ds_ = ds;
  const int bands = GDALGetRasterCount(ds);
  if (band > bands) {
    error = path + " has " + std::to_string(bands) + (bands == 1 ? " band" : " bands") + "; there is no band " +
            std::to_string(band);
    return false;
  }
  GDALRasterBandH b = GDALGetRasterBand(ds, band);
  band_ = b;
  band_no_ = band;
  rows_ = GDALGetRasterYSize(ds);
  cols_ = GDALGetRasterXSize(ds);
  type_ = GDALGetRasterDataType(b);
  if (GDALDataTypeIsComplex(static_cast<GDALDataType>(type_))) {
    error = "band " + std::to_string(band) + " of " + path + " holds complex values (" +
            GDALGetDataTypeName(static_cast<GDALDataType>(type_)) + "); elevations are real numbers";
    return false;
  }
  int has_nodata = 0;
  const double nd = GDALGetRasterNoDataValue(b, &has_nodata);
  if (has_nodata) nodata_ = nd;
  // Stored values become elevations through the band's scale and offset
  // (centimetres stored as integers, say); nodata is compared before them.
  scale_ = GDALGetRasterScale(b, nullptr);
  offset_ = GDALGetRasterOffset(b, nullptr);
  if (!std::isfinite(scale_) || !std::isfinite(offset_) || scale_ == 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "a scale of %.17g and an offset of %.17g", scale_, offset_);
    error = "band " + std::to_string(band) + " of " + path + " has " + buf +
            "; elevations need a finite scale other than 0 and a finite offset";
    return false;
  }
  floating_ = is_floating(static_cast<GDALDataType>(type_)) || scale_ != std::nearbyint(scale_) ||
              offset_ != std::nearbyint(offset_);
  has_gt_ = GDALGetGeoTransform(ds, gt_) == CE_None;
  crs_pending_ = true;
  if (EQUAL(GDALGetDriverShortName(GDALGetDatasetDriver(ds)), "GTiff")) {
    try {
      // Its messages are the run's once settled; nothing of the run's is
      // read on it, as the run goes on meanwhile.
      crs_thread_ = std::thread([this] {
        try {
          auto mine = std::make_unique<GdalMessages>(static_cast<const GdalMessages *>(nullptr));
          const char *const tiff[] = {"GTiff", nullptr};
          GDALDatasetH h = GDALOpenEx(path_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, tiff, nullptr, nullptr);
          if (h != nullptr) {
            if (const char *wkt = GDALGetProjectionRef(h)) found_wkt_ = wkt;
            found_ = true;
            GDALClose(h);
          }
          mine->release();
          crs_messages_ = std::move(mine);
        } catch (...) {
          found_ = false;  // found on the DEM's own handle when settled
        }
      });
    } catch (const std::system_error &) {
      // No thread to be had: found when first needed, on this one.
    }
  }
  if (has_gt_ && !pixel_sizes(gt_, path, pixel_w_, pixel_h_, error)) return false;
  if (!holds_data(b)) {
    error = with_reason(path + " holds no data: its band " + std::to_string(band) + " has no stored blocks");
    return false;
  }
  clear_failure();
  return true;
#endif
}

#if HARNOLT_CLI_GDAL
template <class Out>
bool InputDem::read_chunk_converted(void *band_h, int r0, int n, Out *grid, NodataMask *nodata,
                                    std::vector<double> &staging, std::string &error) {
  GDALRasterBandH band = static_cast<GDALRasterBandH>(band_h);
  const std::size_t cols = static_cast<std::size_t>(cols_);
  constexpr bool to_int = std::is_same_v<Out, std::int32_t>;
  // Cells the grid's type holds exactly, and that need no scale or offset,
  // go straight into the grid; the others pass through a chunk of doubles,
  // where nodata is compared exactly with the stored value.
  const bool scaled = scale_ != 1 || offset_ != 0;
  const bool direct =
      !scaled && (to_int ? fits_int32(static_cast<GDALDataType>(type_)) : fits_float(static_cast<GDALDataType>(type_)));
  if (!direct) staging.resize(static_cast<std::size_t>(n) * cols);
  // A nodata value that no 32-bit integer equals matches no cell.
  std::optional<std::int32_t> int_nodata;
  if (direct && nodata_ && std::nearbyint(*nodata_) == *nodata_ && *nodata_ >= INT32_MIN && *nodata_ <= INT32_MAX)
    int_nodata = static_cast<std::int32_t>(*nodata_);
  Out *dst = grid + static_cast<std::size_t>(r0) * cols;
  void *buf = direct ? static_cast<void *>(dst) : static_cast<void *>(staging.data());
  const GDALDataType as = !direct ? GDT_Float64 : to_int ? GDT_Int32 : GDT_Float32;
  if (GDALRasterIO(band, GF_Read, 0, r0, cols_, n, buf, cols_, n, as, 0, 0) != CE_None) {
    error = "cannot read " + path_ + " at rows " + std::to_string(r0) + " to " + std::to_string(r0 + n - 1);
    return false;
  }
  // The blocks just read are not needed again; keep the cache small.
  GDALFlushRasterCache(band);
  const std::size_t cells = static_cast<std::size_t>(n) * cols;
  const std::int64_t first = static_cast<std::int64_t>(r0) * static_cast<std::int64_t>(cols);
  // A stored value scaled beyond any float is no elevation.
  const auto beyond = [&](std::size_t k) {
    const std::int64_t cell = first + static_cast<std::int64_t>(k);
    char buf[120];
    std::snprintf(buf, sizeof buf, "%.17g scaled by %.17g and offset by %.17g", staging[k], scale_, offset_);
    error = "the cell " + std::to_string(cell / cols_) + "," + std::to_string(cell % cols_) + " of " + path_ + ", " +
            buf + ", is no finite elevation";
    return false;
  };
  if constexpr (to_int) {
    if (direct) {
      if (int_nodata)
        for (std::size_t k = 0; k < cells; ++k)
          if (dst[k] == *int_nodata) {
            dst[k] = INT32_MIN;
            nodata->set(first + static_cast<std::int64_t>(k));
          }
    } else {
      for (std::size_t k = 0; k < cells; ++k) {
        const double v = staging[k];
        if (std::isnan(v) || (nodata_ && v == *nodata_)) {
          dst[k] = INT32_MIN;
          nodata->set(first + static_cast<std::int64_t>(k));
        } else if (const double z = scaled ? v * scale_ + offset_ : v; std::isfinite(z) || !scaled) {
          dst[k] = nearest_int32(z);
        } else {
          return beyond(k);
        }
      }
    }
  } else if (direct) {
    // Every stored value is a float exactly, so a float nodata value
    // matches the same cells as the stored one.
    if (nodata_ && static_cast<double>(static_cast<float>(*nodata_)) == *nodata_) {
      const float nd = static_cast<float>(*nodata_);
      for (std::size_t k = 0; k < cells; ++k)
        if (dst[k] == nd) dst[k] = NAN;
    }
  } else {
    for (std::size_t k = 0; k < cells; ++k) {
      const double v = staging[k];
      if (nodata_ && v == *nodata_) {
        dst[k] = NAN;
        continue;
      }
      const double z = scaled ? v * scale_ + offset_ : v;
      dst[k] = static_cast<float>(z);
      if (scaled && !std::isnan(v) && !std::isfinite(dst[k])) return beyond(k);
    }
  }
  return true;
}

template <class Out>
bool InputDem::read_chunk(void *band_h, int r0, int n, Out *grid, NodataMask *nodata, std::vector<double> &staging,
                          std::string &error) {
  if constexpr (std::is_same_v<Out, std::uint16_t> || std::is_same_v<Out, std::int16_t>) {
    // The stored cells as they are: the engine knows the nodata value.
    GDALRasterBandH band = static_cast<GDALRasterBandH>(band_h);
    const GDALDataType as = std::is_same_v<Out, std::uint16_t> ? GDT_UInt16 : GDT_Int16;
    if (GDALRasterIO(band, GF_Read, 0, r0, cols_, n, grid + static_cast<std::size_t>(r0) * static_cast<std::size_t>(cols_),
                     cols_, n, as, 0, 0) != CE_None) {
      error = "cannot read " + path_ + " at rows " + std::to_string(r0) + " to " + std::to_string(r0 + n - 1);
      return false;
    }
    GDALFlushRasterCache(band);
    return true;
  } else {
    return read_chunk_converted(band_h, r0, n, grid, nodata, staging, error);
  }
}

template <class Out>
bool InputDem::read_gdal(Out *grid, NodataMask *nodata, std::string &error) {
  const int step = chunk_rows(static_cast<GDALRasterBandH>(band_), rows_);
  std::vector<double> staging;
  for (int r0 = 0; r0 < rows_; r0 += step)
    if (!read_chunk(band_, r0, std::min(step, rows_ - r0), grid, nodata, staging, error)) {
      error = with_reason(error);
      return false;
    }
  return true;
}

// Chunks of whole blocks shared out among threads, each with its own handle
// on the file (a GDAL dataset is not to be used by two threads at once); the
// first thread keeps the open one, so the read goes on when another handle
// cannot be had, or another thread cannot start. Each thread first touches
// the rows it fills, and keeps GDAL's messages for the run.
template <class Out>
bool InputDem::read_gdal_threads(Out *grid, unsigned threads, std::string &error) {
  const int step = chunk_rows(static_cast<GDALRasterBandH>(band_), rows_);
  const int chunks = (rows_ + step - 1) / step;
  threads = std::min<unsigned>(threads, static_cast<unsigned>(chunks));
  // Every reading thread leaves about 3.4 MB of GDAL's behind it for the
  // rest of the run, and on an uncompressed file the read is no faster
  // beyond 4 threads (8000 x 8000 cells of 16 bits: 0.50 s on one, 0.07 s
  // on 4, 0.06 s on 8); compressed blocks take every thread to decode.
  const char *compression = GDALGetMetadataItem(static_cast<GDALDatasetH>(ds_), "COMPRESSION", "IMAGE_STRUCTURE");
  if (compression == nullptr || EQUAL(compression, "NONE")) threads = std::min(threads, 4u);
  // Under an address-space limit a new thread's first call into GDAL may
  // find no memory for GDAL's per-thread state, and GDAL then aborts: this
  // thread, which has it already, reads alone.
  if (struct rlimit as {}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) threads = 1;
  if (threads < 2) return read_gdal(grid, nullptr, error);
  GdalMessages *run = GdalMessages::current();
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string first_error;
  int first_row = INT_MAX;
  std::atomic<bool> no_memory{false};
  const auto work = [&](bool own_handle) noexcept {
    // Whatever cannot be had on the way (a handle, a buffer, a message) ends
    // this thread's share, and the read fails for want of memory.
    try {
      GdalMessages mine(run);
      GDALDatasetH ds = static_cast<GDALDatasetH>(ds_);
      if (own_handle) ds = GDALOpenEx(path_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
      if (ds != nullptr) {
        void *band = own_handle ? GDALGetRasterBand(ds, band_no_) : band_;
        std::vector<double> staging;
        std::string why;
        try {
          for (int k; band != nullptr && !stop && (k = next++) < chunks;) {
            const int r0 = k * step;
            if (!read_chunk(band, r0, std::min(step, rows_ - r0), grid, static_cast<NodataMask *>(nullptr), staging,
                            why)) {
              const std::string reason = mine.take_failure();
              std::lock_guard<std::mutex> hold(lock);
              if (r0 < first_row) {
                first_row = r0;
                first_error = reason.empty() ? why : why + ": " + reason;
              }
              stop = true;
            }
          }
        } catch (...) {
          no_memory = stop = true;
        }
        if (own_handle) GDALClose(ds);
      }
      std::lock_guard<std::mutex> hold(lock);
      if (run != nullptr) run->merge(mine);
    } catch (...) {
      no_memory = stop = true;
    }
  };
  with_helpers(threads, work);
  clear_failure();
  if (!stop) return true;
  error = no_memory ? "not enough memory to read " + path_ : first_error;
  return false;
}
#endif

bool InputDem::raw_read_done(RawDemStatus s, std::string &error) const {
  if (s == RawDemStatus::Ok) return true;
  if (s == RawDemStatus::Short)
    error = path_ + " is too short: " + std::to_string(raw_->bytes_expected()) + " bytes expected, " +
            std::to_string(raw_->bytes_read()) + " found";
  else error = "cannot read " + path_ + ": " + std::strerror(raw_->error());
  return false;
}

bool InputDem::read(std::int32_t *grid, NodataMask &nodata, std::string &error, unsigned threads) {
  nodata.size_for(static_cast<std::int64_t>(rows_) * cols_);
#if !HARNOLT_CLI_GDAL
  // One thread: the mask is not to be set from two.
  if (tiff_) return read_tiff(grid, &nodata, 1, error);
#else
  if (!raw_) return read_gdal(grid, &nodata, error);
#endif
  return raw_read_done(raw_->read_rows(grid, threads), error);
}

bool InputDem::read(float *grid, std::string &error, unsigned threads) {
#if !HARNOLT_CLI_GDAL
  if (tiff_) return read_tiff(grid, nullptr, threads, error);
#else
  if (!raw_) return read_gdal_threads(grid, threads, error);
#endif
  return raw_read_done(raw_->read_rows(grid, threads), error);
}

int InputDem::cells16() const {
  if (tiff_) return tiff_->sample() == geotiff::Sample::uint16 ? 1 : tiff_->sample() == geotiff::Sample::int16 ? -1 : 0;
#if HARNOLT_CLI_GDAL
  if (raw_ || scale_ != 1 || offset_ != 0) return 0;
  return type_ == GDT_UInt16 ? 1 : type_ == GDT_Int16 ? -1 : 0;
#else
  return 0;
#endif
}

bool InputDem::read(std::uint16_t *grid, std::string &error, unsigned threads) {
  if (cells16() != 1) {
    error = "cannot read " + path_ + " as 16-bit unsigned cells";
    return false;
  }
#if HARNOLT_CLI_GDAL
  return read_gdal_threads(grid, threads, error);
#else
  return read_tiff(grid, nullptr, threads, error);
#endif
}

bool InputDem::read(std::int16_t *grid, std::string &error, unsigned threads) {
  if (cells16() != -1) {
    error = "cannot read " + path_ + " as 16-bit signed cells";
    return false;
  }
#if HARNOLT_CLI_GDAL
  return read_gdal_threads(grid, threads, error);
#else
  return read_tiff(grid, nullptr, threads, error);
#endif
}

// ---------------------------------------------------------------------------
// Output

namespace {

// The GDAL formats a result can be written in: each keeps the cells, the
// georeferencing and a nodata value as written (checked by reading it back),
// and makes all its files in OUTPUT's folder under names derived from
// OUTPUT's, so that the whole set is written in a temporary folder and
// committed at once. Others (ILWIS, XYZ and GS7BG lose the nodata value,
// PCIDSK records the temporary name in its file,
// JPEG and WEBP the cells, GPKG and Zarr are folders or databases) are
// refused. `ext`: the extension OUTPUT must have, when the driver
// insists on one.
struct Writable {
  const char *name, *ext;
};
constexpr Writable kWritable[] = {
    {"GTiff", nullptr}, {"COG", nullptr},    {"PNG", nullptr},    {"BMP", nullptr},     {"GIF", nullptr},
    {"HFA", nullptr},   {"ENVI", nullptr},   {"EHdr", nullptr},   {"SAGA", "sdat"},     {"RST", "rst"},
    {"ERS", "ers"},     {"NITF", nullptr},   {"AAIGrid", nullptr}, {"RRASTER", "grd"},
    {"ISCE", nullptr},  {"MRF", nullptr},    {"KRO", nullptr},
};

[[maybe_unused]] const Writable *writable(const std::string &format) {
  for (const Writable &w : kWritable)
    if (format == w.name) return &w;
  return nullptr;
}

std::string folder_part(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_part(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder's own limit on a name's length.
long name_max(const std::string &dir) {
  const long n = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? n : NAME_MAX;
}

// A 64-bit hash of whole rows, fed any number of rows at a time: the cells
// read back must be the cells written. Each row is hashed on four lanes of
// eight bytes, which keeps the read-back check a small part of the writing
// (a byte at a time it took a tenth of a second at 8000 x 8000).
struct Hash {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    return x;
  }
  std::uint64_t row(const unsigned char *p, std::size_t n) const {
    std::uint64_t lane[4] = {h, h ^ 0x632BE59BD9B4E019ull, h + 0x85EBCA77C2B2AE63ull, ~h};
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32)
      for (int j = 0; j < 4; ++j) {
        std::uint64_t w;
        std::memcpy(&w, p + k + 8 * j, 8);
        lane[j] = (lane[j] ^ w) * 0x100000001B3ull;
        lane[j] ^= lane[j] >> 29;
      }
    std::uint64_t last = n;
    for (; k < n; ++k) last = (last ^ p[k]) * 0x100000001B3ull;
    return mix(mix(lane[0] ^ mix(lane[1])) ^ mix(lane[2] ^ mix(lane[3] ^ last)));
  }
  // n rows of `width` bytes each, the first of them row r0 of the raster:
  // each row's hash is seeded by its place and the hashes are summed, so
  // that bands of rows may be written in any order and still be checked.
  static std::uint64_t add(std::uint64_t sum, const unsigned char *p, std::int64_t r0, std::size_t n,
                           std::size_t width, std::size_t line_bytes = 0) {
    if (line_bytes == 0) line_bytes = width;
    for (std::size_t r = 0; r < n; ++r) {
      const Hash at{mix(0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(r0 + static_cast<std::int64_t>(r)) *
                                                   0xD6E8FEB86659FD93ull)};
      sum += at.row(p + r * line_bytes, width);
    }
    return sum;
  }
};

// Not the same georeferencing: text formats keep 15 significant digits or so.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

#if HARNOLT_CLI_GDAL
// Whether the given number of threads can start now: GDAL's pools wait
// forever for workers that never started, so a format's compression threads
// are asked for only when they can all run.
bool threads_can_start(unsigned n) {
  std::vector<std::thread> t;
  std::mutex m;
  std::unique_lock<std::mutex> hold(m);  // the threads end once all are up
  bool ok = true;
  try {
    for (unsigned k = 0; k < n; ++k) t.emplace_back([&m] { std::lock_guard<std::mutex> wait(m); });
  } catch (const std::system_error &) {
    ok = false;
  }
  hold.unlock();
  for (std::thread &x : t) x.join();
  return ok;
}
#endif

}  // namespace

std::string raw_descriptor_path(const std::string &raw_path) {
  return raw_path.substr(0, raw_path.size() - 4) + ".txt";
}

#if HARNOLT_CLI_GDAL
std::string format_name(const std::string &format) {
  if (EQUAL(format.c_str(), "raw")) return "raw";
  if (!EQUAL(format.c_str(), "GTiff")) all_drivers();
  GDALDriverH d = GDALGetDriverByName(format.c_str());
  return d != nullptr ? GDALGetDriverShortName(d) : format;
}
#endif

bool format_from_name(const std::string &path, std::string &format, std::string &reason) {
  const std::string name = name_part(path);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  if (EQUAL(ext.c_str(), "vrt")) {
    reason = "OUTPUT '" + path +
             "' names a VRT, which only points at other rasters and holds no cells: give OUTPUT another extension "
             "(.tif) or a format by --of";
    return false;
  }
  format = EQUAL(ext.c_str(), "png") ? "PNG" : EQUAL(ext.c_str(), "img") ? "HFA" : "GTiff";
  return true;
}

std::string supported_formats() {
  std::string all = "raw";
  for (const Writable &w : kWritable) all += std::string(", ") + w.name;
  return all;
}

bool check_output_format(const std::string &format, const std::string &path, std::string &reason, bool float32) {
  if (format == "raw" && float32) {
    reason = "--of raw holds one byte a cell; a result of values needs a GDAL format (GTiff, HFA, ENVI, ...)";
    return false;
  }
  if (format == "raw") {
    if (!ends_with(path, ".raw") || path.size() == 4 || ends_with(path, "/.raw")) {
      reason = "--of raw needs an OUTPUT name that ends in .raw, not '" + path + "'";
      return false;
    }
    return true;
  }
#if !HARNOLT_CLI_GDAL
  // Only GTiff comes this far without GDAL (plain_view).
  return format == "GTiff";
#else
  if (format != "GTiff") all_drivers();
  GDALDriverH d = GDALGetDriverByName(format.c_str());
  if (d == nullptr || GDALGetMetadataItem(d, GDAL_DCAP_RASTER, nullptr) == nullptr) {
    reason = "--of: no raster format '" + format + "' (gdalinfo --formats lists them; or raw)";
    return false;
  }
  const Writable *w = writable(GDALGetDriverShortName(d));
  if (format == "MEM") {
    reason = "--of MEM keeps a raster in memory only; it cannot be a result (formats: " + supported_formats() + ")";
    return false;
  }
  const bool create = GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) != nullptr;
  const bool copy = GDALGetMetadataItem(d, GDAL_DCAP_CREATECOPY, nullptr) != nullptr;
  const char *types = GDALGetMetadataItem(d, GDAL_DMD_CREATIONDATATYPES, nullptr);
  const char *type = float32 ? "Float32" : "Byte";
  bool byte = types == nullptr;
  if (types != nullptr) {
    char **list = CSLTokenizeString(types);
    byte = CSLFindString(list, type) >= 0;
    CSLDestroy(list);
  }
  if ((!create && !copy) || !byte) {
    reason = "--of: the format '" + format + "' cannot create a " + type + " raster";
    return false;
  }
  if (w == nullptr) {
    reason = "--of " + format + ": harnolt does not write that format, as it cannot check that its files are whole and put them in place together (formats: " +
             supported_formats() + ")";
    return false;
  }
  if (w->ext != nullptr && !ends_with(path, std::string(".") + w->ext)) {
    reason = "--of " + format + " needs an OUTPUT name that ends in ." + w->ext + ", not '" + path + "'";
    return false;
  }
  return true;
#endif
}

std::vector<std::string> creation_options(const std::string &format, const std::vector<std::string> &user) {
  std::vector<std::string> co;
  if (format == "GTiff") {
    co = {"COMPRESS=DEFLATE", "TILED=YES",
          // Compression is most of the writing: at DEFLATE's fastest level,
          // a quarter of the default level's work for files a fifth larger
          // (a viewshed's 0/255 cells and counts of observers alike), on 4
          // threads unless told otherwise. That keeps up with the engine on
          // all cores, and each thread compressing holds about 1 MB of
          // codec state while the result is in memory.
          "ZLEVEL=1", "NUM_THREADS=4"};
  }
  // The header beside OUTPUT.img as OUTPUT.img.hdr, which ENVI readers find,
  // rather than over a header OUTPUT.hdr that may belong to another file.
  if (format == "ENVI") co = {"SUFFIX=ADD"};
  for (const std::string &kv : user) {
    const std::string key = kv.substr(0, kv.find('='));
    std::erase_if(co, [&](const std::string &d) { return EQUAL(d.substr(0, d.find('=')).c_str(), key.c_str()); });
    co.push_back(kv);
  }
  return co;
}

#if HARNOLT_CLI_GDAL
void check_creation_options(const std::string &format, const std::vector<std::string> &options) {
  if (format != "GTiff" && format != "raw") all_drivers();
  GDALDriverH d = GDALGetDriverByName(format.c_str());
  if (d == nullptr || options.empty()) return;
  char **co = nullptr;
  for (const std::string &kv : creation_options(format, options)) co = CSLAddString(co, kv.c_str());
  // The user's own mistakes: told at once, whatever becomes of the run.
  GdalMessages *run = GdalMessages::current();
  {
    GdalMessages m(run);
    GDALValidateCreationOptions(d, co);
    m.show_warnings();
    if (run != nullptr) run->merge(m);
  }
  CSLDestroy(co);
}
#endif

OutputName check_output_name(const std::string &format, const std::string &path, std::string &what) {
  if (path.empty()) {
    what = "OUTPUT is an empty name";
    return OutputName::BadName;
  }
  const std::string dir = folder_part(path), name = name_part(path);
  std::vector<std::string> names{path};
  if (format == "raw") names.push_back(raw_descriptor_path(path));
  for (const std::string &p : names) {
    const std::string n = name_part(p);
    if (n.empty() || n == "." || n == "..") {
      what = "OUTPUT '" + path + "' names a folder, not a file";
      return OutputName::BadName;
    }
    if (static_cast<long>(n.size()) > name_max(dir) || p.size() >= PATH_MAX) {
      what = "OUTPUT's name is " + std::to_string(n.size()) + " bytes long; the file system takes at most " +
             std::to_string(name_max(dir));
      return OutputName::BadName;
    }
  }
  struct stat st {};
  const std::string folder = dir.empty() ? "." : dir;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(folder.c_str(), W_OK | X_OK) != 0) {
    const int e = stat(folder.c_str(), &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : EACCES;
    what = "cannot create " + path + ": " + std::strerror(e);
    return OutputName::NoFolder;
  }
  std::optional<std::string> taken;
  for (const std::string &p : names) {
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && stat(p.c_str(), &st) != 0) {
      what = p + " is a link to nothing; harnolt replaces only a file";
      return OutputName::NotAFile;
    }
    if (S_ISDIR(st.st_mode)) {
      what = p + " is a folder; harnolt writes a file";
      return OutputName::NotAFile;
    }
    if (!S_ISREG(st.st_mode)) {
      what = p + " is not a regular file (a device, a FIFO or a socket); harnolt replaces only a file";
      return OutputName::NotAFile;
    }
    if (!taken) taken = p;
  }
  if (taken) {
    what = *taken;
    return OutputName::Taken;
  }
  return OutputName::Free;
}

#if HARNOLT_CLI_GDAL
namespace {

GDALDataType gdal_type(OutputPlan::Cells c) {
  switch (c) {
    case OutputPlan::Cells::uint16:
      return GDT_UInt16;
    case OutputPlan::Cells::uint32:
      return GDT_UInt32;
    case OutputPlan::Cells::float32:
      return GDT_Float32;
    case OutputPlan::Cells::byte:
      break;
  }
  return GDT_Byte;
}

}  // namespace
#endif

OutputRaster::OutputRaster() = default;

OutputRaster::~OutputRaster() { discard(); }

void OutputRaster::discard() {
#if HARNOLT_CLI_GDAL
  if (ds_ != nullptr) {
    GDALClose(static_cast<GDALDatasetH>(ds_));
    ds_ = nullptr;
  }
#endif
  tiff_.reset();
  if (raw_ != nullptr) std::fclose(raw_);
  if (raw_descr_ != nullptr) std::fclose(raw_descr_);
  raw_ = raw_descr_ = nullptr;
  discard_folder(folder_);
}

bool OutputRaster::create(const OutputPlan &plan, std::string &error) {
  plan_ = plan;
  hash_ = 0;
  dir_ = folder_part(plan.path);
  if (!make_temporary_folder(plan.path, folder_)) {
    error = "cannot create " + plan.path + ": " + errno_text();
    return false;
  }
  inner_ = folder_ + "/" + name_part(plan.path);
  if (GdalMessages *m = GdalMessages::current()) m->show_as(folder_ + "/", dir_);
  if (plan.format == "raw") {
    const std::string descr = folder_ + "/" + name_part(raw_descriptor_path(plan.path));
    raw_ = std::fopen(inner_.c_str(), "wbx");
    if (raw_ == nullptr) {
      error = "cannot create " + plan.path + ": " + errno_text();
      return false;
    }
    raw_descr_ = std::fopen(descr.c_str(), "wx");
    if (raw_descr_ == nullptr) {
      error = "cannot create " + raw_descriptor_path(plan.path) + ": " + errno_text();
      return false;
    }
    block_rows_ = std::max(1, std::min(plan.rows, 256));
    return true;
  }
#if !HARNOLT_CLI_GDAL
  return create_tiff(error);
#else
  if (plan.format != "GTiff") all_drivers();
  GDALDriverH d = GDALGetDriverByName(plan.format.c_str());
  driver_ = d;
  // A GeoTIFF holds its georeferencing and nodata value itself: no side file
  // of GDAL's own beside it. Other formats may need one for them. For this
  // thread only, as the run's other settings are.
  const bool tiff = plan.format == "GTiff" || plan.format == "COG";
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", tiff ? "NO" : "YES");
  char **co = nullptr;
  for (const std::string &kv : creation_options(plan.format, plan.creation_options)) {
    const std::size_t eq = kv.find('=');
    std::string value = kv.substr(eq + 1);
    if (EQUAL(kv.substr(0, eq).c_str(), "NUM_THREADS")) {
      // Threads that could not all start would leave GDAL waiting for them
      // forever: under an address-space limit, where a thread's stack may
      // not be had once the run is under way, or when they cannot start now,
      // the compression runs on this thread.
      const unsigned n = EQUAL(value.c_str(), "ALL_CPUS") ? static_cast<unsigned>(CPLGetNumCPUs())
                                                          : static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
      struct rlimit as {};
      const bool limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
      if (n > 1 && (limited || !threads_can_start(n))) value = "1";
      // The reading back decodes on as many as the user asked for, and on
      // every core when the 4 are harnolt's own choice.
      const bool asked = std::any_of(plan.creation_options.begin(), plan.creation_options.end(), [](const std::string &u) {
        return EQUAL(u.substr(0, u.find('=')).c_str(), "NUM_THREADS");
      });
      read_threads_ = asked || value == "1" ? value : std::string("ALL_CPUS");
    }
    co = CSLSetNameValue(co, kv.substr(0, eq).c_str(), value.c_str());
  }
  copy_ = GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) == nullptr;
  GDALDatasetH ds = nullptr;
  if (copy_) {
    // A driver that only copies: the cells gather in memory, then the copy.
    ds = GDALCreate(GDALGetDriverByName("MEM"), "", plan.cols, plan.rows, 1, gdal_type(plan.cells), nullptr);
    plan_.creation_options.clear();
    for (char **p = co; p != nullptr && *p != nullptr; ++p) plan_.creation_options.emplace_back(*p);
  } else {
    ds = GDALCreate(d, inner_.c_str(), plan.cols, plan.rows, 1, gdal_type(plan.cells), co);
  }
  CSLDestroy(co);
  if (ds == nullptr) {
    error = failure("cannot create " + plan.path + " as " + plan.format);
    return false;
  }
  ds_ = ds;
  const InputDem *g = plan.georef;
  if (g != nullptr && g->georeferenced()) {
    std::copy(g->geotransform(), g->geotransform() + 6, gt_);
    has_gt_ = GDALSetGeoTransform(ds, gt_) == CE_None;
  }
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  if (plan.nodata) GDALSetRasterNoDataValue(band, *plan.nodata);
  if (!plan.crs_later) set_crs();
  // GDAL's block cache (the whole process's; the DEM is read by now) made
  // small, 2 bands of 256 x 8000 bytes: bands of a GeoTIFF are written
  // without a flush each, and their blocks go to the compression threads as
  // they are pushed out, where a flush made the writer wait for them all.
  if (plan.format == "GTiff") GDALSetCacheMax64(static_cast<GIntBig>(4) << 20);
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  by = std::max(by, 1);
  block_rows_ = std::min(plan.rows, by * std::max(1, 64 / by));
  clear_failure();
  return true;
#endif
}

#if HARNOLT_CLI_GDAL
void OutputRaster::set_crs() {
  if (ds_ == nullptr) return;  // the raw pair has none
  GDALDatasetH ds = static_cast<GDALDatasetH>(ds_);
  const InputDem *g = plan_.georef;
  if (g != nullptr && !g->crs_wkt().empty()) GDALSetProjection(ds, g->crs_wkt().c_str());
  // The GeoTIFF keys made from the CRS now, on this thread: made on the
  // thread that writes the first band, they would cost it a CRS database of
  // its own (30-70 ms at the start of the writing).
  if (!copy_ && (plan_.format == "GTiff" || plan_.format == "COG")) GDALFlushCache(ds);
}

#endif

bool OutputRaster::write(const void *cells, int r0, int n, std::string &error, std::size_t line_bytes) {
  const std::size_t cell_bytes = plan_.cells == OutputPlan::Cells::byte     ? 1
                                 : plan_.cells == OutputPlan::Cells::uint16 ? 2
                                                                            : 4;
  const std::size_t row_bytes = static_cast<std::size_t>(plan_.cols) * cell_bytes;
  if (line_bytes == 0) line_bytes = row_bytes;
  const auto *first = static_cast<const unsigned char *>(cells);
  hash_ = Hash::add(hash_, first, r0, static_cast<std::size_t>(n), row_bytes, line_bytes);
  if (plan_.format == "raw") {
    // Bands may come in any order: each goes to its own place.
    const off_t at = static_cast<off_t>(r0) * static_cast<off_t>(row_bytes);
    if (ftello(raw_) != at && fseeko(raw_, at, SEEK_SET) != 0) {
      error = "cannot write " + plan_.path + ": " + errno_text();
      return false;
    }
    const bool packed = line_bytes == row_bytes;
    const std::size_t piece = packed ? row_bytes * static_cast<std::size_t>(n) : row_bytes;
    for (int r = 0; r < (packed ? 1 : n); ++r)
      if (std::fwrite(first + static_cast<std::size_t>(r) * line_bytes, 1, piece, raw_) != piece) {
        error = "cannot write " + plan_.path + ": " + errno_text();
        return false;
      }
    return true;
  }
  if (tiff_) {
    std::string why;
    if (tiff_->write(cells, r0, n, line_bytes, why)) return true;
    error = failure("cannot write " + plan_.path, why);
    return false;
  }
#if HARNOLT_CLI_GDAL
  const GDALDataType type = gdal_type(plan_.cells);
  GDALRasterBandH band = GDALGetRasterBand(static_cast<GDALDatasetH>(ds_), 1);
  if (GDALRasterIOEx(band, GF_Write, 0, r0, plan_.cols, n, const_cast<void *>(cells), plan_.cols, n, type, 0,
                     static_cast<GSpacing>(line_bytes), nullptr) != CE_None ||
      // A GeoTIFF's blocks leave GDAL's small cache (create) for the
      // compression threads as newer ones come in: the writer does not wait
      // for each band's compression, and a lost block fails the read-back.
      (!copy_ && plan_.format != "GTiff" && GDALFlushRasterCache(band) != CE_None)) {
    error = failure("cannot write " + plan_.path);
    return false;
  }
#endif
  return true;
}

bool OutputRaster::finish(bool replace, std::string &error) {
#if HARNOLT_CLI_GDAL
  const bool ok = (plan_.format == "raw" ? finish_raw(error) : finish_gdal(error)) && commit(replace, error);
#else
  const bool ok = (plan_.format == "raw" ? finish_raw(error) : finish_tiff(error)) && commit(replace, error);
#endif
  if (!ok) discard();
  return ok;
}

bool OutputRaster::finish_raw(std::string &error) {
  const std::string descr = raw_descriptor_path(plan_.path);
  if (!write_descriptor_lines(raw_descr_, {plan_.rows, plan_.cols, 1, 0, 255, plan_.pixel_size}) ||
      std::fputs(plan_.trailer.c_str(), raw_descr_) < 0 || std::fflush(raw_descr_) != 0 || std::ferror(raw_descr_)) {
    error = "cannot write " + descr + ": " + errno_text();
    return false;
  }
  const bool closed = std::fclose(raw_descr_) == 0;
  raw_descr_ = nullptr;
  if (!closed) {
    error = "cannot write " + descr + ": " + errno_text();
    return false;
  }
  const bool whole = std::fflush(raw_) == 0 && !std::ferror(raw_);
  const bool raw_closed = std::fclose(raw_) == 0;
  raw_ = nullptr;
  if (!whole || !raw_closed) {
    error = "cannot write " + plan_.path + ": " + errno_text();
    return false;
  }
  return true;
}

std::string OutputRaster::failure(const std::string &what, const std::string &reason) {
  const int last_errno = errno;
  GdalMessages *m = GdalMessages::current();
  if (m != nullptr && m->out_of_memory()) {
    m->take_failure();
    return "not enough memory to write " + plan_.path + " as " + plan_.format;
  }
  std::string why = m != nullptr ? m->take_failure() : std::string();
  if (why.empty()) why = reason;
  // A library's reason names the temporary file as the user knows it.
  if (!folder_.empty())
    for (std::size_t at; (at = why.find(folder_ + "/")) != std::string::npos;) why.replace(at, folder_.size() + 1, dir_);
  // The usual causes, looked for here: drivers often name only the step
  // that failed.
  std::string cause;
  struct statvfs fs {};
  struct rlimit lim {};
  std::vector<std::string> files;
  std::uint64_t largest = 0;
  if (!folder_.empty() && files_in_folder(folder_, files))
    for (const std::string &f : files) {
      struct stat st {};
      if (stat((folder_ + "/" + f).c_str(), &st) == 0) largest = std::max<std::uint64_t>(largest, st.st_size);
    }
  const bool size_limit = getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
  if (size_limit && (largest >= lim.rlim_cur || last_errno == EFBIG))
    cause = "a file reached the file-size limit of " + std::to_string(lim.rlim_cur) + " bytes";
  else if (statvfs(dir_.empty() ? "." : dir_.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < 65536)
    cause = std::strerror(ENOSPC);
  else if (size_limit)
    // A driver that seeks past the limit fails with a file still short of it.
    cause = "a file-size limit of " + std::to_string(lim.rlim_cur) + " bytes is in force";
  if (why.empty()) why = cause.empty() ? "the " + plan_.format + " driver gave no reason" : cause;
  else if (!cause.empty() && why.find(cause) == std::string::npos) why += " (" + cause + ")";
  return what + ": " + why;
}

#if HARNOLT_CLI_GDAL
bool OutputRaster::finish_gdal(std::string &error) {
  GdalMessages *m = GdalMessages::current();
  GDALDatasetH ds = static_cast<GDALDatasetH>(ds_);
  clear_failure();
  const int failures = m != nullptr ? m->failures() : 0;
  if (copy_) {
    char **co = nullptr;
    for (const std::string &kv : plan_.creation_options) co = CSLAddString(co, kv.c_str());
    GDALDatasetH out =
        GDALCreateCopy(static_cast<GDALDriverH>(driver_), inner_.c_str(), ds, FALSE, co, nullptr, nullptr);
    CSLDestroy(co);
    GDALClose(ds);
    ds_ = ds = out;
    if (out == nullptr) {
      error = failure("cannot write " + plan_.path + " as " + plan_.format);
      return false;
    }
  }
  GDALFlushCache(ds);
  GDALClose(ds);
  ds_ = nullptr;
  // The close writes what the driver still held: a failure there is a
  // result that is not whole.
  if (m != nullptr && m->failures() != failures) {
    error = failure("cannot write " + plan_.path);
    return false;
  }
  return verify(error);
}

namespace {

std::string gdal_failure_now() {
  GdalMessages *m = GdalMessages::current();
  return m != nullptr ? m->take_failure() : std::string();
}

}  // namespace

bool OutputRaster::verify(std::string &error) {
  std::vector<std::string> files;
  if (!files_in_folder(folder_, files)) {
    error = "cannot write " + plan_.path + ": " + errno_text();
    return false;
  }
  // A text header that records the file's name (ENVI's description) names
  // it as it will be.
  for (const std::string &f : files) {
    if (!ends_with(f, ".hdr")) continue;
    const std::string p = folder_ + "/" + f;
    std::FILE *in = std::fopen(p.c_str(), "rb");
    if (in == nullptr) continue;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    std::fclose(in);
    const std::string tmp_name = folder_ + "/";
    if (text.find(tmp_name) == std::string::npos) continue;
    for (std::size_t at = 0; (at = text.find(tmp_name, at)) != std::string::npos; at += dir_.size())
      text.replace(at, tmp_name.size(), dir_);
    std::FILE *out = std::fopen(p.c_str(), "wb");
    const bool ok = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (out == nullptr || std::fclose(out) != 0 || !ok) {
      error = failure("cannot write " + dir_ + f);
      return false;
    }
  }
  const std::string name = name_part(plan_.path);
  if (std::find(files.begin(), files.end(), name) == files.end()) {
    error = "cannot write " + plan_.path + ": the " + plan_.format + " driver named its file otherwise";
    return false;
  }
  // A file left empty, or a side file of XML cut short, is a write that
  // failed quietly.
  for (const std::string &f : files) {
    struct stat st {};
    const std::string p = folder_ + "/" + f;
    if (stat(p.c_str(), &st) != 0 || st.st_size == 0) {
      error = failure("cannot write " + dir_ + f);
      return false;
    }
    if (ends_with(f, ".xml")) {
      CPLXMLNode *x = CPLParseXMLFile(p.c_str());
      if (x == nullptr) {
        error = failure("cannot write " + dir_ + f);
        return false;
      }
      CPLDestroyXMLNode(x);
    }
  }
  const char *drivers[] = {plan_.format == "COG" ? "GTiff" : plan_.format.c_str(), nullptr};
  const bool tiff = plan_.format == "GTiff" || plan_.format == "COG";
  // A GeoTIFF is decoded on as many threads as compressed it, each with a
  // handle of its own on the file (decoding is most of the check); a
  // thread's first call into GDAL under an address-space limit may abort.
  unsigned threads = 1;
  if (tiff && !read_threads_.empty())
    threads = EQUAL(read_threads_.c_str(), "ALL_CPUS") ? static_cast<unsigned>(std::max(1, CPLGetNumCPUs()))
                                                       : static_cast<unsigned>(std::max(1, std::atoi(read_threads_.c_str())));
  if (struct rlimit as {}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) threads = 1;
  GDALDatasetH ds = GDALOpenEx(inner_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  if (ds == nullptr) {
    error = failure("cannot write " + plan_.path + ": it cannot be read back");
    return false;
  }
  // What does not read back as written, or "".
  std::string differs;
  if (GDALGetRasterXSize(ds) != plan_.cols || GDALGetRasterYSize(ds) != plan_.rows || GDALGetRasterCount(ds) < 1)
    differs = "its size";
  GDALRasterBandH band = differs.empty() ? GDALGetRasterBand(ds, 1) : nullptr;
  if (differs.empty()) {
    double gt[6];
    if (has_gt_ && !(GDALGetGeoTransform(ds, gt) == CE_None && near(gt[0], gt_[0]) && near(gt[1], gt_[1]) &&
                     near(gt[2], gt_[2]) && near(gt[3], gt_[3]) && near(gt[4], gt_[4]) && near(gt[5], gt_[5])))
      differs = "its georeferencing";
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(band, &has);
    if (plan_.nodata && !(has && nd == *plan_.nodata)) differs = "its nodata value";
  }
  if (differs.empty()) {
    // Every cell, by bands of whole blocks of about 4 MB, the rows' hashes
    // summed in any order; the blocks are let go as they are read.
    const GDALDataType type = gdal_type(plan_.cells);
    const std::size_t size = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
    const std::size_t row_bytes = static_cast<std::size_t>(plan_.cols) * size;
    int bx = 0, by = 0;
    GDALGetBlockSize(band, &bx, &by);
    by = std::clamp(by, 1, plan_.rows);
    const int step = std::min(plan_.rows, by * std::max(1, static_cast<int>((std::size_t{1} << 22) / std::max<std::size_t>(1, row_bytes) / static_cast<std::size_t>(by))));
    const int chunks = (plan_.rows + step - 1) / step;
    threads = std::min(threads, static_cast<unsigned>(chunks));
    GdalMessages *run = GdalMessages::current();
    std::atomic<int> next{0};
    std::atomic<std::uint64_t> sum{0};
    std::atomic<bool> bad{false};
    std::mutex lock;
    const auto work = [&](GDALDatasetH own) noexcept {
      try {
        GdalMessages mine(run);
        GDALDatasetH h = own != nullptr ? own : GDALOpenEx(inner_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
        if (h == nullptr) bad = true;
        GDALRasterBandH b = h != nullptr ? GDALGetRasterBand(h, 1) : nullptr;
        std::vector<unsigned char> rows(b != nullptr ? static_cast<std::size_t>(step) * row_bytes : 0);
        for (int k; b != nullptr && !bad && (k = next++) < chunks;) {
          const int r0 = k * step, n = std::min(step, plan_.rows - r0);
          if (GDALRasterIO(b, GF_Read, 0, r0, plan_.cols, n, rows.data(), plan_.cols, n, type, 0, 0) != CE_None) {
            bad = true;
            break;
          }
          sum += Hash::add(0, rows.data(), r0, static_cast<std::size_t>(n), row_bytes);
          GDALFlushRasterCache(b);
        }
        if (own == nullptr && h != nullptr) GDALClose(h);
        std::lock_guard<std::mutex> hold(lock);
        if (run != nullptr) run->merge(mine);
      } catch (...) {
        bad = true;
      }
    };
    with_helpers(threads, [&](bool helper) { work(helper ? nullptr : ds); });
    if (bad || sum.load() != hash_) differs = "its cells";
  }
  GDALClose(ds);
  if (!differs.empty()) {
    // The driver may have said why; a lossy setting (--co NBITS=1, say)
    // says nothing.
    const std::string why = gdal_failure_now();
    error = "cannot write " + plan_.path + ": " + differs + (differs == "its cells" ? " do" : " does") +
            " not read back as written" + (why.empty() ? "" : ": " + why);
    return false;
  }
  return true;
}
#endif

bool OutputRaster::commit(bool replace, std::string &error) {
  std::vector<std::string> files;
  if (!files_in_folder(folder_, files)) {
    error = "cannot write " + plan_.path + ": " + errno_text();
    return false;
  }
  // The earlier result's own files that the new one does not have (a side
  // file of another format, say) would be read with the new one: they go,
  // and come back if the new set cannot go in.
  std::vector<std::string> extra;
  if (replace && plan_.format != "raw") {
    const std::string name = name_part(plan_.path);
    [[maybe_unused]] const std::string stem = name.substr(0, name.rfind('.') == std::string::npos || name.rfind('.') == 0 ? name.size() : name.rfind('.'));
#if HARNOLT_CLI_GDAL
    GdalMessages quiet;  // the earlier result's own troubles are not this run's
    if (!tiff_file(plan_.path)) all_drivers();
    if (GDALDatasetH old = GDALOpenEx(plan_.path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)) {
      char **list = GDALGetFileList(old);
      for (char **p = list; p != nullptr && *p != nullptr; ++p) {
        const std::string f = *p;
        if (folder_part(f) != dir_ && !(dir_.empty() && folder_part(f) == "./")) continue;
        const std::string n = name_part(f);
        if (n.rfind(stem, 0) == 0 && std::find(files.begin(), files.end(), n) == files.end()) extra.push_back(n);
      }
      CSLDestroy(list);
      GDALClose(old);
    }
#endif
    // Without GDAL an earlier result has no side files but this one
    // (plain_view lets no other through).
    if (file_exists(plan_.path + ".aux.xml") && std::find(files.begin(), files.end(), name + ".aux.xml") == files.end() &&
        std::find(extra.begin(), extra.end(), name + ".aux.xml") == extra.end())
      extra.push_back(name + ".aux.xml");
  }
  // The result's own file last: a reader that finds it finds its side files.
  const std::string name = name_part(plan_.path);
  std::stable_partition(files.begin(), files.end(), [&](const std::string &f) { return f != name; });
  const SetCommit c = commit_set(folder_, dir_, files, replace, extra);
  if (c.error == EEXIST && !replace) {
    // Made meanwhile, or a side file's name that was taken already.
    error = dir_ + c.which + " exists; --overwrite replaces it";
    return false;
  }
  if (c.error != 0) {
    error = "cannot put the result under " + dir_ + c.which + ": " + std::strerror(c.error);
    return false;
  }
  discard_folder(folder_);
  return true;
}

}  // namespace cli

#if !HARNOLT_CLI_GDAL
// ---------------------------------------------------------------------------
// Without GDAL: a plain GeoTIFF through libtiff, the raw form as above.

namespace cli {

void start_gdal(bool) {}
void all_drivers() {}
bool tiff_file(const std::string &) { return false; }

// No library of this build reports through it.
GdalMessages::GdalMessages(bool verbose) : verbose_(verbose) {}
GdalMessages::GdalMessages(const GdalMessages *) : verbose_(false) {}
GdalMessages::~GdalMessages() = default;
void GdalMessages::release() {}
GdalMessages *GdalMessages::current() { return nullptr; }
std::string GdalMessages::take_failure() { return {}; }
std::string GdalMessages::take_warnings() { return {}; }
void GdalMessages::show_warnings() {}
void GdalMessages::show_as(const std::string &, const std::string &) {}
void GdalMessages::add(int, int, const char *) {}
void GdalMessages::merge(GdalMessages &) {}

std::string format_name(const std::string &format) {
  if (EQUAL(format.c_str(), "raw")) return "raw";
  if (EQUAL(format.c_str(), "GTiff")) return "GTiff";
  return format;
}

void check_creation_options(const std::string &, const std::vector<std::string> &) {}

namespace {

// Whether the file begins as a TIFF (classic or BigTIFF, either byte order).
bool tiff_magic(const std::string &path) {
  // Only a regular file is opened: a FIFO would hold the run.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char b[4] = {0, 0, 0, 0};
  const bool read = std::fread(b, 1, 4, f) == 4;
  std::fclose(f);
  return read && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                  (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)));
}

// A file beside a GeoTIFF that a raster library would read with it (its
// georeferencing, statistics, scale, overviews, mask or sensor model), by
// its stem or its whole name and any case; "" when there is none.
std::string side_file(const std::string &path) {
  static const char *const kinds[] = {".aux.xml", ".aux", ".tfw", ".tifw", ".tiffw", ".wld", ".prj", ".ovr",
                                      ".msk",     ".imd", ".rpb", "_rpc.txt", ".pvl", ".xml", ".til"};
  const std::string dir = folder_part(path), name = name_part(path);
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::vector<std::string> files;
  if (!files_in_folder(dir.empty() ? "." : dir, files)) return dir + "?";
  for (const std::string &f : files)
    for (const char *k : kinds)
      for (const std::string &base : {stem, name})
        if (f.size() == base.size() + std::strlen(k) && strncasecmp(f.c_str(), base.c_str(), base.size()) == 0 &&
            strcasecmp(f.c_str() + base.size(), k) == 0 && f != name)
          return dir + f;
  return "";
}

// Cells of one stored type into the grid's, as the GDAL path converts them
// (raster_io.cpp's read_chunk_converted without a scale or offset): 16-bit
// cells as stored; into 32-bit integers those that fit as they are, the
// others rounded, NaN and nodata cells as the lowest integer in the mask;
// into floats, nodata cells as NaN.
template <class Out, class In>
void convert(const In *src, Out *dst, std::size_t count, const std::optional<double> &nd, NodataMask *mask,
             std::int64_t first) {
  if constexpr (std::is_same_v<Out, std::uint16_t> || std::is_same_v<Out, std::int16_t>) {
    if constexpr (std::is_same_v<Out, In>) std::memcpy(dst, src, count * sizeof(In));
  } else if constexpr (std::is_same_v<Out, std::int32_t>) {
    constexpr bool direct = std::is_integral_v<In> && (sizeof(In) < 4 || std::is_signed_v<In>);
    if constexpr (direct) {
      const bool any = nd && std::nearbyint(*nd) == *nd && *nd >= INT32_MIN && *nd <= INT32_MAX;
      const std::int32_t v = any ? static_cast<std::int32_t>(*nd) : 0;
      for (std::size_t k = 0; k < count; ++k) {
        dst[k] = src[k];
        if (any && dst[k] == v) {
          dst[k] = INT32_MIN;
          mask->set(first + static_cast<std::int64_t>(k));
        }
      }
    } else {
      for (std::size_t k = 0; k < count; ++k) {
        const double v = static_cast<double>(src[k]);
        if (std::isnan(v) || (nd && v == *nd)) {
          dst[k] = INT32_MIN;
          mask->set(first + static_cast<std::int64_t>(k));
        } else {
          dst[k] = nearest_int32(v);
        }
      }
    }
  } else {
    constexpr bool direct = sizeof(In) < 4 || std::is_floating_point_v<In>;
    if constexpr (direct) {
      const bool any = nd && static_cast<double>(static_cast<float>(*nd)) == *nd;
      const float v = any ? static_cast<float>(*nd) : 0;
      for (std::size_t k = 0; k < count; ++k) {
        dst[k] = static_cast<float>(src[k]);
        if (any && dst[k] == v) dst[k] = NAN;
      }
    } else {
      for (std::size_t k = 0; k < count; ++k) {
        const double v = static_cast<double>(src[k]);
        dst[k] = nd && v == *nd ? NAN : static_cast<float>(v);
      }
    }
  }
}

// The threads a GeoTIFF is compressed and decoded on: every core, or this
// one under an address-space limit, as for GDAL's.
unsigned tiff_threads() {
  if (struct rlimit as {}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) return 1;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

bool plain_view(const ViewOptions &o, std::string &why) {
  if (const char *e = std::getenv("HARNOLT_VIA_GDAL"); e != nullptr && *e != '\0' && std::strcmp(e, "0") != 0) {
    why = "HARNOLT_VIA_GDAL is set";
    return false;
  }
  std::string format = o.format, reason;
  // A name refused as it stands is refused the same way here.
  if (format.empty() && !format_from_name(o.output, format, reason)) return true;
  format = format_name(format);
  if (format != "raw" && format != "GTiff") {
    why = "OUTPUT's format " + format + " is written through GDAL";
    return false;
  }
  if (!o.creation_options.empty()) {
    why = "--co is GDAL's";
    return false;
  }
  if (o.band != 1) {
    why = "--band " + std::to_string(o.band);
    return false;
  }
  int bytes = 0;
  std::string descriptor;
  if (!(raw_dem_name(o.input, bytes, descriptor) && file_exists(descriptor))) {
    if (!tiff_magic(o.input)) {
      why = o.input + " is no TIFF file";
      return false;
    }
    geotiff::Reader r;
    geotiff::Crs crs;
    if (!r.open(o.input, reason) || !geotiff::crs_of(r.keys(), crs, reason)) {
      why = o.input + ": " + reason;
      return false;
    }
    if (const std::string side = side_file(o.input); !side.empty()) {
      why = side + " stands beside " + o.input;
      return false;
    }
  }
  if (o.overwrite && format == "GTiff" && file_exists(o.output)) {
    if (!tiff_magic(o.output)) {
      why = "the earlier " + o.output + " is no TIFF file";
      return false;
    }
    if (const std::string side = side_file(o.output); !side.empty()) {
      why = side + " stands beside the earlier " + o.output;
      return false;
    }
  }
  return true;
}

void InputDem::settle_crs() const {}

bool InputDem::open_tiff(std::string &error) {
  auto r = std::make_unique<geotiff::Reader>();
  std::string why;
  geotiff::Crs crs;
  if (!r->open(path_, why) || !geotiff::crs_of(r->keys(), crs, why)) {
    error = "cannot open " + path_ + " without GDAL: " + why;
    return false;
  }
  rows_ = r->rows();
  cols_ = r->cols();
  nodata_ = r->nodata();
  floating_ = r->sample() == geotiff::Sample::float32;
  has_gt_ = r->georeferenced();
  std::copy(r->geotransform(), r->geotransform() + 6, gt_);
  if (has_gt_ && !pixel_sizes(gt_, path_, pixel_w_, pixel_h_, error)) return false;
  geographic_ = crs.geographic;
  projected_ = crs.projected;
  semi_major_ = crs.semi_major;
  inv_flattening_ = crs.inverse_flattening;
  unit_metres_ = crs.unit_metres;
  unit_name_ = crs.unit_name;
  tiff_ = std::move(r);
  return true;
}

template <class Out>
bool InputDem::read_tiff(Out *grid, NodataMask *nodata, unsigned threads, std::string &error) {
  const std::size_t cols = static_cast<std::size_t>(cols_);
  const geotiff::Sample sample = tiff_->sample();
  const std::optional<double> nd = nodata_;
  return tiff_->read(threads, [&](int r0, int n, const void *cells, std::string &) {
    Out *dst = grid + static_cast<std::size_t>(r0) * cols;
    const std::size_t count = static_cast<std::size_t>(n) * cols;
    const std::int64_t first = static_cast<std::int64_t>(r0) * cols_;
    switch (sample) {
      case geotiff::Sample::byte: convert(static_cast<const std::uint8_t *>(cells), dst, count, nd, nodata, first); break;
      case geotiff::Sample::int16: convert(static_cast<const std::int16_t *>(cells), dst, count, nd, nodata, first); break;
      case geotiff::Sample::uint16: convert(static_cast<const std::uint16_t *>(cells), dst, count, nd, nodata, first); break;
      case geotiff::Sample::int32: convert(static_cast<const std::int32_t *>(cells), dst, count, nd, nodata, first); break;
      case geotiff::Sample::uint32: convert(static_cast<const std::uint32_t *>(cells), dst, count, nd, nodata, first); break;
      case geotiff::Sample::float32: convert(static_cast<const float *>(cells), dst, count, nd, nodata, first); break;
    }
    return true;
  }, error);
}

void OutputRaster::set_crs() {}

bool OutputRaster::create_tiff(std::string &error) {
  const InputDem *g = plan_.georef;
  const double *gt = nullptr;
  if (g != nullptr && g->georeferenced()) {
    std::copy(g->geotransform(), g->geotransform() + 6, gt_);
    has_gt_ = true;
    gt = gt_;
  }
  const geotiff::GeoKeys none;
  const geotiff::GeoKeys &keys = g != nullptr && g->tiff_keys() != nullptr ? *g->tiff_keys() : none;
  const geotiff::Sample sample = plan_.cells == OutputPlan::Cells::float32 ? geotiff::Sample::float32
                                 : plan_.cells == OutputPlan::Cells::byte  ? geotiff::Sample::byte
                                 : plan_.cells == OutputPlan::Cells::uint16 ? geotiff::Sample::uint16
                                                                            : geotiff::Sample::uint32;
  tiff_ = std::make_unique<geotiff::Writer>();
  std::string why;
  if (!tiff_->create(inner_, plan_.rows, plan_.cols, sample, gt, keys, plan_.nodata, tiff_threads(), why)) {
    error = failure("cannot create " + plan_.path + " as GTiff", why);
    return false;
  }
  block_rows_ = std::max(1, std::min(plan_.rows, geotiff::Writer::kTile));
  return true;
}

bool OutputRaster::finish_tiff(std::string &error) {
  std::string why;
  const bool closed = tiff_->close(why);
  tiff_.reset();
  if (!closed) {
    error = failure("cannot write " + plan_.path, why);
    return false;
  }
  // Read back whole: its size, georeferencing, nodata value and every cell.
  geotiff::Reader back;
  if (!back.open(inner_, why)) {
    error = failure("cannot write " + plan_.path + ": it cannot be read back", why);
    return false;
  }
  std::string differs;
  if (back.rows() != plan_.rows || back.cols() != plan_.cols) differs = "its size";
  const double *gt = back.geotransform();
  if (differs.empty() && has_gt_ &&
      !(back.georeferenced() && std::equal(gt, gt + 6, gt_, [](double a, double b) { return near(a, b); })))
    differs = "its georeferencing";
  if (differs.empty() && plan_.nodata && !(back.nodata() && *back.nodata() == *plan_.nodata))
    differs = "its nodata value";
  if (differs.empty()) {
    const std::size_t row_bytes = static_cast<std::size_t>(plan_.cols) * geotiff::sample_bytes(back.sample());
    std::atomic<std::uint64_t> sum{0};
    const bool read = back.read(tiff_threads(), [&](int r0, int n, const void *cells, std::string &) {
      sum += Hash::add(0, static_cast<const unsigned char *>(cells), r0, static_cast<std::size_t>(n), row_bytes);
      return true;
    }, why);
    if (!read || sum.load() != hash_) differs = "its cells";
  }
  if (differs.empty()) return true;
  error = "cannot write " + plan_.path + ": " + differs + (differs == "its cells" ? " do" : " does") +
          " not read back as written";
  return false;
}

}  // namespace cli
#endif  // !HARNOLT_CLI_GDAL
