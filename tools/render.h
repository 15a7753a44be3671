// The result picture: the DEM as grey shaded relief, visible cells tinted over
// it, the observation cell marked by a red cross.
#ifndef HARNOLT_TOOLS_RENDER_H
#define HARNOLT_TOOLS_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "raster_io.h"

namespace tools {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb &) const = default;
};

// Visible cells: this colour laid over the relief with weight kVisibleAlpha.
inline constexpr Rgb kVisible{255, 200, 0};
inline constexpr double kVisibleAlpha = 0.55;
inline constexpr Rgb kMarker{255, 0, 0};
inline constexpr Rgb kMarkerEdge{255, 255, 255};
inline constexpr int kMaxScale = 16;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3 bytes, top row first
  Rgb at(int x, int y) const {
    const std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[k], rgb[k + 1], rgb[k + 2]};
  }
};

// Grey level 0..255 of every cell, lit from the north-west at 45 degrees.
std::vector<std::uint8_t> hillshade(const Dem &dem);

// Blends the visible colour over a grey level.
Rgb tint(std::uint8_t grey);

// Each cell becomes a scale x scale block. Throws when the result does not
// match the DEM, the observation cell lies outside it, or the scale is not 1..kMaxScale.
Image render(const Dem &dem, const Result &res, int obs_row, int obs_col, int scale);

// Encodes with libpng and writes through a temporary file.
void write_png(const Image &img, const std::string &path);

}  // namespace tools

#endif
