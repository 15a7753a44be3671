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

// Value noise summed over octaves from cells of top_cell down to one, each
// next octave 0.55 times as high: ridges and valleys on every scale, the
// same doubles for the same seed.
inline std::uint64_t noise_mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
inline double value_noise(std::uint64_t seed, double relief, int top_cell, std::int64_t r, std::int64_t c) {
  const auto noise = [&](std::int64_t i, std::int64_t j, int oct) {
    return static_cast<double>(noise_mix(seed * 977 + static_cast<std::uint64_t>(oct) * 131 +
                                         static_cast<std::uint64_t>(i) * 7919 + static_cast<std::uint64_t>(j) * 104729) >>
                               11) /
           9007199254740992.0;
  };
  double h = 0, amp = relief;
  for (int oct = 0, cell = top_cell; cell >= 1; ++oct, cell /= 2, amp *= 0.55) {
    const double y = static_cast<double>(r) / cell, x = static_cast<double>(c) / cell;
    const std::int64_t i = static_cast<std::int64_t>(y), j = static_cast<std::int64_t>(x);
    const double fy = y - static_cast<double>(i), fx = x - static_cast<double>(j);
    const double top = noise(i, j, oct) * (1 - fx) + noise(i, j + 1, oct) * fx;
    const double bot = noise(i + 1, j, oct) * (1 - fx) + noise(i + 1, j + 1, oct) * fx;
    h += amp * (top * (1 - fy) + bot * fy);
  }
  return h;
}

#endif
