// The line of sight on a grid in degrees, with geodesic ground distances:
// each target decided by its crossings in the plain check's expressions,
// taken in runs back from the target. A crossing or a run that bounds on
// its distance show far below the line is passed over, so the verdicts and
// values are those of checking every crossing (docs/geodesic.md). Targets
// are shared out by rows; each verdict depends on its target alone, so any
// thread count gives the same grid.
#include "engine/los_geodesic.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "engine/workers.h"

namespace engine {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadian = kPi / 180;

}  // namespace

GeodesicModel::GeodesicModel(const Geographic &g, std::int64_t rows, std::int64_t cols, std::int64_t r0,
                             std::int64_t c0)
    : a_(g.semi_major), e2_(g.flattening * (2 - g.flattening)), dlat_(g.dlat * kRadian), dlon_(g.dlon * kRadian),
      lat0_(g.lat0), dlat_deg_(g.dlat), lon_obs_(g.lon0 + static_cast<double>(c0) * g.dlon), r0_(r0), c0_(c0) {
  const double lat = (g.lat0 + static_cast<double>(r0) * g.dlat) * kRadian;
  sin0_ = std::sin(lat);
  cos0_ = std::cos(lat);
  const double w = 1 - e2_ * sin0_ * sin0_;
  const double n0 = a_ / std::sqrt(w), m0 = a_ * (1 - e2_) / (w * std::sqrt(w));
  x0_ = n0 * cos0_;
  z0_ = n0 * (1 - e2_) * sin0_;
  up_x_ = -sin0_;
  up_z_ = cos0_;
  inv_m_ = 1 / m0;
  inv_n_ = 1 / n0;
  row_.resize(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    const double p = (g.lat0 + static_cast<double>(r) * g.dlat) * kRadian;
    Row &x = row_[static_cast<std::size_t>(r)];
    x.sin = std::sin(p);
    x.cos = std::cos(p);
    const double n = a_ / std::sqrt(1 - e2_ * x.sin * x.sin);
    x.ncos = n * x.cos;
    x.z = n * (1 - e2_) * x.sin;
  }
  col_.resize(static_cast<std::size_t>(cols));
  for (std::int64_t c = 0; c < cols; ++c) {
    // Measured from the observer's column, so that near points lose nothing to the longitude.
    const double l = static_cast<double>(c - c0) * g.dlon * kRadian;
    col_[static_cast<std::size_t>(c)] = {std::sin(l), std::cos(l)};
  }
}

double GeodesicModel::to_point(double lat, double lon) const {
  const double p = lat * kRadian, l = (lon - lon_obs_) * kRadian;
  const double sp = std::sin(p), cp = std::cos(p);
  const double n = a_ / std::sqrt(1 - e2_ * sp * sp);
  return chord_to_arc(n * cp * std::cos(l) - x0_, n * cp * std::sin(l), n * (1 - e2_) * sp - z0_);
}

// The azimuth of the normal section through the point (the chord seen in
// the observer's horizontal plane), turned by the angle between the normal
// section and the geodesic, e'^2 s^2 cos^2(lat) sin(2 az) / (12 N^2), which
// brings it within about 1e-9 degree of the geodesic's up to 300 km.
double GeodesicModel::azimuth_of(double dx, double dy, double dz) const {
  const double n = up_x_ * dx + up_z_ * dz, e = dy;
  double az = std::atan2(e, n);
  const double ep2 = e2_ / (1 - e2_);
  const double c2 = (dx * dx + dy * dy + dz * dz) * inv_n_ * inv_n_;
  az -= ep2 * c2 * cos0_ * cos0_ * std::sin(2 * az) / 12;
  double deg = az / kRadian;
  if (deg < 0) deg += 360;
  return deg >= 360 ? 0.0 : deg;
}

double GeodesicModel::azimuth_cell(std::int64_t r, std::int64_t c) const {
  const Row &w = row_[static_cast<std::size_t>(r)];
  const Col &k = col_[static_cast<std::size_t>(c)];
  return azimuth_of(w.ncos * k.cos - x0_, w.ncos * k.sin, w.z - z0_);
}

