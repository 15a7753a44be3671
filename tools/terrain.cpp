#include "terrain.h"

#include <algorithm>
#include <cmath>

namespace tools {

namespace {

// Only + - * / and sqrt below (all correctly rounded), so the bytes do not
// depend on the maths library.

std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Uniform in [0, 1) from a lattice point and a layer.
double lattice(std::uint64_t seed, std::int64_t x, std::int64_t y, std::uint64_t layer) {
  std::uint64_t h = mix64(seed ^ mix64(static_cast<std::uint64_t>(x) ^ mix64(static_cast<std::uint64_t>(y) ^ mix64(layer))));
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// Quintic fade: its second derivative is continuous too, so the lattice
// does not show through in the shaded relief.
double smooth(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Value noise in [0, 1): smoothly interpolated random lattice values.
double value_noise(std::uint64_t seed, double x, double y, std::uint64_t layer) {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  const double tx = smooth(x - fx), ty = smooth(y - fy);
  const double a = lattice(seed, ix, iy, layer), b = lattice(seed, ix + 1, iy, layer);
  const double c = lattice(seed, ix, iy + 1, layer), d = lattice(seed, ix + 1, iy + 1, layer);
  const double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

// A peak of height 1 at its centre, 0 beyond radius. Its flanks are concave,
// steep near the top and flattening out, as mountains' are, so the top sees
// down its own slopes.
double peak(double dx, double dy, double radius) {
  const double q = std::sqrt(dx * dx + dy * dy) / radius;
  return q >= 1 ? 0 : (1 - q) * (1 - q);
}

}  // namespace

Terrain make_terrain(std::uint64_t seed, int rows, int cols) {
  Terrain t;
  t.rows = rows;
  t.cols = cols;
  const double span = std::max(rows, cols);
  std::vector<double> h(static_cast<std::size_t>(rows) * cols);

  // Five summits of different heights and widths, placed by the seed.
  struct Peak { double r, c, radius, height; };
  Peak peaks[5];
  for (int k = 0; k < 5; ++k) {
    peaks[k].r = rows * (0.15 + 0.7 * lattice(seed, k, 0, 101));
    peaks[k].c = cols * (0.15 + 0.7 * lattice(seed, k, 1, 101));
    peaks[k].radius = span * (0.15 + 0.15 * lattice(seed, k, 2, 101));
    peaks[k].height = 0.7 + 0.3 * lattice(seed, k, 3, 101);
  }
  // The valley winds across the map from west to east; its course is a
  // cubic through four random heights.
  double course[4];
  for (int k = 0; k < 4; ++k) course[k] = 0.2 + 0.6 * lattice(seed, k, 0, 202);

  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      double x = c / span, y = r / span;
      // Seven octaves of value noise, ridged so crests come out sharp; each
      // octave turned by the 3-4-5 angle so no grid direction dominates.
      double fractal = 0, amp = 0.5, freq = 2.5;
      for (int o = 0; o < 7; ++o) {
        const double n = value_noise(seed, x * freq, y * freq, static_cast<std::uint64_t>(o));
        const double xr = 0.8 * x - 0.6 * y, yr = 0.6 * x + 0.8 * y;
        x = xr + 0.37;
        y = yr + 0.11;
        const double ridge = 1 - std::fabs(2 * n - 1);
        fractal += amp * (o < 1 ? n : ridge);
        amp *= 0.5;
        freq *= 2.07;
      }
      double massif = 0;
      for (const Peak &p : peaks) massif = std::max(massif, p.height * peak(r - p.r, c - p.c, p.radius));

      const double u = static_cast<double>(c) / (cols - 1 > 0 ? cols - 1 : 1);
      const double a = (1 - u), b = u;
      const double centre = rows * (a * a * a * course[0] + 3 * a * a * b * course[1] + 3 * a * b * b * course[2] +
                                    b * b * b * course[3]);
      const double d = std::fabs(r - centre) / (0.12 * span);
      const double valley = d >= 1 ? 0 : (1 - d * d) * (1 - d * d);

      h[static_cast<std::size_t>(r) * cols + c] = 0.4 * massif + fractal * (0.5 + 0.5 * massif) - 0.3 * valley;
    }

  // Stretch to 180 .. 2450 m.
  const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
  const double base = *lo, range = *hi - *lo > 0 ? *hi - *lo : 1;
  t.z.resize(h.size());
  for (std::size_t k = 0; k < h.size(); ++k)
    t.z[k] = static_cast<std::uint16_t>(180 + std::floor((h[k] - base) / range * 2270 + 0.5));

  const auto mn = std::min_element(t.z.begin(), t.z.end());
  const auto mx = std::max_element(t.z.begin(), t.z.end());  // the first of equal highs
  t.min = *mn;
  t.max = *mx;
  const auto top = static_cast<std::size_t>(mx - t.z.begin());
  t.summit_row = static_cast<int>(top / cols);
  t.summit_col = static_cast<int>(top % cols);
  return t;
}

}  // namespace tools
