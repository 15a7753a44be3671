/*
 * Loads a raster together with the text descriptor beside it, and writes files through a temporary
 * name. Both readers follow one path: derive the descriptor's name from the raster's, parse six
 * integers, check the grid size, then fill the cell vector through read_cells. The descriptor has
 * to come first, because its rows and columns fix how many bytes the raster must hold. Opening and
 * decoding are left to the formats layer, whose status codes become ToolError messages here. No
 * state is shared between calls.
 */
#include "raster_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "files/raw_dem.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

// The length test must come first: with a shorter s the subtraction would wrap around and compare
// would throw out_of_range.
bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads an optionally signed decimal integer at pos, skipping whitespace first.
bool next_int(const std::string &t, std::size_t &pos, long long &out) {
  while (pos < t.size() && std::isspace(static_cast<unsigned char>(t[pos]))) ++pos;
  // Works on a copy, so a failed attempt leaves pos on the first character after the whitespace
  // and the caller can step past it.
  std::size_t p = pos;
  bool neg = false;
  if (p < t.size() && (t[p] == '-' || t[p] == '+')) neg = t[p++] == '-';
  if (p >= t.size() || !std::isdigit(static_cast<unsigned char>(t[p]))) return false;
  long long v = 0;
  while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) {
    v = v * 10 + (t[p++] - '0');
    // Checked at each digit, so v cannot overflow however long the number is. 2147483648 passes
    // here because it is valid after a minus sign; the test below rejects it when positive.
    if (v > 2147483648LL) return false;
  }
  v = neg ? -v : v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  pos = p;
  out = v;
  return true;
}

// The product is taken in long long, since two large int factors could overflow. 20000 x 20000 is
// exactly the limit and passes.
void check_size(const Descriptor &d, const std::string &what) {
  if (d.rows <= 0 || d.cols <= 0)
    throw ToolError(what + ": rows and columns must be positive, got " + std::to_string(d.rows) + " x " +
                    std::to_string(d.cols));
  if (static_cast<long long>(d.rows) * d.cols > 400LL * 1000 * 1000)
    throw ToolError(what + ": " + std::to_string(d.rows) + " x " + std::to_string(d.cols) + " cells is too large");
}

// A descriptor's text, through the formats layer: a regular file, of which
// no more is read than a descriptor can need.
std::string read_descriptor(const std::string &path, const std::string &what) {
  std::string text;
  int error = 0;
  switch (read_descriptor_text(path, text, error)) {
    case RawDemStatus::Ok:
      return text;
    case RawDemStatus::NotRegular:
      throw ToolError(what + " " + path + " is not a regular file");
    case RawDemStatus::NoDescriptor:
      throw ToolError("cannot open " + what + " " + path + ": " + std::strerror(error));
    default:
      throw ToolError("cannot read " + what + " " + path + ": " + std::strerror(error));
  }
}

// Every cell of a raster of the form, which must hold exactly the grid's
// bytes; need() words what the grid needs, for the message.
template <class Cell, class Need>
void read_cells(const std::string &path, const std::string &what, const RawGrid &grid, std::vector<Cell> &cells,
                Need need) {
  RawRaster raster;
  switch (raster.open(path)) {
    case RawDemStatus::Ok:
      break;
    case RawDemStatus::NotFileOrPipe:
      throw ToolError(what + " " + path + " is neither a regular file nor a pipe");
    default:
      throw ToolError("cannot open " + what + " " + path + ": " + std::strerror(raster.error()));
  }
  // Builds the error without throwing it, so the size check before reading and the short read
  // after it give the same wording.
  const auto holds = [&](std::uint64_t bytes) {
    return ToolError(what + " " + path + " holds " + std::to_string(bytes) + " bytes, but " + need());
  };
  struct stat st {};
  // A regular file of the wrong size is refused before memory is allocated for the cells. A pipe
  // has no such size to compare, so too little data from it is found only by the Short status
  // below.
  if (fstat(raster.fd(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) != grid.bytes())
    throw holds(static_cast<std::uint64_t>(st.st_size));
  // Must precede the sink, which takes cells.data(); resizing afterwards could move the storage.
  cells.resize(static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.cols));
  FlatRows<Cell> sink(cells.data(), grid);
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
  const RawRead got = read_raw_rows(raster.fd(), grid, sink, std::max(1u, std::thread::hardware_concurrency()));
  if (got.status == RawDemStatus::Short) throw holds(got.found);
  if (got.status != RawDemStatus::Ok) throw ToolError("cannot read " + what + " " + path + ": " + std::strerror(got.error));
}

}  // namespace

std::string read_file(const std::string &path, const std::string &what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot open " + what + " " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  // Only bad() counts as a failure, so an empty file gives an empty string.
  if (in.bad()) throw ToolError("cannot read " + what + " " + path);
  return s.str();
}