double GeodesicModel::azimuth_point(double lat, double lon) const {
  const double p = lat * kRadian, l = (lon - lon_obs_) * kRadian;
  const double sp = std::sin(p), cp = std::cos(p);
  const double n = a_ / std::sqrt(1 - e2_ * sp * sp);
  return azimuth_of(n * cp * std::cos(l) - x0_, n * cp * std::sin(l), n * (1 - e2_) * sp - z0_);
}

// The way in degrees is a path of speed sqrt((M dlat)^2 + (N cos(lat)
// dlon)^2), at most hi over its latitudes; the geodesic to a point of it is
// no longer than the path, so it stays within hi / (a (1 - e^2)) of the
// observer's latitude, where that speed, taken with the least M and N
// cos(lat) of the band, is at least lo: no curve there is shorter than a
// straight line in those scales. Both are widened by 1e-5, far beyond the
// model's error up to 1000 km; longer lines get no bounds.
bool GeodesicModel::bracket(std::int64_t r1, std::int64_t c1, double &lo, double &hi) const {
  const double p0 = (lat0_ + static_cast<double>(r0_) * dlat_deg_) * kRadian;
  const double p1 = (lat0_ + static_cast<double>(r1) * dlat_deg_) * kRadian;
  const double dp = p1 - p0, dl = static_cast<double>(c1 - c0_) * dlon_;
  if (std::fabs(dl) > 1.5) return false;
  const double near = p0 * p1 <= 0 ? 0 : std::min(std::fabs(p0), std::fabs(p1)), far = std::max(std::fabs(p0), std::fabs(p1));
  const auto meridian = [&](double p) {  // M
    const double w = 1 - e2_ * std::sin(p) * std::sin(p);
    return a_ * (1 - e2_) / (w * std::sqrt(w));
  };
  const auto parallel = [&](double p) { return a_ * std::cos(p) / std::sqrt(1 - e2_ * std::sin(p) * std::sin(p)); };  // N cos
  hi = std::hypot(meridian(far) * dp, parallel(near) * dl) * (1 + 1e-5);
  if (!(hi < 1e6)) return false;
  const double band = hi / (a_ * (1 - e2_));
  lo = std::hypot(meridian(std::max(0.0, near - band)) * dp, parallel(std::min(kPi / 2, far + band)) * dl) * (1 - 1e-5);
  return true;
}

namespace {

constexpr double kDegree = 180 / kPi;
constexpr int kBlockShift = 3;    // blocks of 8 x 8 cells
constexpr std::int64_t kRun = 16;  // major positions a run

struct GeoLos {
  const float *elev;
  std::int64_t rows, cols, r0, c0;
  const LosOptions &opt;
  const GeodesicModel &model;
  double eye;
  double kc;                           // curvature / (2 R)
  // The highest elevation of each block of 2^kBlockShift x 2^kBlockShift cells, -inf where all are nodata.
  const float *blocks;
  std::int64_t block_cols;
  bool sector;
  double start, span;  // the sector: from start, span degrees clockwise
  bool pitched;

  double z(std::int64_t r, std::int64_t c) const { return elev[r * cols + c]; }
  double drop(double s) const { return opt.curvature * s * s / (2 * kEarthRadius); }
  double pitch(double zt, double d) const { return std::atan2(zt + opt.target_height - drop(d) - eye, d) * kDegree; }

  // Out of range: too far, too near, off the sector or pitched beyond.
  bool outside(std::int64_t r1, std::int64_t c1, double d, double zt) const {
    if (opt.max_distance > 0 && d > opt.max_distance) return true;
    if (d < opt.min_distance) return true;
    if (sector && (r1 != r0 || c1 != c0)) {
      double rel = model.azimuth_cell(r1, c1) - start;
      if (rel < 0) rel += 360;
      if (rel >= 360) rel -= 360;
      if (rel > span) return true;
    }
    if (pitched) {
      const double p = pitch(zt, d);
      if (p < opt.low_pitch || p > opt.high_pitch) return true;
    }
    return false;
  }

