// The line of sight on a grid in degrees, checked the plain way: one target
// at a time, every crossing of its sight line, each point's latitude and
// longitude worked out from its cell coordinates and its geodesic distance
// and azimuth asked of the distance model point by point (to_point,
// azimuth_point: no tables, no angle sums), the model itself being held to
// GeographicLib by its own tests.
//
// Only the tables' few ulps part this from the engine, so that away from
// ties of about 1e-9 the verdicts agree; margin gives the deciding margin.
#ifndef HARNOLT_SUPPORT_GEODESIC_REFERENCE_H
#define HARNOLT_SUPPORT_GEODESIC_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/los.h"
#include "engine/los_geodesic.h"
#include "engine/viewshed.h"

namespace geodesic_reference {

using Geographic = harnolt::TerrainView::Geographic;

struct Grid {
  const float *elev;
  std::int64_t rows, cols;
  Geographic geo;
  double z(std::int64_t r, std::int64_t c) const { return elev[r * cols + c]; }
  double lat(double y) const { return geo.lat0 + y * geo.dlat; }
  double lon(double x) const { return geo.lon0 + x * geo.dlon; }
};

constexpr double kDegrees = 180 / 3.14159265358979323846;

inline double drop(const engine::LosOptions &opt, double s) { return opt.curvature * s * s / (2 * engine::kEarthRadius); }

inline double turn(double a) {
  a = std::fmod(a, 360.0);
  if (a < 0) a += 360;
  return a >= 360 ? 0 : a;
}

struct Target {
  unsigned char verdict;
  double margin;  // largest (h - drop(s) - E) / s less (T - E) / d: positive hides
  double slope;   // (T - E) / d
  double value;   // the mode's value, NaN for none
  double distance, azimuth;
};

inline Target check(const Grid &g, std::int64_t r0, std::int64_t c0, const engine::LosOptions &opt, std::int64_t r1,
                    std::int64_t c1) {
  // The observer at the centre of (r0, c0): a grid of one cell there, whose tables play no part.
  Geographic at = g.geo;
  at.lat0 = g.lat(static_cast<double>(r0));
  at.lon0 = g.lon(static_cast<double>(c0));
  const engine::GeodesicModel m(at, 1, 1, 0, 0);
  const auto dist = [&](double y, double x) { return m.to_point(g.lat(y), g.lon(x)); };
  const double zt = g.z(r1, c1);
  const double nan = NAN;
  if (std::isnan(zt)) return {engine::kNoData, 0, 0, nan, nan, nan};
  const std::int64_t dr = r1 - r0, dc = c1 - c0;
  const double d = dist(static_cast<double>(r1), static_cast<double>(c1));
  const double az = dr == 0 && dc == 0 ? 0 : m.azimuth_point(g.lat(static_cast<double>(r1)), g.lon(static_cast<double>(c1)));
  const double eye = g.z(r0, c0) + opt.observer_height;
  const double pitch = std::atan2(zt + opt.target_height - drop(opt, d) - eye, d) * kDegrees;
  // The limits of the view.
  bool out = (opt.max_distance > 0 && d > opt.max_distance) || d < opt.min_distance;
  const double a = turn(opt.start_angle), b = turn(opt.end_angle);
  if (a != b && (dr != 0 || dc != 0) && turn(az - a) > (b > a ? b - a : b - a + 360)) out = true;
  if (pitch < opt.low_pitch || pitch > opt.high_pitch) out = true;
  if (out) return {engine::kOutOfRange, 0, 0, nan, d, az};
  double crest = -INFINITY;
  if (dr != 0 || dc != 0) {
    const auto crossing = [&](double h, double y, double x) {
      if (std::isnan(h)) return;
      const double s = dist(y, x);
      crest = std::max(crest, (h - drop(opt, s) - eye) / s);
    };
    for (std::int64_t k = 1; k < std::abs(dc); ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(std::abs(dc));
      const std::int64_t c = c0 + (dc > 0 ? k : -k);
      const double y = static_cast<double>(r0) + u * static_cast<double>(dr);
      const std::int64_t lo = static_cast<std::int64_t>(std::floor(y));
      const double f = y - static_cast<double>(lo);
      crossing(f == 0 ? g.z(lo, c) : g.z(lo, c) + f * (g.z(lo + 1, c) - g.z(lo, c)), y, static_cast<double>(c));
    }
    for (std::int64_t k = 1; k < std::abs(dr); ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(std::abs(dr));
      const std::int64_t r = r0 + (dr > 0 ? k : -k);
      const double x = static_cast<double>(c0) + u * static_cast<double>(dc);
      const std::int64_t lo = static_cast<std::int64_t>(std::floor(x));
      const double f = x - static_cast<double>(lo);
      crossing(f == 0 ? g.z(r, lo) : g.z(r, lo) + f * (g.z(r, lo + 1) - g.z(r, lo)), static_cast<double>(r), x);
    }
  }
  const double slope = dr == 0 && dc == 0 ? 0 : (zt + opt.target_height - drop(opt, d) - eye) / d;
  const double margin = crest - slope;
  const unsigned char verdict = dr == 0 && dc == 0 ? engine::kVisible : margin > 0 ? engine::kInvisible : engine::kVisible;
  double value = nan;
  if (opt.mode == engine::LosMode::angle && verdict == engine::kVisible) value = 90 + pitch;
  if (opt.mode == engine::LosMode::ground || opt.mode == engine::LosMode::dem) {
    const double least = crest == -INFINITY ? 0 : std::max(0.0, eye + crest * d + drop(opt, d) - zt);
    value = opt.mode == engine::LosMode::dem ? zt + least : least;
  }
  return {verdict, margin, slope, value, d, az};
}

inline bool near_tie(const Target &t) { return std::fabs(t.margin) <= 1e-9 * (1 + std::fabs(t.slope)); }

}  // namespace geodesic_reference

#endif
