#include "cli/raster_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

#include <sys/stat.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>

#include "files/cell_format.h"
#include "files/safe_file.h"

namespace cli {

namespace {

// GDAL's last failure, kept for our message, which names the file; its
// warnings (an unknown creation option, say) are shown as they come.
std::string gdal_failure;

void CPL_STDCALL keep_failure(CPLErr kind, CPLErrorNum, const char *msg) {
  if (kind >= CE_Failure) gdal_failure = msg != nullptr ? msg : "";
  else if (kind == CE_Warning) std::fprintf(stderr, "harnolt: warning: %s\n", msg != nullptr ? msg : "");
}

// "what: GDAL's reason" when GDAL gave one.
std::string with_reason(const std::string &what) {
  std::string m = what;
  if (!gdal_failure.empty()) m += ": " + gdal_failure;
  gdal_failure.clear();
  return m;
}

std::string errno_text() { return std::strerror(errno); }

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool file_exists(const std::string &p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Integer cells that GDAL converts to 32-bit integers without loss.
bool fits_int32(GDALDataType t) { return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_Int32; }
// Types every value of which a float holds exactly.
bool fits_float(GDALDataType t) { return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_Float32; }

bool is_floating(GDALDataType t) {
  return t == GDT_Float32 || t == GDT_Float64 || t == GDT_CFloat32 || t == GDT_CFloat64;
}

// The walk's integer for a stored value: the nearest, within 32 bits. The
// lowest integer is kept for nodata cells.
std::int32_t nearest_int32(double v) {
  const double r = std::round(v);
  if (r <= INT32_MIN) return INT32_MIN + 1;
  if (r >= INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

// Rows read at once: whole blocks of the band, at least 64 rows' worth.
int chunk_rows(GDALRasterBandH band, int rows) {
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  by = std::max(by, 1);
  const int blocks = std::max(1, (64 + by - 1) / by);
  return std::min(rows, static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(by) * blocks)));
}

// A pixel's width or height on the ground, in the unit of the CRS: real DEMs
// run from centimetres (or a billionth of a degree) to tens of kilometres;
// anything outside these bounds is a broken geotransform, under which every
// distance would round to nothing or to infinity.
constexpr double kLeastPixel = 1e-9;
constexpr int kMostPixel = 1000000000;
bool sane_pixel(double p) { return std::isfinite(p) && p >= kLeastPixel && p <= kMostPixel; }

// Names GDAL would open from this process's own memory rather than from a
// file: "MEM:::DATAPOINTER=..." reads whatever the pointer points at,
// /vsimem/ files live in memory, and a name that is itself a dataset's XML
// can hold such sources. Why, when it is one.
bool in_process_name(const std::string &path, std::string &why) {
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

}  // namespace

void start_gdal() {
  GDALAllRegister();
  CPLSetErrorHandler(keep_failure);
}

// ---------------------------------------------------------------------------
// Input

InputDem::InputDem() = default;

InputDem::~InputDem() {
  if (ds_ != nullptr) GDALClose(static_cast<GDALDatasetH>(ds_));
}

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

  if (std::string why; in_process_name(path, why)) {
    error = "INPUT '" + path + "' " + why + "; harnolt reads rasters from files";
    return false;
  }
  no_datasets_by_pointer();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds == nullptr) {
    if (!file_exists(path)) error = "cannot open " + path + ": no such file";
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
  if (const char *wkt = GDALGetProjectionRef(ds); wkt != nullptr) wkt_ = wkt;
  if (!wkt_.empty()) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(wkt_.c_str());
    if (srs != nullptr) {
      geographic_ = OSRIsGeographic(srs) != 0;
      OSRDestroySpatialReference(srs);
    }
  }
  if (has_gt_) {
    // The lengths of a column's and a row's step on the ground; the absolute
    // values of the pixel size for a north-up raster.
    pixel_w_ = std::hypot(gt_[1], gt_[4]);
    pixel_h_ = std::hypot(gt_[2], gt_[5]);
    const bool finite = std::all_of(gt_, gt_ + 6, [](double v) { return std::isfinite(v); });
    if (!finite || !sane_pixel(pixel_w_) || !sane_pixel(pixel_h_)) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "gives a pixel size of %.17g x %.17g", pixel_w_, pixel_h_);
      error = "the geotransform of " + path + " " + (finite ? std::string(buf) : "is not finite") +
              "; a pixel size lies between 1e-09 and 1e+09";
      return false;
    }
  }
  if (!holds_data(b)) {
    error = with_reason(path + " holds no data: its band " + std::to_string(band) + " has no stored blocks");
    return false;
  }
  gdal_failure.clear();
  return true;
}

