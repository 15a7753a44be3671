/*
 * Fetches a descriptor's text, then parses it into the caller's integers, and prints integers one
 * a line; a failed fetch counts as zero fields.
 */
#include "files/cell_format.h"

#include <string>

#include "files/raw_dem.h"

int read_descriptor_fields(int fd, std::initializer_list<int *> fields) {
  std::string text;
  int error = 0;
  if (read_descriptor_text(fd, text, error) != RawDemStatus::Ok) return 0;
  return parse_descriptor_fields(text, fields);
}

bool write_descriptor_lines(std::FILE *f, std::initializer_list<int> values) {
  for (int v : values)
    if (std::fprintf(f, "%d\n", v) < 0) return false;
  return true;
}