  // Whether a crossing at most h high, at a distance within [s_lo, s_hi],
  // lies below `line` by far more than any rounding of the plain check's
  // (h - drop(s) - E) / s: then its distance need not be worked out.
  // (h - E) / s - kc s is at most (h - E) / sy - kc sx, sy and sx the ends
  // that make each term largest.
  bool below(double h, double s_lo, double s_hi, double line) const {
    const double up = h - eye;
    const double sx = kc >= 0 ? s_lo : s_hi, sy = up >= 0 ? s_lo : s_hi;
    const double room = (line + kc * sx) * sy - up;
    return room > 1e-9 * (std::fabs(h) + std::fabs(eye) + std::fabs(line) * s_hi + std::fabs(kc) * s_hi * s_hi + 1);
  }

  // The highest elevation of the cells in rows [r_lo, r_hi] and columns
  // [c_lo, c_hi] (clamped to the grid), or of a little more: -inf for none.
  float highest(std::int64_t r_lo, std::int64_t r_hi, std::int64_t c_lo, std::int64_t c_hi) const {
    r_lo = std::max<std::int64_t>(r_lo, 0) >> kBlockShift;
    c_lo = std::max<std::int64_t>(c_lo, 0) >> kBlockShift;
    r_hi = std::min(r_hi, rows - 1) >> kBlockShift;
    c_hi = std::min(c_hi, cols - 1) >> kBlockShift;
    float m = -INFINITY;
    for (std::int64_t i = r_lo; i <= r_hi; ++i)
      for (std::int64_t j = c_lo; j <= c_hi; ++j) m = std::max(m, blocks[static_cast<std::size_t>(i * block_cols + j)]);
    return m;
  }

