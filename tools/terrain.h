// A deterministic sample terrain: fractal relief with a few summits and a
// winding valley, the same bytes for the same seed on every IEEE machine.
#ifndef HARNOLT_TOOLS_TERRAIN_H
#define HARNOLT_TOOLS_TERRAIN_H

#include <cstdint>
#include <vector>

namespace tools {

struct Terrain {
  int rows = 0, cols = 0;
  std::vector<std::uint16_t> z;  // metres, row 0 first
  std::uint16_t min = 0, max = 0;
  int summit_row = 0, summit_col = 0;  // the highest cell, first in row order
};

inline constexpr std::uint64_t kDefaultSeed = 1;
inline constexpr int kDefaultRows = 300, kDefaultCols = 400, kSamplePixelSize = 25;

Terrain make_terrain(std::uint64_t seed, int rows, int cols);

}  // namespace tools

#endif
