// The rasters of a command-line run, through GDAL: the DEM read into the
// grid a method works on, and the result written under a temporary name
// beside its final one, put in place only when complete. A DEM of the run's
// own raw form is read without GDAL, and the raw result pair is written
// without it. Every failure comes back as false with a message.
//
// The same code is built twice: into the GDAL module (HARNOLT_CLI_GDAL 1)
// and into the module that runs `harnolt view` without GDAL's libraries
// (HARNOLT_CLI_GDAL 0), where a GeoTIFF is read and written through libtiff
// (raster_plain.cpp) and GdalMessages holds nothing.
#ifndef HARNOLT_CLI_RASTER_IO_H
#define HARNOLT_CLI_RASTER_IO_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/raw_dem.h"

namespace geotiff {
class Reader;
class Writer;
struct GeoKeys;
}  // namespace geotiff

namespace cli {

struct ViewOptions;

// Whether `harnolt view` with these options runs without GDAL's libraries:
// INPUT the raw form or a plain GeoTIFF whose meaning libtiff reads whole,
// OUTPUT the raw pair or a GeoTIFF of harnolt's defaults. False with the
// reason it needs GDAL. Only in the module built without GDAL.
bool plain_view(const ViewOptions &o, std::string &why);

// Once per process: the drivers registered; GDAL's messages on threads of
// its own are kept quiet (a run takes them on its threads by GdalMessages).
// Without every_driver only the GeoTIFF driver at first, and every other
// one as soon as a file or format needs it (all_drivers): the others take
// about 7 MB of the process's memory for a run that reads and writes
// GeoTIFFs only.
void start_gdal(bool every_driver = true);
void all_drivers();
// Whether GDAL's GeoTIFF driver takes the file.
bool tiff_file(const std::string &path);

// GDAL's messages on the thread that made the object, for as long as it
// lives (GDAL's handlers are per thread): the last failure, kept for our
// message, and the warnings, shown only when the run fails (or as they come
// when verbose). Every thread that calls GDAL for a run has one.
class GdalMessages {
 public:
  explicit GdalMessages(bool verbose = false);
  // For another thread of the run whose messages `run` keeps.
  explicit GdalMessages(const GdalMessages *run);
  ~GdalMessages();
  GdalMessages(const GdalMessages &) = delete;
  GdalMessages &operator=(const GdalMessages &) = delete;

  // The calling thread's, or null.
  static GdalMessages *current();
  // GDAL's failure since the last take ("" when none), forgotten.
  std::string take_failure();
  // Failures GDAL has reported so far, and whether one was for memory.
  int failures() const { return failures_; }
  bool out_of_memory() const { return out_of_memory_; }
  // The warnings not shown yet, as one clause ("" when none), forgotten.
  std::string take_warnings();
  // Shown now, each on a line of its own, and not again.
  void show_warnings();
  // GDAL names a temporary file by its path: the message names it as the
  // user knows it.
  void show_as(const std::string &name, const std::string &shown);
  // What a failure GDAL cannot come back from (its allocations that fail
  // abort the process) is told as, before the run ends with status 1
  // and nothing left; a thread's object made later takes it from the one
  // in force.
  void on_fatal(const std::string &message) { fatal_ = message; }
  // A message GDAL gave (kind and number as GDAL's CPLErr and CPLErrorNum),
  // on this thread or on another one of the run.
  void add(int kind, int number, const char *msg);
  // Another thread's warnings, and its failure unless this one has its own.
  void merge(GdalMessages &other);
  // No longer the calling thread's handler, before that thread ends: the
  // object is then merged and destroyed on another one.
  void release();

 private:
  std::string clean(const char *msg) const;

