// The raster and descriptor formats of a run: the file-name suffixes,
// little-endian cells, and descriptors of six integers, one a line.
#ifndef HARNOLT_FILES_CELL_FORMAT_H
#define HARNOLT_FILES_CELL_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <type_traits>

namespace suffix {
inline constexpr const char *dem16_raster = "_m2.raw";
inline constexpr const char *dem16_descriptor = "_m2.txt";
inline constexpr const char *dem32_raster = "_m4.raw";
inline constexpr const char *dem32_descriptor = "_m4.txt";
inline constexpr const char *result_raster = "_harnolt.raw";
inline constexpr const char *result_descriptor = "_harnolt.txt";
}  // namespace suffix

// The DEM's suffixes for a format answer: 0 is 16-bit, any other 32-bit.
inline const char *dem_raster_suffix(int itype) { return itype == 0 ? suffix::dem16_raster : suffix::dem32_raster; }
inline const char *dem_descriptor_suffix(int itype) {
  return itype == 0 ? suffix::dem16_descriptor : suffix::dem32_descriptor;
}

// Cells are stored least significant byte first; only a big-endian host has
// anything to do.
template <class T>
void from_little_endian(T *cells, std::size_t n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k < n; ++k) {
      auto u = static_cast<std::make_unsigned_t<T>>(cells[k]);
      std::make_unsigned_t<T> r = 0;
      for (std::size_t b = 0; b < sizeof(T); ++b) r = static_cast<decltype(r)>((r << 8) | ((u >> (8 * b)) & 0xFF));
      cells[k] = static_cast<T>(r);
    }
  } else {
    (void)cells;
    (void)n;
  }
}

// Reads up to six integers from the descriptor open on fd the way
// "%d%d%d%d%d%d" does: where the text stops holding an integer, reading stops
// and the later fields keep their values. Returns how many were read.
int read_descriptor_fields(int fd, std::initializer_list<int *> fields);

// Writes each value as a decimal integer on a line of its own; false when a
// write failed.
bool write_descriptor_lines(std::FILE *f, std::initializer_list<int> values);

#endif
