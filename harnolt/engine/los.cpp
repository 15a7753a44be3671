// The line-of-sight method, target by target: every crossing of the sight
// line with a column or row centre line is checked.
#include "engine/los.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

namespace {

struct Los {
  const float *elev;
  std::int64_t rows, cols, r0, c0;
  LosOptions opt;
  double eye;

  double z(std::int64_t r, std::int64_t c) const { return elev[r * cols + c]; }
  double drop(double s) const { return opt.curvature * s * s / (2 * kEarthRadius); }

  // Height on a centre line between cells a and b at fraction f from a;
  // NaN when both are nodata.
  static double between(double a, double b, double f) {
    if (std::isnan(a)) return f == 0 ? NAN : b;
    if (std::isnan(b)) return f == 1 ? NAN : a;
    return a + f * (b - a);
  }

  unsigned char verdict(std::int64_t r1, std::int64_t c1) const {
    const double zt = z(r1, c1);
    if (std::isnan(zt)) return kNoData;
    const std::int64_t dr = r1 - r0, dc = c1 - c0;
    const double d = std::hypot(static_cast<double>(dc) * opt.pixel_width, static_cast<double>(dr) * opt.pixel_height);
    if (opt.max_distance > 0 && d > opt.max_distance) return kOutOfRange;
    if (dr == 0 && dc == 0) return kVisible;
    const double slope = (zt + opt.target_height - drop(d) - eye) / d;
    // Column centre lines strictly between.
    for (std::int64_t k = 1; k < std::abs(dc); ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(std::abs(dc));
      const std::int64_t c = c0 + (dc > 0 ? k : -k);
      const double y = static_cast<double>(r0) + u * static_cast<double>(dr);
      const std::int64_t lo = static_cast<std::int64_t>(std::floor(y));
      const double f = y - static_cast<double>(lo);
      const double h = f == 0 ? z(lo, c) : between(z(lo, c), z(lo + 1, c), f);
      if (std::isnan(h)) continue;
      const double s = u * d;
      if ((h - drop(s) - eye) / s > slope) return kInvisible;
    }
    // Row centre lines strictly between.
    for (std::int64_t k = 1; k < std::abs(dr); ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(std::abs(dr));
      const std::int64_t r = r0 + (dr > 0 ? k : -k);
      const double x = static_cast<double>(c0) + u * static_cast<double>(dc);
      const std::int64_t lo = static_cast<std::int64_t>(std::floor(x));
      const double f = x - static_cast<double>(lo);
      const double h = f == 0 ? z(r, lo) : between(z(r, lo), z(r, lo + 1), f);
      if (std::isnan(h)) continue;
      const double s = u * d;
      if ((h - drop(s) - eye) / s > slope) return kInvisible;
    }
    return kVisible;
  }
};

}  // namespace

void los_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress) {
  const Los los{elev, rows, cols, obs_row, obs_col, opt, elev[obs_row * cols + obs_col] + opt.observer_height};
  std::atomic<std::int64_t> next{0};
  std::mutex lock;
  std::int64_t done = 0;
  const auto work = [&] {
    for (std::int64_t r; (r = next++) < rows;) {
      for (std::int64_t c = 0; c < cols; ++c) out[r * cols + c] = los.verdict(r, c);
      std::lock_guard<std::mutex> hold(lock);
      ++done;
      if (progress) progress(static_cast<double>(done) / static_cast<double>(rows));
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < opt.threads; ++k) helpers.emplace_back(work);
  work();
  for (std::thread &t : helpers) t.join();
}

}  // namespace engine
