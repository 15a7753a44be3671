// Small float DEMs for the line-of-sight tests, written as text: heights
// separated by blanks, a line a row, '*' for nodata.
#ifndef HARNOLT_SUPPORT_DEM_TEXT_H
#define HARNOLT_SUPPORT_DEM_TEXT_H

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct Dem {
  std::int64_t rows = 0, cols = 0;
  std::vector<float> z;
  float &at(std::int64_t r, std::int64_t c) { return z[static_cast<std::size_t>(r * cols + c)]; }
};

inline Dem parse(const std::vector<std::string> &lines) {
  Dem d;
  d.rows = static_cast<std::int64_t>(lines.size());
  for (const std::string &line : lines) {
    std::istringstream in(line);
    std::int64_t n = 0;
    for (std::string tok; in >> tok; ++n) d.z.push_back(tok == "*" ? NAN : std::stof(tok));
    d.cols = n;
  }
  return d;
}

#endif