  bool verbose_;
  bool pushed_ = true;
  std::string fatal_;
  std::string failure_;
  int failures_ = 0;
  bool out_of_memory_ = false;
  std::vector<std::string> warnings_, shown_;
  std::vector<std::pair<std::string, std::string>> names_;
};

// Which input cells have no elevation; built only when the band has any.
class NodataMask {
 public:
  void set(std::int64_t k) {
    if (bits_.empty()) bits_.assign(static_cast<std::size_t>(cells_), false);
    bits_[static_cast<std::size_t>(k)] = true;
  }
  bool operator[](std::int64_t k) const { return !bits_.empty() && bits_[static_cast<std::size_t>(k)]; }
  bool any() const { return !bits_.empty(); }
  void size_for(std::int64_t cells) { cells_ = cells; }

 private:
  std::int64_t cells_ = 0;
  std::vector<bool> bits_;
};

class InputDem {
 public:
  InputDem();
  ~InputDem();
  InputDem(const InputDem &) = delete;
  InputDem &operator=(const InputDem &) = delete;

  // A raw-form DEM when the name is one and its descriptor stands beside it,
  // else any raster GDAL opens from a file; then the band is chosen. Refused
  // with a message: names of datasets in memory, complex bands, a scale or
  // offset that is not finite (or a scale of 0), a geotransform that is not
  // finite or whose pixel size lies outside [1e-9, 1e9], a band that stores
  // no block at all.
  bool open(const std::string &path, int band, std::string &error);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Elevations that need not be whole numbers: floating-point cells, or a
  // scale or offset that is no whole number.
  bool floating() const { return floating_; }
  bool georeferenced() const { return has_gt_; }
  const double *geotransform() const { return gt_; }
  // The CRS and what it tells. A GeoTIFF's is found on a thread of its own,
  // with a handle of its own, while the run goes on (reading the cells):
  // PROJ's database takes 30-40 ms to open and search. The first of these
  // calls waits for it, on the thread that opened the DEM.
  const std::string &crs_wkt() const { return settle_crs(), wkt_; }
  bool geographic() const { return settle_crs(), geographic_; }
  bool projected() const { return settle_crs(), projected_; }
  // The CRS's ellipsoid: semi-major axis in metres and inverse flattening
  // (0 for a sphere); WGS 84 when the CRS gives none.
  double semi_major() const { return settle_crs(), semi_major_; }
  double inverse_flattening() const { return settle_crs(), inv_flattening_; }
  // A projected CRS's linear unit: metres per unit and its name.
  double unit_metres() const { return settle_crs(), unit_metres_; }
  const std::string &unit_name() const { return settle_crs(), unit_name_; }
  // Ground width of a column and height of a row: the geotransform's, or the
  // raw descriptor's pixel size; 0 when unknown.
  double pixel_width() const { return pixel_w_; }
  double pixel_height() const { return pixel_h_; }

  // Every cell's elevation (the band's scale and offset applied), rows x
  // cols row-major. As 32-bit integers: elevations rounded to the nearest
  // integer, nodata cells as the lowest elevation and noted in the mask. As
  // floats: nodata cells as NaN.
  bool read(std::int32_t *grid, NodataMask &nodata, std::string &error, unsigned threads = 1);
  // As floats, on up to that many threads for a raster of several blocks.
  bool read(float *grid, std::string &error, unsigned threads = 1);

  // The band's own 16-bit cells, for a band of GDAL's that stores 16-bit
  // integers as elevations (no scale or offset): 0 otherwise, 1 for
  // unsigned, -1 for signed. Such a DEM is read as it is stored, on up to
  // that many threads, with nothing converted and nodata cells left holding
  // the nodata value.
  int cells16() const;
  bool read(std::uint16_t *grid, std::string &error, unsigned threads = 1);
  bool read(std::int16_t *grid, std::string &error, unsigned threads = 1);
  // The band's nodata value, if it has one.
  const std::optional<double> &nodata() const { return nodata_; }
  // A GeoTIFF read without GDAL: its GeoKeys as stored, for the result.
  const geotiff::GeoKeys *tiff_keys() const;

