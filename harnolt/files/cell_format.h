// The names and descriptors of a run's files: the file-name suffixes and the
// descriptors of six integers, one a line. The cells are read in
// files/raw_dem.h.
#ifndef HARNOLT_FILES_CELL_FORMAT_H
#define HARNOLT_FILES_CELL_FORMAT_H

#include <cstddef>
#include <cstdio>
#include <initializer_list>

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

// Reads up to six integers from the descriptor open on fd the way
// "%d%d%d%d%d%d" does: where the text stops holding an integer, reading stops
// and the later fields keep their values. Only a regular file's first
// kDescriptorBytes are read (files/raw_dem.h). Returns how many were read.
int read_descriptor_fields(int fd, std::initializer_list<int *> fields);

// Writes each value as a decimal integer on a line of its own; false when a
// write failed.
bool write_descriptor_lines(std::FILE *f, std::initializer_list<int> values);

#endif
