// Reading and writing the DEM and result files for the helper tools. The
// cells and descriptors are read by the program's own formats layer
// (files/raw_dem.h); the tools check more than the program does (a raster of
// exactly the grid's bytes, six fields) and throw ToolError with a message a
// user can act on.
#ifndef HARNOLT_TOOLS_RASTER_IO_H
#define HARNOLT_TOOLS_RASTER_IO_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The six header integers shared by DEM and result descriptors.
struct Descriptor {
  int rows = 0, cols = 0, bytes = 0, min = 0, max = 0, pix_size = 0;
};

struct Dem {
  Descriptor d;
  std::vector<std::int32_t> z;  // rows * cols elevations, row 0 first
  std::int32_t at(int r, int c) const { return z[static_cast<std::size_t>(r) * d.cols + c]; }
};

struct Result {
  Descriptor d;
  std::vector<std::uint8_t> cells;  // 1 visible, 0 or 255 background
  bool has_observer = false;        // the trailer named the observation cell
  int obs_row = 0, obs_col = 0;
};

// "x/NAME_m2.raw" -> "x/NAME_m2.txt"; throws when the name does not end in ".raw".
std::string descriptor_path(const std::string &raw_path);

// Parses the six header integers; throws when fewer than six can be read.
// `rest` receives the text after the sixth integer (the result trailer).
Descriptor parse_descriptor(const std::string &text, const std::string &what, std::string *rest = nullptr);

// Cell width from the "_m2.raw"/"_m4.raw" suffix, else from the descriptor's
// bytes-per-cell field.
Dem read_dem(const std::string &raw_path);
Result read_result(const std::string &raw_path);

// Writes data to path through a temporary file in the same folder, so a
// failed write never leaves a partial file under the final name.
void write_file_atomically(const std::string &path, const void *data, std::size_t size);

std::string read_file(const std::string &path, const std::string &what);

}  // namespace tools

#endif