  // The largest (h - drop(s) - E) / s over the crossings toward (r1, c1),
  // -inf when none has a height; it stops at the first one above `above`.
  // The crossings are taken in runs of kRun major positions back from the
  // target (where what hides it, and the crest, lie most often), and a run
  // or a crossing shown below the line that matters (above itself for a
  // verdict, the largest so far for the crest) is passed over: it could not
  // turn the verdict nor be the largest, so the result is that of every
  // crossing.
  // hint is the share of the way to its target at which the crest of the
  // target before lay (0: none); the crossing there is taken first, since
  // neighbouring lines mostly share their crest, so that the runs and
  // crossings below it are passed over. A crossing taken twice changes no
  // largest value, so the result is the same; hint is left at this crest.
  double crest(std::int64_t r1, std::int64_t c1, double above, double &hint) const {
    const std::int64_t dr = r1 - r0, dc = c1 - c0, adr = std::abs(dr), adc = std::abs(dc);
    double best = -INFINITY, rate_lo = 0, rate_hi = 0, best_u = 0;
    const bool bounded = model.bracket(r1, c1, rate_lo, rate_hi);
    const auto line = [&] { return above < INFINITY ? above : best; };
    // Column centre line k: true when the line is found blocked.
    const auto col = [&](std::int64_t k) {
      const std::int64_t c = c0 + (dc > 0 ? k : -k);
      const double u = static_cast<double>(k) / static_cast<double>(adc);
      const double y = static_cast<double>(r0) + u * static_cast<double>(dr);
      const std::int64_t lo = static_cast<std::int64_t>(y);  // y >= 0: floor
      const double f = y - static_cast<double>(lo);
      const double a = z(lo, c);
      const double h = f == 0 ? a : a + f * (z(lo + 1, c) - a);
      if (std::isnan(h)) return false;  // a nodata end: no height
      if (bounded && line() > -INFINITY && below(h, u * rate_lo, u * rate_hi, line())) return false;
      const double s = model.on_col(c, lo, f);
      const double v = (h - drop(s) - eye) / s;
      if (v > best) best = v, best_u = u;
      return best > above;
    };
    const auto row = [&](std::int64_t k) {
      const std::int64_t r = r0 + (dr > 0 ? k : -k);
      const double u = static_cast<double>(k) / static_cast<double>(adr);
      const double x = static_cast<double>(c0) + u * static_cast<double>(dc);
      const std::int64_t lo = static_cast<std::int64_t>(x);
      const double f = x - static_cast<double>(lo);
      const double a = z(r, lo);
      const double h = f == 0 ? a : a + f * (z(r, lo + 1) - a);
      if (std::isnan(h)) return false;
      if (bounded && line() > -INFINITY && below(h, u * rate_lo, u * rate_hi, line())) return false;
      const double s = model.on_row(r, lo, f);
      const double v = (h - drop(s) - eye) / s;
      if (v > best) best = v, best_u = u;
      return best > above;
    };
    // The major axis, the one the line advances most on, as the planar line of sight has it.
    const bool rows_major = adr > adc;
    const std::int64_t am = rows_major ? adr : adc, an = rows_major ? adc : adr;
    if (hint > 0 && hint < 1 && am > 1) {
      const std::int64_t k = std::clamp<std::int64_t>(std::llround(hint * static_cast<double>(am)), 1, am - 1);
      if (rows_major ? row(k) : col(k)) return hint = best_u, best;
    }
    for (std::int64_t a1 = am; a1 > 0;) {
      const std::int64_t a0 = std::max<std::int64_t>(0, a1 - kRun);
      // Major lines a0 <= k < a1, minor lines k with a0 <= k am / an < a1.
      const std::int64_t k_lo = std::max<std::int64_t>(1, a0), k_hi = std::min(a1, am) - 1;
      const std::int64_t m_lo = std::max<std::int64_t>(1, (a0 * an + am - 1) / am), m_hi = std::min(an - 1, (a1 * an + am - 1) / am - 1);
      bool skip = false;
      if (bounded && line() > -INFINITY) {
        // Their cells lie within the box of the run's ends, a cell wider every way.
        const std::int64_t n_a = a0 * an / am, n_b = (a1 * an + am - 1) / am;
        const std::int64_t sr = dr > 0 ? 1 : -1, sc = dc > 0 ? 1 : -1;
        std::int64_t ra, rb, ca, cb;
        if (rows_major) {
          ra = r0 + sr * a0, rb = r0 + sr * a1, ca = c0 + sc * n_a, cb = c0 + sc * n_b;
        } else {
          ca = c0 + sc * a0, cb = c0 + sc * a1, ra = r0 + sr * n_a, rb = r0 + sr * n_b;
        }
        const float m = highest(std::min(ra, rb) - 1, std::max(ra, rb) + 1, std::min(ca, cb) - 1, std::max(ca, cb) + 1);
        const double u_a = static_cast<double>(a0) / static_cast<double>(am), u_b = static_cast<double>(a1) / static_cast<double>(am);
        skip = m == -INFINITY || below(m, u_a * rate_lo, u_b * rate_hi, line());
      }
      if (!skip) {
        for (std::int64_t k = k_hi; k >= k_lo; --k)
          if (rows_major ? row(k) : col(k)) return hint = best_u, best;
        for (std::int64_t k = m_hi; k >= m_lo; --k)
          if (rows_major ? col(k) : row(k)) return hint = best_u, best;
      }
      a1 = a0;
    }
    return hint = best_u, best;
  }