 private:
  bool open_tiff(std::string &error);
  template <class Out>
  bool read_tiff(Out *grid, NodataMask *nodata, unsigned threads, std::string &error);
  template <class Out>
  bool read_gdal(Out *grid, NodataMask *nodata, std::string &error);
  template <class Out>
  bool read_gdal_threads(Out *grid, unsigned threads, std::string &error);
  // A raw DEM's read, its failure worded.
  bool raw_read_done(RawDemStatus s, std::string &error) const;
  // The CRS from its WKT: what the accessors above tell.
  void take_crs(const char *wkt) const;
  void settle_crs() const;
  // Rows r0 .. r0 + n - 1 through the band handle given: 16-bit cells as
  // stored, others converted into the grid's type.
  template <class Out>
  bool read_chunk(void *band, int r0, int n, Out *grid, NodataMask *nodata, std::vector<double> &staging,
                  std::string &error);
  template <class Out>
  bool read_chunk_converted(void *band, int r0, int n, Out *grid, NodataMask *nodata, std::vector<double> &staging,
                            std::string &error);

  std::string path_;
  void *ds_ = nullptr;    // GDALDatasetH
  void *band_ = nullptr;  // GDALRasterBandH
  int band_no_ = 1;
  std::unique_ptr<RawDem> raw_;
  std::unique_ptr<geotiff::Reader> tiff_;
  int rows_ = 0, cols_ = 0;
  int type_ = 0;  // GDALDataType
  bool floating_ = false;
  std::optional<double> nodata_;
  double scale_ = 1, offset_ = 0;  // elevation = stored value x scale + offset
  bool has_gt_ = false;
  mutable bool geographic_ = false, projected_ = false;
  mutable double semi_major_ = 6378137.0, inv_flattening_ = 298.257223563;
  mutable double unit_metres_ = 1;
  mutable std::string unit_name_;
  double gt_[6] = {0, 1, 0, 0, 0, 1};
  mutable std::string wkt_;
  // The thread finding a GeoTIFF's CRS, what it found (found_: whether its
  // handle opened) and GDAL's messages on it.
  mutable std::thread crs_thread_;
  mutable bool crs_pending_ = false, found_ = false;
  mutable std::string found_wkt_;
  mutable std::unique_ptr<GdalMessages> crs_messages_;
  double pixel_w_ = 0, pixel_h_ = 0;
};

// What the result carries besides its cells.
struct OutputPlan {
  std::string path, format;  // format: a GDAL driver's short name, or "raw"
  std::vector<std::string> creation_options;
  int rows = 0, cols = 0;
  const InputDem *georef = nullptr;
  // The CRS set by set_crs once the DEM is read rather than at create, so
  // that finding it goes on while the DEM is read.
  bool crs_later = false;
  std::optional<double> nodata;
  // The cells' type: a byte, or a count or share of many observers.
  enum class Cells { byte, uint16, uint32, float32 } cells = Cells::byte;
  // The raw pair's descriptor: pixel size and the observation trailer.
  int pixel_size = 0;
  std::string trailer;
};

// The descriptor beside a raw result OUTPUT.raw: OUTPUT.txt.
std::string raw_descriptor_path(const std::string &raw_path);

// A format as the user gave it under its own name ("gtiff": "GTiff"; "RAW":
// "raw"); an unknown one as it stands.
std::string format_name(const std::string &format);
// OUTPUT's format when none is given, from its extension, as GDAL's newer
// tools take it: .tif GTiff, .png PNG, .img HFA, others GTiff; a .vrt is
// refused with the reason (a VRT holds no cells).
bool format_from_name(const std::string &path, std::string &format, std::string &reason);

// The formats a result is written in safely (docs/formats-gdal.md), after
// "raw", separated by ", ".
std::string supported_formats();
// Whether the format can be written: "raw" with OUTPUT ending in .raw, or
// one of the GDAL formats harnolt knows how to write safely, with OUTPUT's
// extension when the format needs one. False with the reason.
// float32: for a result of Float32 values rather than bytes.
bool check_output_format(const std::string &format, const std::string &path, std::string &reason,
                         bool float32 = false);
// Warnings about creation options the format does not know, shown now.
void check_creation_options(const std::string &format, const std::vector<std::string> &options);
// The creation options a result is made with: harnolt's defaults for the
// format, then the user's.
std::vector<std::string> creation_options(const std::string &format, const std::vector<std::string> &user);

// What stands under OUTPUT's name before the run.
enum class OutputName {
  Free,      // nothing there; a result can be made in its folder
  Taken,     // a regular file (or the raw pair's descriptor): refused without --overwrite
  BadName,   // no file can have that name: refused as a wrong command line
  NotAFile,  // a folder, a device, a FIFO, a socket or a dangling link: never replaced
  NoFolder,  // its folder cannot be written in
};
// Checks OUTPUT (and the raw pair's descriptor) before any work; `what`
// gets the name concerned or the reason.
OutputName check_output_name(const std::string &format, const std::string &path, std::string &what);

class OutputRaster {
 public:
  OutputRaster();
  ~OutputRaster();  // removes what is not finished
  OutputRaster(const OutputRaster &) = delete;
  OutputRaster &operator=(const OutputRaster &) = delete;

