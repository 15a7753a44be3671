// A DEM of the run's own form read by a program that is given its raster's
// path: NAME_m2.raw (16-bit unsigned) or NAME_m4.raw (32-bit signed) cells,
// with the six-integer descriptor NAME_m2.txt or NAME_m4.txt beside it. The
// descriptor is only read, never made.
#ifndef HARNOLT_FILES_RAW_DEM_H
#define HARNOLT_FILES_RAW_DEM_H

#include <cstdint>
#include <cstdio>
#include <string>

enum class RawDemStatus {
  Ok,
  NoDescriptor,  // the descriptor beside the raster cannot be opened
  BadSize,       // rows or columns below 1 in the descriptor
  CannotOpen,    // the raster cannot be opened
  CannotRead,    // a read failed
  Short,         // the raster ends before rows x columns cells
};

// Whether path names a raster of the form, by its suffix: then the cell
// width (2 or 4) and the descriptor's path are set.
bool raw_dem_name(const std::string &path, int &bytes, std::string &descriptor);

class RawDem {
 public:
  RawDem() = default;
  ~RawDem();
  RawDem(const RawDem &) = delete;
  RawDem &operator=(const RawDem &) = delete;

  // Reads the descriptor of the raster at path (named by raw_dem_name) and
  // opens the raster.
  RawDemStatus open(const std::string &path);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int bytes() const { return bytes_; }
  int pixel_size() const { return pix_size_; }
  const std::string &descriptor() const { return descriptor_; }
  // Bytes of cells read so far, for the message of a short raster.
  std::uint64_t bytes_read() const { return read_; }
  std::uint64_t bytes_expected() const;

  // The next n rows, in order, as 32-bit integers or as floats, into
  // n x cols() consecutive cells.
  RawDemStatus read_rows(std::int32_t *out, int n);
  RawDemStatus read_rows(float *out, int n);

 private:
  template <class Out>
  RawDemStatus read_into(Out *out, int n);

  std::FILE *f_ = nullptr;
  std::string descriptor_;
  int rows_ = 0, cols_ = 0, bytes_ = 2, pix_size_ = 0;
  std::uint64_t read_ = 0;
};

#endif