  // The verdict at (r1, c1) and, when out is given, the mode's value (NaN
  // for none); hint as crest() takes it, from the target before.
  unsigned char target(std::int64_t r1, std::int64_t c1, float *out, double &hint) const {
    const double zt = z(r1, c1);
    if (out != nullptr) *out = NAN;
    if (std::isnan(zt)) return kNoData;
    const double d = model.to_cell(r1, c1);
    if (outside(r1, c1, d, zt)) return kOutOfRange;
    if (r1 == r0 && c1 == c0) {
      if (out != nullptr)
        *out = static_cast<float>(opt.mode == LosMode::angle  ? 90 + pitch(zt, 0)
                                  : opt.mode == LosMode::dem ? zt
                                                             : 0);
      return kVisible;
    }
    const double slope = (zt + opt.target_height - drop(d) - eye) / d;
    const bool values = out != nullptr && (opt.mode == LosMode::ground || opt.mode == LosMode::dem);
    const double best = crest(r1, c1, values ? INFINITY : slope, hint);
    const unsigned char v = best - slope > 0 ? kInvisible : kVisible;
    if (values) {
      const double g = best == -INFINITY ? 0 : std::max(0.0, eye + best * d + drop(d) - zt);
      *out = static_cast<float>(opt.mode == LosMode::dem ? zt + g : g);
    } else if (out != nullptr && opt.mode == LosMode::angle && v == kVisible) {
      *out = static_cast<float>(90 + pitch(zt, d));
    }
    return v;
  }
};

}  // namespace

void geodesic_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                       std::int64_t obs_col, const LosOptions &opt, const harnolt::TerrainView::Geographic &geo,
                       unsigned char *out, const ShareProgress &progress, float *values) {
  const Team team{std::max(1u, opt.threads), opt.pool};
  const GeodesicModel model(geo, rows, cols, obs_row, obs_col);
  // Both ends into [0, 360): a sector from 0 to 360 is all round.
  const auto turn = [](double a) {
    a = std::fmod(a, 360.0);
    if (a < 0) a += 360;
    return a >= 360 ? 0.0 : a;
  };
  const double start = turn(opt.start_angle), end = turn(opt.end_angle);
  const std::int64_t block_rows = ((rows - 1) >> kBlockShift) + 1, block_cols = ((cols - 1) >> kBlockShift) + 1;
  std::vector<float> blocks(static_cast<std::size_t>(block_rows * block_cols), -INFINITY);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      float &m = blocks[static_cast<std::size_t>((r >> kBlockShift) * block_cols + (c >> kBlockShift))];
      const float v = elev[r * cols + c];
      m = v > m ? v : m;  // NaN never wins
    }
  const GeoLos los{elev,
                   rows,
                   cols,
                   obs_row,
                   obs_col,
                   opt,
                   model,
                   elev[obs_row * cols + obs_col] + opt.observer_height,
                   opt.curvature / (2 * kEarthRadius),
                   blocks.data(),
                   block_cols,
                   start != end,
                   start,
                   end >= start ? end - start : end - start + 360,
                   opt.low_pitch > -90 || opt.high_pitch < 90};
  const bool want_values = values != nullptr && opt.mode != LosMode::visibility;
  std::atomic<std::int64_t> next{0}, done{0};
  Reporter reporter(progress ? std::function<bool(std::int64_t)>([&](std::int64_t k) {
    progress(static_cast<double>(k + 1) / static_cast<double>(rows));
    return true;
  })
                             : std::function<bool(std::int64_t)>());
  const auto stopped = [&opt] { return opt.stop != nullptr && opt.stop->load(std::memory_order_relaxed); };
  // Rows go out in order; the first not yet written bounds those final.
  FinalTop final_top(rows, opt.final_rows);
  const auto work = [&] {
    double hint = 0;
    for (std::int64_t r; !stopped() && (r = next++) < rows;) {
      // A long row looks at the stop flag now and then too.
      for (std::int64_t c = 0; c < cols; ++c) {
        if ((c & 63) == 63 && stopped()) return;
        out[r * cols + c] = los.target(r, c, want_values ? values + r * cols + c : nullptr, hint);
      }
      reporter.reach(done.fetch_add(1, std::memory_order_relaxed) + 1);
      final_top.finished(r);
    }
  };
  run_on_threads(team, work);
  if (!stopped()) reporter.finish(rows);
}

}  // namespace engine
