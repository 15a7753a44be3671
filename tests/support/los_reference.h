// The line-of-sight model checked the plain way: one target at a time, every
// crossing of its sight line with a column or row centre line, in double
// precision. The yardstick for the engine's tests and its benchmark.
//
// The expressions are written in the engine's order (the same roundings), so
// that away from ties of about 1e-9 the verdicts agree; margin() gives the
// deciding margin a test needs to recognise a tie.
#ifndef HARNOLT_SUPPORT_LOS_REFERENCE_H
#define HARNOLT_SUPPORT_LOS_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/los.h"

namespace los_reference {

struct Grid {
  const float *elev;
  std::int64_t rows, cols;
  double z(std::int64_t r, std::int64_t c) const { return elev[r * cols + c]; }
};

// Lowering by earth curvature and refraction at ground distance s.
inline double drop(const engine::LosOptions &opt, double s) { return opt.curvature * s * s / (2 * engine::kEarthRadius); }

// Height on a centre line at fraction f from cell value a toward b; a crossing
// with a nodata end has none (NaN) and is skipped.
inline double between(double a, double b, double f) {
  if (f == 0) return a;
  return a + f * (b - a);
}

constexpr double kDegrees = 180 / 3.14159265358979323846;

// The pitch of the target point t high at ground distance d seen from the
// eye, degrees above the horizontal.
inline double pitch(const engine::LosOptions &opt, double eye, double zt, double d) {
  return std::atan2(zt + opt.target_height - drop(opt, d) - eye, d) * kDegrees;
}

// An angle in degrees brought into [0, 360).
inline double turn(double a) {
  a = std::fmod(a, 360.0);
  if (a < 0) a += 360;
  return a >= 360 ? 0 : a;
}

// Whether the target dr rows and dc columns away, d metres, lies outside a
// limit of the view: too far or near, off the sector, or pitched beyond.
inline bool outside(const engine::LosOptions &opt, std::int64_t dr, std::int64_t dc, double d, double eye, double zt) {
  if (opt.max_distance > 0 && d > opt.max_distance) return true;
  if (d < opt.min_distance) return true;
  const double a = turn(opt.start_angle), b = turn(opt.end_angle);
  if (a != b && (dr != 0 || dc != 0)) {
    // Clockwise from north: east is the column axis, north the decreasing row.
    const double az = turn(std::atan2(static_cast<double>(dc) * opt.pixel_width, -static_cast<double>(dr) * opt.pixel_height) * kDegrees);
    const double span = b > a ? b - a : b - a + 360;
    if (turn(az - a) > span) return true;
  }
  const double p = pitch(opt, eye, zt, d);
  return p < opt.low_pitch || p > opt.high_pitch;
}

struct Target {
  unsigned char verdict;
  // Largest (h - E) / s over the crossings minus the target's (T - E) / d:
  // positive hides the target. -INFINITY when no crossing has a height.
  double margin;
  double slope;  // (T - E) / d
  double crest;  // largest (h - E) / s over the crossings, -INFINITY for none
  // The value of opt.mode (NaN for none): ground, dem or angle.
  double value;
};

// Calls f(column, k, v) for every crossing of the sight line toward (r1,
// c1) strictly between it and the observer that has a height: the k-th
// column (column true) or row centre line crossed, v = (h - drop(s) - E) / s.
template <class G, class F>
inline void each_crossing(const G &g, std::int64_t r0, std::int64_t c0, const engine::LosOptions &opt, std::int64_t r1,
                          std::int64_t c1, const F &f) {
  const std::int64_t dr = r1 - r0, dc = c1 - c0;
  const double gx = static_cast<double>(dc) * opt.pixel_width, gy = static_cast<double>(dr) * opt.pixel_height;
  const double d = std::sqrt(gx * gx + gy * gy);
  const double eye = g.z(r0, c0) + opt.observer_height;
  const auto crossing = [&](bool column, std::int64_t k, double h, double u) {
    if (std::isnan(h)) return;
    const double s = u * d;
    f(column, k, (h - drop(opt, s) - eye) / s);
  };
  // Column centre lines strictly between the two cells: the row coordinate
  // there lies between cells lo and lo + 1 of that column.
  for (std::int64_t k = 1; k < std::abs(dc); ++k) {
    const double u = static_cast<double>(k) / static_cast<double>(std::abs(dc));
    const std::int64_t c = c0 + (dc > 0 ? k : -k);
    const double y = static_cast<double>(r0) + u * static_cast<double>(dr);
    const std::int64_t lo = static_cast<std::int64_t>(std::floor(y));
    const double fy = y - static_cast<double>(lo);
    crossing(true, k, between(g.z(lo, c), fy == 0 ? 0 : g.z(lo + 1, c), fy), u);
  }
  // Row centre lines strictly between.
  for (std::int64_t k = 1; k < std::abs(dr); ++k) {
    const double u = static_cast<double>(k) / static_cast<double>(std::abs(dr));
    const std::int64_t r = r0 + (dr > 0 ? k : -k);
    const double x = static_cast<double>(c0) + u * static_cast<double>(dc);
    const std::int64_t lo = static_cast<std::int64_t>(std::floor(x));
    const double fx = x - static_cast<double>(lo);
    crossing(false, k, between(g.z(r, lo), fx == 0 ? 0 : g.z(r, lo + 1), fx), u);
  }
}

// Every crossing of the sight line toward (r1, c1), without an early stop;
// g gives each cell's elevation as a double, NaN for nodata, by g.z(r, c).
template <class G>
inline Target check(const G &g, std::int64_t r0, std::int64_t c0, const engine::LosOptions &opt, std::int64_t r1,
                    std::int64_t c1) {
  const double zt = g.z(r1, c1);
  if (std::isnan(zt)) return {engine::kNoData, 0, 0, -INFINITY, NAN};
  const std::int64_t dr = r1 - r0, dc = c1 - c0;
  const double gx = static_cast<double>(dc) * opt.pixel_width, gy = static_cast<double>(dr) * opt.pixel_height;
  const double d = std::sqrt(gx * gx + gy * gy);
  const double eye = g.z(r0, c0) + opt.observer_height;
  if (outside(opt, dr, dc, d, eye, zt)) return {engine::kOutOfRange, 0, 0, -INFINITY, NAN};
  const auto value = [&](unsigned char verdict, double crest) {
    switch (opt.mode) {
      case engine::LosMode::visibility:
        return double(NAN);
      case engine::LosMode::angle:
        return verdict == engine::kVisible ? 90 + pitch(opt, eye, zt, d) : NAN;
      case engine::LosMode::ground:
      case engine::LosMode::dem: {
        // The least x with crest <= (zt + x - drop(d) - eye) / d.
        const double least = crest == -INFINITY ? 0 : std::max(0.0, eye + crest * d + drop(opt, d) - zt);
        return opt.mode == engine::LosMode::dem ? zt + least : least;
      }
    }
    return double(NAN);
  };
  if (dr == 0 && dc == 0) return {engine::kVisible, -INFINITY, 0, -INFINITY, value(engine::kVisible, -INFINITY)};
  const double slope = (zt + opt.target_height - drop(opt, d) - eye) / d;
  double worst = -INFINITY;
  each_crossing(g, r0, c0, opt, r1, c1, [&](bool, std::int64_t, double v) { worst = std::max(worst, v); });
  const double margin = worst - slope;
  const unsigned char verdict = margin > 0 ? engine::kInvisible : engine::kVisible;
  return {verdict, margin, slope, worst, value(verdict, worst)};
}

// A near-tie: the deciding margin is within about 1e-9 of the slopes compared.
inline bool near_tie(const Target &t) { return std::fabs(t.margin) <= 1e-9 * (1 + std::fabs(t.slope)); }

// The verdict of every cell, row-major.
inline std::vector<unsigned char> viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t r0,
                                           std::int64_t c0, const engine::LosOptions &opt) {
  const Grid g{elev, rows, cols};
  std::vector<unsigned char> out(static_cast<std::size_t>(rows * cols));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) out[static_cast<std::size_t>(r * cols + c)] = check(g, r0, c0, opt, r, c).verdict;
  return out;
}

}  // namespace los_reference

#endif
