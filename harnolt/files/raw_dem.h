// The run's own raster form, read in one place for the dialogue, the command
// line and the tools: NAME_m2.raw (16-bit unsigned) or NAME_m4.raw (32-bit
// signed) little-endian cells, row 0 first, no header, with the six-integer
// descriptor NAME_m2.txt or NAME_m4.txt beside it. A result is the same form
// with one-byte cells.
//
// Nothing here waits on what it opens or takes memory for what a file only
// claims: a descriptor must be a regular file and is read up to a bounded
// length, a raster must be a regular file or a pipe, and a pipe's rows are
// handed out only as its bytes arrive.
#ifndef HARNOLT_FILES_RAW_DEM_H
#define HARNOLT_FILES_RAW_DEM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

enum class RawDemStatus {
  Ok,
  NoDescriptor,   // the descriptor cannot be opened (error() tells why)
  NotRegular,     // the descriptor is no regular file: a device, a pipe, a folder
  BadSize,        // rows or columns below 1 in the descriptor
  CannotOpen,     // the raster cannot be opened (error() tells why)
  NotFileOrPipe,  // the raster is neither a regular file nor a pipe
  CannotRead,     // a read failed (error() tells why)
  Short,          // the raster ends before rows x columns cells
};

// The most of a descriptor that is read: six integers and their blanks, with
// room for a result's trailer. Text beyond it is never looked at, so a huge
// or sparse file costs no more than a small one.
inline constexpr std::size_t kDescriptorBytes = 64 * 1024;

// Whether path names a DEM raster of the form, by its suffix: then the cell
// width (2 or 4) and the descriptor's path are set.
bool raw_dem_name(const std::string &path, int &bytes, std::string &descriptor);

// The descriptor's text, at most kDescriptorBytes of it. Ok, NoDescriptor,
// NotRegular or CannotRead; error is the errno of a failure.
RawDemStatus read_descriptor_text(const std::string &path, std::string &text, int &error);
// The same from a descriptor already open on fd (left open).
RawDemStatus read_descriptor_text(int fd, std::string &text, int &error);
// Up to six integers read from text the way "%d%d%d%d%d%d" reads them: where
// the text stops holding an integer, reading stops and the later fields keep
// their values. Returns how many were read; end, when given, gets the offset
// just past the last one read.
int parse_descriptor_fields(const std::string &text, std::initializer_list<int *> fields, std::size_t *end = nullptr);

// The shape of a raster of the form.
struct RawGrid {
  int rows = 0, cols = 0;
  int width = 2;  // bytes a cell: 1, 2 or 4
  std::size_t row_bytes() const { return static_cast<std::size_t>(cols) * static_cast<std::size_t>(width); }
  std::uint64_t bytes() const { return static_cast<std::uint64_t>(rows) * row_bytes(); }
};

// A raster of the form open for reading.
class RawRaster {
 public:
  RawRaster() = default;
  ~RawRaster();
  RawRaster(const RawRaster &) = delete;
  RawRaster &operator=(const RawRaster &) = delete;

  // Opens path without waiting, then looks at what it is: a regular file is
  // kept; a pipe is opened once more in the ordinary way, which waits for
  // its writer as reading a pipe does; anything else is refused with
  // NotFileOrPipe. CannotOpen when it cannot be opened.
  RawDemStatus open(const std::string &path);
  // Hands the descriptor over to the caller, who closes it.
  int release();

  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Short when the raster open on fd is a regular file of fewer bytes than the
// grid needs (found gets its length); a pipe shows its length only as it is
// read.
RawDemStatus check_raw_length(int fd, const RawGrid &grid, std::uint64_t &found);

// Where the rows of a raster go as they are read.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Where row r's stored cells go: grid.row_bytes() bytes, aligned for the
  // cell width.
  virtual void *row(int r) = 0;
  // Rows [r0, r1) are complete, their cells in the host's byte order. From a
  // regular file this is called on several threads at once, for rows that
  // do not overlap, in no set order.
  virtual void done(int r0, int r1) = 0;
  // Rows [r0, r1) of a pipe will be read next; never more of them than have
  // arrived already, so a sink may make them resident ahead.
  virtual void ahead(int r0, int r1) { (void)r0, (void)r1; }
};

struct RawRead {
  RawDemStatus status = RawDemStatus::Ok;  // Ok, CannotRead or Short
  std::uint64_t found = 0;                 // Short: the bytes the raster held
  int error = 0;                           // CannotRead: errno
};

// Reads every row of the raster open on fd from its first cell into the
// sink. A regular file is read by bands of rows at their place in the file,
// on up to `threads` threads; a pipe in order.
RawRead read_raw_rows(int fd, const RawGrid &grid, RowSink &sink, unsigned threads);

// The sink of a flat row-major grid of Out (32-bit integers, floats, or
// bytes for one-byte cells): cells narrower than Out are read into the end
// of their row's storage and widened in place.
template <class Out>
class FlatRows final : public RowSink {
 public:
  FlatRows(Out *grid, const RawGrid &shape) : grid_(grid), shape_(shape) {}
  void *row(int r) override;
  void done(int r0, int r1) override;

 private:
  Out *grid_;
  RawGrid shape_;
};
extern template class FlatRows<std::int32_t>;
extern template class FlatRows<float>;
extern template class FlatRows<std::uint8_t>;

// Calls work(b) once for every b in [0, n), on up to `threads` threads: the
// one place where the formats layer shares work among threads.
void for_bands(int n, unsigned threads, const std::function<void(int)> &work);

// A DEM of the form given by its raster's path, as a program that is handed
// that path reads it: the descriptor beside it read and checked, the raster
// opened and its length checked.
class RawDem {
 public:
  // Reads the descriptor of the raster at path (named by raw_dem_name) and
  // opens the raster.
  RawDemStatus open(const std::string &path);

  int rows() const { return grid_.rows; }
  int cols() const { return grid_.cols; }
  int bytes() const { return grid_.width; }
  int pixel_size() const { return pix_size_; }
  const std::string &descriptor() const { return descriptor_; }
  // The errno of the failure that open or a read reported.
  int error() const { return error_; }
  // Bytes of cells found, for the message of a short raster.
  std::uint64_t bytes_read() const { return read_; }
  std::uint64_t bytes_expected() const { return grid_.bytes(); }

  // Every row, as 32-bit integers or as floats, into rows() x cols()
  // consecutive cells.
  RawDemStatus read_rows(std::int32_t *out, unsigned threads = 1);
  RawDemStatus read_rows(float *out, unsigned threads = 1);

 private:
  RawDemStatus finish(const RawRead &r);

  RawRaster raster_;
  std::string descriptor_;
  RawGrid grid_;
  int pix_size_ = 0;
  int error_ = 0;
  std::uint64_t read_ = 0;
};

#endif