std::string descriptor_path(const std::string &raw_path) {
  if (!ends_with(raw_path, ".raw")) throw ToolError("expected a raster file ending in .raw, got " + raw_path);
  // The suffix check above guarantees at least four characters to cut off.
  return raw_path.substr(0, raw_path.size() - 4) + ".txt";
}

Descriptor parse_descriptor(const std::string &text, const std::string &what, std::string *rest) {
  Descriptor d;
  std::size_t end = 0;
  // The fields are filled in the order of this list, and end marks where the text after them
  // starts, which becomes rest.
  const int k = parse_descriptor_fields(text, {&d.rows, &d.cols, &d.bytes, &d.min, &d.max, &d.pix_size}, &end);
  if (k < 6)
    throw ToolError(what + ": expected six integers (rows, columns, bytes per cell, min, max, pixel size), found " +
                    std::to_string(k));
  if (rest) *rest = text.substr(end);
  return d;
}

Dem read_dem(const std::string &raw_path) {
  const std::string dpath = descriptor_path(raw_path);
  Dem dem;
  dem.d = parse_descriptor(read_descriptor(dpath, "DEM descriptor"), "DEM descriptor " + dpath);
  check_size(dem.d, "DEM descriptor " + dpath);
  int w = 0;
  // The file name outranks the descriptor: an _m4.raw raster is read as 4 bytes per cell even if
  // the third line says 2.
  if (ends_with(raw_path, "_m2.raw")) w = 2;
  else if (ends_with(raw_path, "_m4.raw")) w = 4;
  else if (dem.d.bytes == 2 || dem.d.bytes == 4) w = dem.d.bytes;
  else
    throw ToolError("cannot tell the cell width of " + raw_path +
                    ": name it _m2.raw (16 bits) or _m4.raw (32 bits), or put 2 or 4 in the descriptor's third line");
  const RawGrid grid{dem.d.rows, dem.d.cols, w};
  read_cells(raw_path, "DEM raster", grid, dem.z, [&] {
    return std::to_string(dem.d.rows) + " x " + std::to_string(dem.d.cols) + " cells of " + std::to_string(w) +
           " bytes need " + std::to_string(grid.bytes());
  });
  return dem;
}

Result read_result(const std::string &raw_path) {
  const std::string dpath = descriptor_path(raw_path);
  Result r;
  std::string trailer;
  r.d = parse_descriptor(read_descriptor(dpath, "result descriptor"), "result descriptor " + dpath, &trailer);
  check_size(r.d, "result descriptor " + dpath);

  // The trailer's first two integers are the observation row and column, in
  // every language the dialogue speaks.
  std::size_t pos = 0;
  long long rc[2];
  int found = 0;
  // Tries for a number at each position and moves on one character when there is none. "row 12,
  // column 34" fails through the letters, yields 12, skips the comma and the next word, then
  // yields 34.
  while (found < 2 && pos < trailer.size()) {
    if (next_int(trailer, pos, rc[found])) ++found;
    else ++pos;
  }
  // With fewer than two numbers has_observer stays false and the caller must get the cell
  // elsewhere. The casts lose nothing because next_int keeps to the int range, but whether the
  // cell lies in the grid is not checked here.
  if (found == 2) {
    r.has_observer = true;
    r.obs_row = static_cast<int>(rc[0]);
    r.obs_col = static_cast<int>(rc[1]);
  }

  // Cells are one byte wide whatever the descriptor's bytes field says.
  const RawGrid grid{r.d.rows, r.d.cols, 1};
  read_cells(raw_path, "result raster", grid, r.cells, [&] {
    return std::to_string(r.d.rows) + " x " + std::to_string(r.d.cols) + " one-byte cells need " +
           std::to_string(grid.bytes());
  });
  const std::size_t n = r.cells.size();
  // The index is turned back into a cell for the message: with 400 columns, k = 1205 is row 3,
  // column 5.
  for (std::size_t k = 0; k < n; ++k)
    if (r.cells[k] != 0 && r.cells[k] != 1 && r.cells[k] != 255)
      throw ToolError("result raster " + raw_path + ": cell " + std::to_string(k / r.d.cols) + ", " +
                      std::to_string(k % r.d.cols) + " holds " + std::to_string(r.cells[k]) +
                      "; a result holds only 1 (visible), 0 or 255 (background)");
  return r;
}

void write_file_atomically(const std::string &path, const void *data, std::size_t size) {
  // Staying in the target's folder keeps the rename within one file system, and the process id
  // keeps two processes from sharing a temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  std::FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw ToolError("cannot create " + tmp + ": " + std::strerror(errno));
  const bool ok = std::fwrite(data, 1, size, f) == size;
  // Closed even after a failed write, and its result counts because buffered bytes may reach the
  // disk only now.
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!ok || !closed) {
    fs::remove(tmp, ec);
    throw ToolError("cannot write " + tmp);
  }
  // The rename comes after a successful close, so a file already at path stays untouched until the
  // new one is complete.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw ToolError("cannot rename " + tmp + " to " + path + ": " + ec.message());
  }
}

}  // namespace tools