  // Creates the result in a temporary folder beside plan.path, under the
  // names its files will have.
  bool create(const OutputPlan &plan, std::string &error);
  // The plan's CRS set on the result (crs_later), on the thread that made it.
  void set_crs();
  // Rows written at once for the driver's blocks.
  int block_rows() const { return block_rows_; }
  // Whether blocks of rows may come in any order, and from a thread other
  // than the one that made the result (one thread at a time): the raw pair,
  // GeoTIFF and the formats written as a copy at the end.
  bool any_order() const { return plan_.format == "raw" || plan_.format == "GTiff" || copy_; }
  // n rows of cols cells of the plan's type from row r0 on; a row every
  // line_bytes bytes (0: the rows follow each other). Each row once, in any
  // order of whole blocks of block_rows() rows (the last one may be short).
  bool write(const void *cells, int r0, int n, std::string &error, std::size_t line_bytes = 0);
  // Closes the result, checks it is whole and puts all its files under
  // their final names at once. With replace, an earlier result is replaced
  // (its files too); without, a name taken meanwhile fails the run.
  bool finish(bool replace, std::string &error);

 private:
  void discard();
  bool finish_gdal(std::string &error);
  bool finish_raw(std::string &error);
  bool create_tiff(std::string &error);
  bool finish_tiff(std::string &error);
  // The closed result read back: its size, cells and georeferencing as written.
  bool verify(std::string &error);
  bool commit(bool replace, std::string &error);
  // "what: the reason", GDAL's or one found here.
  // `reason`: the library's own, when GDAL's messages do not hold it.
  std::string failure(const std::string &what, const std::string &reason = "");

  OutputPlan plan_;
  void *driver_ = nullptr;   // GDALDriverH
  void *ds_ = nullptr;       // GDALDatasetH: the result, or the memory copy
  bool copy_ = false;        // written by CreateCopy from the memory copy
  std::string folder_;       // the temporary folder
  std::string dir_;          // OUTPUT's folder: "" or ending in '/'
  std::string inner_;        // the result in the temporary folder
  std::FILE *raw_ = nullptr, *raw_descr_ = nullptr;
  std::unique_ptr<geotiff::Writer> tiff_;
  std::uint64_t hash_ = 0;   // of the cells written, row by row
  bool has_gt_ = false;
  double gt_[6] = {0, 1, 0, 0, 0, 1};
  int block_rows_ = 1;
  std::string read_threads_;  // the compression's NUM_THREADS, for decoding it again
};

}  // namespace cli

#endif