template <class Out>
bool InputDem::read_chunk(void *band_h, int r0, int n, Out *grid, NodataMask *nodata, std::vector<double> &staging,
                          std::string &error) {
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

namespace {

// On a helper thread GDAL's failures stay in its own last-error record, read
// once the chunk has failed; its warnings are shown as they come.
void CPL_STDCALL warnings_only(CPLErr kind, CPLErrorNum, const char *msg) {
  if (kind == CE_Warning) std::fprintf(stderr, "harnolt: warning: %s\n", msg != nullptr ? msg : "");
}

}  // namespace

// Chunks of whole blocks shared out among threads, each with its own handle
// on the file (a GDAL dataset is not to be used by two threads at once); the
// first thread keeps the open one, so the read goes on when another handle
// cannot be had. Each thread first touches the rows it fills.
bool InputDem::read_gdal_threads(float *grid, unsigned threads, std::string &error) {
  const int step = chunk_rows(static_cast<GDALRasterBandH>(band_), rows_);
  const int chunks = (rows_ + step - 1) / step;
  threads = std::min<unsigned>(threads, static_cast<unsigned>(chunks));
  if (threads < 2) return read_gdal(grid, nullptr, error);
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string first_error;
  int first_row = INT_MAX;
  const auto work = [&](bool own_handle) {
    CPLPushErrorHandler(warnings_only);
    GDALDatasetH ds = static_cast<GDALDatasetH>(ds_);
    if (own_handle) ds = GDALOpenEx(path_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (ds != nullptr) {
      void *band = own_handle ? GDALGetRasterBand(ds, band_no_) : band_;
      std::vector<double> staging;
      std::string why;
      for (int k; band != nullptr && !stop && (k = next++) < chunks;) {
        const int r0 = k * step;
        if (!read_chunk(band, r0, std::min(step, rows_ - r0), grid, static_cast<NodataMask *>(nullptr), staging, why)) {
          const std::string reason = CPLGetLastErrorMsg();
          std::lock_guard<std::mutex> hold(lock);
          if (r0 < first_row) {
            first_row = r0;
            first_error = reason.empty() ? why : why + ": " + reason;
          }
          stop = true;
        }
      }
      if (own_handle) GDALClose(ds);
    }
    CPLPopErrorHandler();
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(work, true);
  work(false);
  for (std::thread &t : helpers) t.join();
  gdal_failure.clear();
  if (!stop) return true;
  error = first_error;
  return false;
}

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
  if (!raw_) return read_gdal(grid, &nodata, error);
  return raw_read_done(raw_->read_rows(grid, threads), error);
}

bool InputDem::read(float *grid, std::string &error, unsigned threads) {
  if (!raw_) return read_gdal_threads(grid, threads, error);
  return raw_read_done(raw_->read_rows(grid, threads), error);
}

// ---------------------------------------------------------------------------
// Output

std::string raw_descriptor_path(const std::string &raw_path) {
  return raw_path.substr(0, raw_path.size() - 4) + ".txt";
}

bool check_output_format(const std::string &format, const std::string &path, std::string &reason) {
  if (format == "raw") {
    if (!ends_with(path, ".raw") || path.size() == 4 || ends_with(path, "/.raw")) {
      reason = "--of raw needs an OUTPUT name that ends in .raw, not '" + path + "'";
      return false;
    }
    return true;
  }
  GDALDriverH d = GDALGetDriverByName(format.c_str());
  if (d == nullptr || GDALGetMetadataItem(d, GDAL_DCAP_RASTER, nullptr) == nullptr) {
    reason = "--of: no raster format '" + format + "' (gdalinfo --formats lists them; or raw)";
    return false;
  }
  const bool create = GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) != nullptr;
  const bool copy = GDALGetMetadataItem(d, GDAL_DCAP_CREATECOPY, nullptr) != nullptr;
  const char *types = GDALGetMetadataItem(d, GDAL_DMD_CREATIONDATATYPES, nullptr);
  bool byte = types == nullptr;
  if (types != nullptr) {
    char **list = CSLTokenizeString(types);
    byte = CSLFindString(list, "Byte") >= 0;
    CSLDestroy(list);
  }
  if ((!create && !copy) || !byte) {
    reason = "--of: the format '" + format + "' cannot create a Byte raster";
    return false;
  }
  return true;
}

std::optional<std::string> existing_output(const std::string &format, const std::string &path) {
  if (file_exists(path)) return path;
  if (format == "raw" && file_exists(raw_descriptor_path(path))) return raw_descriptor_path(path);
  return std::nullopt;
}

OutputRaster::OutputRaster() = default;

OutputRaster::~OutputRaster() { discard(); }

void OutputRaster::discard() {
  if (ds_ != nullptr) {
    GDALClose(static_cast<GDALDatasetH>(ds_));
    ds_ = nullptr;
  }
  for (std::string &s : side_tmp_) std::remove(s.c_str());
  side_tmp_.clear();
  discard_file(tmp_);
  if (raw_ != nullptr) std::fclose(raw_);
  if (raw_descr_ != nullptr) std::fclose(raw_descr_);
  raw_ = raw_descr_ = nullptr;
  discard_file(raw_descr_tmp_);
}

bool OutputRaster::create(const OutputPlan &plan, std::string &error) {
  plan_ = plan;
  if (plan.format == "raw") {
    const std::string descr = raw_descriptor_path(plan.path);
    raw_ = create_beside(plan.path, tmp_, "wb");
    if (raw_ == nullptr) {
      error = "cannot create " + plan.path + ": " + errno_text();
      return false;
    }
    raw_descr_ = create_beside(descr, raw_descr_tmp_, "w");
    if (raw_descr_ == nullptr) {
      error = "cannot create " + descr + ": " + errno_text();
      return false;
    }
    block_rows_ = std::max(1, std::min(plan.rows, 256));
    return true;
  }

  GDALDriverH d = GDALGetDriverByName(plan.format.c_str());
  driver_ = d;
  // A GeoTIFF holds its georeferencing and nodata value itself: no side file
  // of GDAL's own beside it. Other formats may need one for them.
  CPLSetConfigOption("GDAL_PAM_ENABLED", plan.format == "GTiff" ? "NO" : "YES");
  if (!reserve_beside(plan.path, tmp_)) {
    error = "cannot create " + plan.path + ": " + errno_text();
    return false;
  }
  char **co = nullptr;
  if (plan.format == "GTiff") {
    co = CSLSetNameValue(co, "COMPRESS", "DEFLATE");
    co = CSLSetNameValue(co, "TILED", "YES");
    // Compression is most of the writing: on every core, unless told otherwise.
    co = CSLSetNameValue(co, "NUM_THREADS", "ALL_CPUS");
  }
  for (const std::string &kv : plan.creation_options) {
    const std::size_t eq = kv.find('=');
    co = CSLSetNameValue(co, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  copy_ = GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr) == nullptr;
  GDALDatasetH ds = nullptr;
  if (copy_) {
    // A driver that only copies: the cells gather in memory, then the copy.
    ds = GDALCreate(GDALGetDriverByName("MEM"), "", plan.cols, plan.rows, 1, GDT_Byte, nullptr);
    plan_.creation_options.clear();
    for (char **p = co; p != nullptr && *p != nullptr; ++p) plan_.creation_options.emplace_back(*p);
  } else {
    ds = GDALCreate(d, tmp_.c_str(), plan.cols, plan.rows, 1, GDT_Byte, co);
  }
  CSLDestroy(co);
  if (ds == nullptr) {
    error = with_reason("cannot create " + plan.path + " as " + plan.format);
    return false;
  }
  ds_ = ds;
  if (!copy_) {
    // Files the driver made beside the temporary one go with it.
    char **files = GDALGetFileList(ds);
    for (char **p = files; p != nullptr && *p != nullptr; ++p)
      if (tmp_ != *p) side_tmp_.emplace_back(*p);
    CSLDestroy(files);
  }
  const InputDem *g = plan.georef;
  if (g != nullptr && g->georeferenced()) GDALSetGeoTransform(ds, const_cast<double *>(g->geotransform()));
  if (g != nullptr && !g->crs_wkt().empty()) GDALSetProjection(ds, g->crs_wkt().c_str());
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  if (plan.nodata) GDALSetRasterNoDataValue(band, *plan.nodata);
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  by = std::max(by, 1);
  block_rows_ = std::min(plan.rows, by * std::max(1, 64 / by));
  gdal_failure.clear();
  return true;
}

bool OutputRaster::write(const unsigned char *cells, int r0, int n, std::string &error) {
  if (plan_.format == "raw") {
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(plan_.cols);
    if (std::fwrite(cells, 1, bytes, raw_) != bytes) {
      error = "cannot write " + plan_.path + ": " + errno_text();
      return false;
    }
    return true;
  }
  GDALRasterBandH band = GDALGetRasterBand(static_cast<GDALDatasetH>(ds_), 1);
  if (GDALRasterIO(band, GF_Write, 0, r0, plan_.cols, n, const_cast<unsigned char *>(cells), plan_.cols, n, GDT_Byte,
                   0, 0) != CE_None ||
      (!copy_ && GDALFlushRasterCache(band) != CE_None)) {
    error = with_reason("cannot write " + plan_.path);
    return false;
  }
  return true;
}

bool OutputRaster::finish(std::string &error) {
  const bool ok = plan_.format == "raw" ? finish_raw(error) : finish_gdal(error);
  if (!ok) discard();
  return ok;
}

bool OutputRaster::finish_raw(std::string &error) {
  const std::string descr = raw_descriptor_path(plan_.path);
  if (!write_descriptor_lines(raw_descr_, {plan_.rows, plan_.cols, 1, 0, 255, plan_.pixel_size}) ||
      std::fputs(plan_.trailer.c_str(), raw_descr_) < 0 || !finish_file(raw_descr_)) {
    error = "cannot write " + descr + ": " + errno_text();
    return false;
  }
  if (!finish_file(raw_)) {
    error = "cannot write " + plan_.path + ": " + errno_text();
    return false;
  }
  bool descriptor_failed = false;
  if (!commit_pair(tmp_, plan_.path, raw_descr_tmp_, descr, descriptor_failed)) {
    error = "cannot put the result under " + (descriptor_failed ? descr : plan_.path) + ": " + errno_text();
    return false;
  }
  return true;
}

bool OutputRaster::finish_gdal(std::string &error) {
  GDALDatasetH ds = static_cast<GDALDatasetH>(ds_);
  gdal_failure.clear();
  if (copy_) {
    char **co = nullptr;
    for (const std::string &kv : plan_.creation_options) co = CSLAddString(co, kv.c_str());
    GDALDatasetH out =
        GDALCreateCopy(static_cast<GDALDriverH>(driver_), tmp_.c_str(), ds, FALSE, co, nullptr, nullptr);
    CSLDestroy(co);
    GDALClose(ds);
    ds_ = ds = out;
    if (out == nullptr) {
      error = with_reason("cannot write " + plan_.path + " as " + plan_.format);
      return false;
    }
    char **files = GDALGetFileList(out);
    for (char **p = files; p != nullptr && *p != nullptr; ++p)
      if (tmp_ != *p) side_tmp_.emplace_back(*p);
    CSLDestroy(files);
  }
  GDALFlushCache(ds);
  GDALClose(ds);
  ds_ = nullptr;
  if (!gdal_failure.empty()) {
    error = with_reason("cannot write " + plan_.path);
    return false;
  }
  // The side file of GDAL's own is made on closing.
  if (const std::string aux = tmp_ + ".aux.xml";
      file_exists(aux) && std::find(side_tmp_.begin(), side_tmp_.end(), aux) == side_tmp_.end())
    side_tmp_.push_back(aux);
  // The side files first, each under the final name's counterpart: the same
  // tail after the temporary name, or the same extension.
  std::vector<std::string> moved;
  for (std::string &side : side_tmp_) {
    std::string final;
    if (side.rfind(tmp_, 0) == 0) final = plan_.path + side.substr(tmp_.size());
    else final = CPLResetExtension(plan_.path.c_str(), CPLGetExtension(side.c_str()));
    if (!file_exists(side)) continue;  // listed, never made
    if (std::rename(side.c_str(), final.c_str()) != 0) {
      error = "cannot put " + final + " in place: " + errno_text();
      for (const std::string &f : moved) std::remove(f.c_str());
      return false;
    }
    moved.push_back(final);
    side.clear();
  }
  side_tmp_.clear();
  if (!commit_file(tmp_, plan_.path)) {
    error = "cannot put the result under " + plan_.path + ": " + errno_text();
    for (const std::string &f : moved) std::remove(f.c_str());
    return false;
  }
  return true;
}

}  // namespace cli
