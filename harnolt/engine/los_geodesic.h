// The line of sight on a grid in degrees of longitude and latitude. The
// model is the line of sight's (engine/los.h), with every ground distance
// (to a crossing, to the target) the geodesic distance on the ellipsoid from
// the observer's point, a crossing's longitude and latitude interpolated
// linearly in the cell coordinates, and the sector's azimuths geodesic
// azimuths at the observer (docs/geodesic.md).
//
// Distances come from the chord: both points on the ellipsoid in
// earth-centred coordinates, the straight line between them, lengthened into
// the arc of the geodesic's curvature as seen at the observer in the chord's
// direction (Euler's formula from the two principal radii). Up to 300 km it
// stays within 5e-8 of the geodesic distance (tests/test_los_geodesic.cpp
// measures it against GeographicLib), and it costs a few products and a
// square root a crossing, the cell coordinates' sines and cosines coming
// from tables.
#ifndef HARNOLT_ENGINE_LOS_GEODESIC_H
#define HARNOLT_ENGINE_LOS_GEODESIC_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/los.h"
#include "engine/viewshed.h"

namespace engine {

// Ground distances and azimuths from one observer's point on a grid in
// degrees.
class GeodesicModel {
 public:
  using Geographic = harnolt::TerrainView::Geographic;

  // The observer at the centre of cell (r0, c0) of a grid of rows x cols
  // cells. The tables take two doubles a row and two a column.
  GeodesicModel(const Geographic &g, std::int64_t rows, std::int64_t cols, std::int64_t r0, std::int64_t c0);

  // To the centre of cell (r, c).
  double to_cell(std::int64_t r, std::int64_t c) const {
    const Row &w = row_[static_cast<std::size_t>(r)];
    const Col &k = col_[static_cast<std::size_t>(c)];
    return chord_to_arc(w.ncos * k.cos - x0_, w.ncos * k.sin, w.z - z0_);
  }
  // To the point of row centre line r at column coordinate c + f.
  double on_row(std::int64_t r, std::int64_t c, double f) const {
    const Row &w = row_[static_cast<std::size_t>(r)];
    double sl, cl;
    turned(col_[static_cast<std::size_t>(c)].sin, col_[static_cast<std::size_t>(c)].cos, f * dlon_, sl, cl);
    return chord_to_arc(w.ncos * cl - x0_, w.ncos * sl, w.z - z0_);
  }
  // To the point of column centre line c at row coordinate r + f.
  double on_col(std::int64_t c, std::int64_t r, double f) const {
    double sp, cp;
    turned(row_[static_cast<std::size_t>(r)].sin, row_[static_cast<std::size_t>(r)].cos, f * dlat_, sp, cp);
    const double n = a_ / std::sqrt(1 - e2_ * sp * sp);
    const Col &k = col_[static_cast<std::size_t>(c)];
    return chord_to_arc(n * cp * k.cos - x0_, n * cp * k.sin, n * (1 - e2_) * sp - z0_);
  }
  // To any point, in degrees (tests and tools; the grid's calls above are
  // the same to a few ulps).
  double to_point(double lat, double lon) const;
  // The geodesic azimuth at the observer toward the centre of cell (r, c),
  // degrees clockwise from north in [0, 360); toward any point in degrees.
  double azimuth_cell(std::int64_t r, std::int64_t c) const;
  double azimuth_point(double lat, double lon) const;
  // Bounds on the distance to every point of the way to the centre of cell
  // (r1, c1): the one at share u of it (its cell coordinates interpolated)
  // lies between u lo and u hi, as these calls give it. false: none known
  // (lines beyond about 1000 km, or across more than 1.5 radians of longitude).
  bool bracket(std::int64_t r1, std::int64_t c1, double &lo, double &hi) const;

 private:
  struct Row {
    double sin, cos, ncos, z;  // of the latitude; N cos, N (1 - e^2) sin
  };
  struct Col {
    double sin, cos;  // of the longitude less the observer's
  };

  // The sine and cosine of (the angle of s, c) + x, x small in practice.
  static void turned(double s, double c, double x, double &so, double &co) {
    double sx, cx;
    if (std::fabs(x) < 0.05) {
      // Taylor to the 11th order: below 1e-22 here.
      const double x2 = x * x;
      sx = x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42 * (1 - x2 / 72 * (1 - x2 / 110)))));
      cx = 1 - x2 / 2 * (1 - x2 / 12 * (1 - x2 / 30 * (1 - x2 / 56 * (1 - x2 / 90))));
    } else {
      sx = std::sin(x);
      cx = std::cos(x);
    }
    so = s * cx + c * sx;
    co = c * cx - s * sx;
  }

  // The arc over the chord (dx, dy, dz) from the observer, in the observer's
  // earth-centred frame turned to its longitude: s = c (1 + q / 24 + 3 q^2 /
  // 640 + 5 q^3 / 7168), q = (c k)^2, k the curvature of the normal section
  // at the observer in the chord's direction (the series of 2 asin(c k / 2) / k).
  double chord_to_arc(double dx, double dy, double dz) const {
    const double c2 = dx * dx + dy * dy + dz * dz;
    const double n = up_x_ * dx + up_z_ * dz, e = dy;  // north and east parts
    const double h2 = n * n + e * e;
    const double k = h2 > 0 ? (n * n * inv_m_ + e * e * inv_n_) / h2 : inv_m_;
    const double q = c2 * k * k;
    if (q > 0.04) return 2 * std::asin(std::min(1.0, std::sqrt(q) / 2)) / k;  // beyond about 1300 km
    return std::sqrt(c2) * (1 + q * (1.0 / 24 + q * (3.0 / 640 + q * (5.0 / 7168))));
  }
  double azimuth_of(double dx, double dy, double dz) const;

  double a_, e2_, dlat_, dlon_;         // dlat, dlon in radians
  double lat0_, dlat_deg_, lon_obs_;    // degrees: the first row's latitude, the row step, the observer's longitude
  std::int64_t r0_, c0_;                // the observer's cell
  double x0_, z0_, sin0_, cos0_;        // the observer's point and latitude
  double up_x_, up_z_, inv_m_, inv_n_;  // the north axis at the observer; 1 / M, 1 / N there
  std::vector<Row> row_;
  std::vector<Col> col_;
};

// The line of sight's verdicts (and values, as los_viewshed) on a grid in
// degrees: every crossing of every target checked, the targets shared out
// by rows among the threads; opt.stop ends it early, progress reports rows
// done. The pixel sizes of opt play no part. May throw std::bad_alloc.
void geodesic_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                       std::int64_t obs_col, const LosOptions &opt, const harnolt::TerrainView::Geographic &geo,
                       unsigned char *out, const ShareProgress &progress = {}, float *values = nullptr);

}  // namespace engine

#endif
