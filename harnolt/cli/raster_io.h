// The rasters of a command-line run, through GDAL: the DEM read into the
// grid a method works on, and the result written under a temporary name
// beside its final one, put in place only when complete. A DEM of the run's
// own raw form is read without GDAL, and the raw result pair is written
// without it. Every failure comes back as false with a message.
#ifndef HARNOLT_CLI_RASTER_IO_H
#define HARNOLT_CLI_RASTER_IO_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/raw_dem.h"

namespace cli {

// Once per process: the drivers registered, GDAL's messages kept for ours,
// no side files of GDAL's own.
void start_gdal();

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
  const std::string &crs_wkt() const { return wkt_; }
  bool geographic() const { return geographic_; }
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

 private:
  template <class Out>
  bool read_gdal(Out *grid, NodataMask *nodata, std::string &error);
  bool read_gdal_threads(float *grid, unsigned threads, std::string &error);
  // A raw DEM's read, its failure worded.
  bool raw_read_done(RawDemStatus s, std::string &error) const;
  // Rows r0 .. r0 + n - 1 through the band handle given.
  template <class Out>
  bool read_chunk(void *band, int r0, int n, Out *grid, NodataMask *nodata, std::vector<double> &staging,
                  std::string &error);

  std::string path_;
  void *ds_ = nullptr;    // GDALDatasetH
  void *band_ = nullptr;  // GDALRasterBandH
  int band_no_ = 1;
  std::unique_ptr<RawDem> raw_;
  int rows_ = 0, cols_ = 0;
  int type_ = 0;  // GDALDataType
  bool floating_ = false;
  std::optional<double> nodata_;
  double scale_ = 1, offset_ = 0;  // elevation = stored value x scale + offset
  bool has_gt_ = false, geographic_ = false;
  double gt_[6] = {0, 1, 0, 0, 0, 1};
  std::string wkt_;
  double pixel_w_ = 0, pixel_h_ = 0;
};

// What the result carries besides its cells.
struct OutputPlan {
  std::string path, format;  // format: a GDAL driver's short name, or "raw"
  std::vector<std::string> creation_options;
  int rows = 0, cols = 0;
  const InputDem *georef = nullptr;
  std::optional<int> nodata;
  // The raw pair's descriptor: pixel size and the observation trailer.
  int pixel_size = 0;
  std::string trailer;
};

// The descriptor beside a raw result OUTPUT.raw: OUTPUT.txt.
std::string raw_descriptor_path(const std::string &raw_path);

// Whether the format can be written: "raw" with OUTPUT ending in .raw, or a
// GDAL driver that creates Byte rasters. False with the reason.
bool check_output_format(const std::string &format, const std::string &path, std::string &reason);
// The file under OUTPUT's name (or either of the raw pair), if one exists.
std::optional<std::string> existing_output(const std::string &format, const std::string &path);

class OutputRaster {
 public:
  OutputRaster();
  ~OutputRaster();  // removes what is not finished
  OutputRaster(const OutputRaster &) = delete;
  OutputRaster &operator=(const OutputRaster &) = delete;

  // Creates the result under a temporary name beside plan.path.
  bool create(const OutputPlan &plan, std::string &error);
  // Rows written at once for the driver's blocks.
  int block_rows() const { return block_rows_; }
  // n rows of cols bytes from row r0 on, in increasing order.
  bool write(const unsigned char *cells, int r0, int n, std::string &error);
  // Closes the result and puts it under its final name.
  bool finish(std::string &error);

 private:
  void discard();
  bool finish_gdal(std::string &error);
  bool finish_raw(std::string &error);

  OutputPlan plan_;
  void *driver_ = nullptr;   // GDALDriverH
  void *ds_ = nullptr;       // GDALDatasetH: the result, or the memory copy
  bool copy_ = false;        // written by CreateCopy from the memory copy
  std::string tmp_;          // the temporary name of the result
  std::vector<std::string> side_tmp_;  // temporary files a driver made beside it
  std::FILE *raw_ = nullptr, *raw_descr_ = nullptr;
  std::string raw_descr_tmp_;
  int block_rows_ = 1;
};

}  // namespace cli

#endif
