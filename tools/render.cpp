#include "render.h"

#include <algorithm>
#include <cmath>

#include <png.h>

namespace tools {

std::vector<std::uint8_t> hillshade(const Dem &dem) {
  const int rows = dem.d.rows, cols = dem.d.cols;
  // A descriptor may carry pixel size 0; shade as if cells were one unit wide.
  const double cell = dem.d.pix_size > 0 ? dem.d.pix_size : 1.0;
  // Sun at azimuth 315 degrees (north-west), 45 degrees above the horizon.
  const double s = std::sqrt(0.5);
  const double lx = -s * s, ly = s * s, lz = s;  // x east, y north, z up
  auto z = [&](int r, int c) {
    r = std::clamp(r, 0, rows - 1);
    c = std::clamp(c, 0, cols - 1);
    return static_cast<double>(dem.at(r, c));
  };
  std::vector<std::uint8_t> g(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // Horn's 3x3 gradient; row 0 is the north edge, so north is r - 1.
      const double dzdx = ((z(r - 1, c + 1) + 2 * z(r, c + 1) + z(r + 1, c + 1)) -
                           (z(r - 1, c - 1) + 2 * z(r, c - 1) + z(r + 1, c - 1))) / (8 * cell);
      const double dzdy = ((z(r - 1, c - 1) + 2 * z(r - 1, c) + z(r - 1, c + 1)) -
                           (z(r + 1, c - 1) + 2 * z(r + 1, c) + z(r + 1, c + 1))) / (8 * cell);
      const double n = std::sqrt(dzdx * dzdx + dzdy * dzdy + 1);
      const double lit = std::max(0.0, (-dzdx * lx - dzdy * ly + lz) / n);
      // Keep shadows dark grey rather than black so the tint stays readable.
      g[static_cast<std::size_t>(r) * cols + c] = static_cast<std::uint8_t>(std::lround(50 + 205 * lit));
    }
  return g;
}

Rgb tint(std::uint8_t grey) {
  auto mix = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::lround(kVisibleAlpha * v + (1 - kVisibleAlpha) * grey));
  };
  return {mix(kVisible.r), mix(kVisible.g), mix(kVisible.b)};
}

Image render(const Dem &dem, const Result &res, int obs_row, int obs_col, int scale) {
  const int rows = dem.d.rows, cols = dem.d.cols;
  if (res.d.rows != rows || res.d.cols != cols)
    throw ToolError("the result is " + std::to_string(res.d.rows) + " x " + std::to_string(res.d.cols) +
                    " cells but the DEM is " + std::to_string(rows) + " x " + std::to_string(cols));
  if (obs_row < 0 || obs_row >= rows || obs_col < 0 || obs_col >= cols)
    throw ToolError("observation cell " + std::to_string(obs_row) + ", " + std::to_string(obs_col) +
                    " lies outside the " + std::to_string(rows) + " x " + std::to_string(cols) + " DEM");
  if (scale < 1 || scale > kMaxScale)
    throw ToolError("scale must be 1 to " + std::to_string(kMaxScale) + ", got " + std::to_string(scale));

  const std::vector<std::uint8_t> grey = hillshade(dem);
  Image img;
  img.width = cols * scale;
  img.height = rows * scale;
  img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  auto put = [&](int x, int y, Rgb p) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    const std::size_t k = (static_cast<std::size_t>(y) * img.width + x) * 3;
    img.rgb[k] = p.r;
    img.rgb[k + 1] = p.g;
    img.rgb[k + 2] = p.b;
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const std::size_t k = static_cast<std::size_t>(r) * cols + c;
      const Rgb p = res.cells[k] == 1 ? tint(grey[k]) : Rgb{grey[k], grey[k], grey[k]};
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx) put(c * scale + dx, r * scale + dy, p);
    }

  // The cross covers the whole observation block and reaches five cells out,
  // with a white rim so it stands out on the tint as well as on the relief.
  const int cx = obs_col * scale + scale / 2, cy = obs_row * scale + scale / 2;
  const int half = std::max(1, scale / 2), arm = 5 * scale;
  for (int pass = 0; pass < 2; ++pass) {
    const int h = pass == 0 ? half + 1 : half, a = pass == 0 ? arm + 1 : arm;
    const Rgb colour = pass == 0 ? kMarkerEdge : kMarker;
    for (int dy = -a; dy <= a; ++dy)
      for (int dx = -a; dx <= a; ++dx)
        if ((std::abs(dy) <= h) || (std::abs(dx) <= h)) put(cx + dx, cy + dy, colour);
  }
  return img;
}

void write_png(const Image &img, const std::string &path) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  pi.format = PNG_FORMAT_RGB;
  // Ask for the size first, then encode into memory; the file is written in one go.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgb.data(), 0, nullptr))
    throw ToolError(std::string("PNG encoding failed: ") + pi.message);
  std::vector<unsigned char> buf(size);
  if (!png_image_write_to_memory(&pi, buf.data(), &size, 0, img.rgb.data(), 0, nullptr))
    throw ToolError(std::string("PNG encoding failed: ") + pi.message);
  png_image_free(&pi);
  write_file_atomically(path, buf.data(), size);
}

}  // namespace tools
