// Plain GeoTIFF files through libtiff alone: a one-band DEM read when the
// file means nothing more than its cells, its georeferencing and its nodata
// value (so that a raster library would read the same), and a one-band
// result written tiled and DEFLATE-compressed with the DEM's GeoKeys. Any
// file this cannot take whole is told apart with the reason, for the caller
// to read it another way.
#ifndef HARNOLT_FILES_GEOTIFF_H
#define HARNOLT_FILES_GEOTIFF_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace geotiff {

enum class Sample { byte, int16, uint16, int32, uint32, float32 };
std::size_t sample_bytes(Sample s);

// The GeoKey directory and its parameters, as stored.
struct GeoKeys {
  std::vector<std::uint16_t> directory;
  std::vector<double> doubles;
  std::string ascii;
  bool any() const { return !directory.empty(); }
};

// What a DEM's CRS tells a run, from the short table of EPSG codes known here.
struct Crs {
  bool geographic = false, projected = false;
  double semi_major = 6378137.0, inverse_flattening = 298.257223563;
  double unit_metres = 1;
  std::string unit_name;
};

// The CRS of the keys when they name one of the table's, or none at all;
// false with the reason otherwise (a key this does not interpret).
bool crs_of(const GeoKeys &keys, Crs &crs, std::string &why);

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Opens the file and reads its one directory. False with the reason when
  // it cannot be read, or holds more than this reads (another image,
  // several bands, a tag of meaning beyond the cells, an unknown codec).
  bool open(const std::string &path, std::string &why);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Sample sample() const { return sample_; }
  bool compressed() const { return compressed_; }
  const std::optional<double> &nodata() const { return nodata_; }
  // The geotransform from the pixel scale and the one tiepoint (area).
  bool georeferenced() const { return has_gt_; }
  const double *geotransform() const { return gt_; }
  const GeoKeys &keys() const { return keys_; }
  // Rows of one block (a strip or a row of tiles).
  int block_rows() const { return block_rows_; }

  // Every block row decoded, on up to `threads` threads each with a handle
  // of its own on the file; take(r0, n, cells) gets each band of n rows of
  // stored cells (cols() a row), in no set order, on those threads, and
  // ends the read by returning false (its message in error). Decoding
  // failures come back as false with the message.
  using Take = std::function<bool(int r0, int n, const void *cells, std::string &error)>;
  bool read(unsigned threads, const Take &take, std::string &error) const;

 private:
  std::string path_;
  int rows_ = 0, cols_ = 0, block_rows_ = 1, tile_cols_ = 0;  // tile_cols_ 0: strips
  Sample sample_ = Sample::byte;
  bool compressed_ = false;
  std::optional<double> nodata_;
  bool has_gt_ = false;
  double gt_[6] = {0, 1, 0, 0, 0, 1};
  GeoKeys keys_;
};

// A result written in a temporary name, tiled 256 x 256 and compressed with
// DEFLATE at its fastest level; the tiles of a band are compressed on up to
// `threads` threads and written in order of rows. Failures come back as
// false with libtiff's reason ("" when it gave none; errno then tells).
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  bool create(const std::string &path, int rows, int cols, Sample sample, const double *gt, const GeoKeys &keys,
              const std::optional<double> &nodata, unsigned threads, std::string &error);
  // Rows of one band: a whole number of tile rows from a tile row's first.
  static constexpr int kTile = 256;
  bool write(const void *cells, int r0, int n, std::size_t line_bytes, std::string &error);
  // The file closed; false when any of it failed.
  bool close(std::string &error);

 private:
  void *tif_ = nullptr;  // TIFF*
  std::string path_;
  int rows_ = 0, cols_ = 0;
  Sample sample_ = Sample::byte;
  unsigned threads_ = 1;
};

}  // namespace geotiff

#endif  // HARNOLT_FILES_GEOTIFF_H
