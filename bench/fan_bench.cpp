// One line-of-sight viewshed through the API, for instruction counts of the
// fan's build (valgrind --tool=callgrind --toggle-collect='engine::Fan*'
// counts `ensure`, the rest of the run with 'harnolt::viewshed*') and pinned
// timings: the 16-bit fractal of harnolt_cost_bench (30 m cells, eye 2 m,
// curvature 0.85714) from the centre, the highest cell or a corner, or the
// float bowl of harnolt_shapes_bench seen from its rim (eye 0, flat earth).
// Prints the best wall time of --reps and a hash of the verdicts, which must
// not change between builds.
//
//   harnolt_fan_bench [--size 2000] [--at centre|highest|corner|bowl] [--threads 1] [--reps 1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

int main(int argc, char **argv) {
  std::int64_t n = 2000;
  std::string at = "centre";
  unsigned threads = 1;
  int reps = 1;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string opt = argv[k], val = argv[k + 1];
    if (opt == "--size") n = std::max<std::int64_t>(16, std::atoll(val.c_str()));
    else if (opt == "--at") at = val;
    else if (opt == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(val.c_str())));
    else if (opt == "--reps") reps = std::max(1, std::atoi(val.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::vector<std::uint16_t> z16;
  std::vector<float> zf;
  harnolt::TerrainView v;
  v.rows = v.cols = n;
  harnolt::Options o;
  o.threads = threads;
  harnolt::Observer eye{n / 2, n / 2, 2, 0};
  if (at == "bowl") {
    zf.resize(static_cast<std::size_t>(n * n));
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t c = 0; c < n; ++c) {
        const double dr = static_cast<double>(r - n / 2), dc = static_cast<double>(c - n / 2);
        zf[static_cast<std::size_t>(r * n + c)] = static_cast<float>(100 + 0.0005 * (dr * dr + dc * dc));
      }
    v.cells = zf.data();
    v.type = harnolt::CellType::float32;
    eye = {0, n / 2, 0, 0};
  } else {
    const std::vector<float> f = bench::fractal(n, 20261219);
    z16.resize(f.size());
    for (std::size_t k = 0; k < f.size(); ++k) z16[k] = static_cast<std::uint16_t>(std::clamp(std::lround(f[k]), 0l, 65535l));
    v.cells = z16.data();
    v.type = harnolt::CellType::uint16;
    v.pixel_width = v.pixel_height = 30;
    o.curvature = 0.85714;
    if (at == "highest") {
      const std::int64_t top = std::max_element(z16.begin(), z16.end()) - z16.begin();
      eye.row = top / n;
      eye.col = top % n;
    } else if (at == "corner") {
      eye.row = eye.col = 0;
    } else if (at != "centre") {
      std::fprintf(stderr, "unknown observer %s\n", at.c_str());
      return 2;
    }
  }
  const harnolt::Terrain t(v);
  std::vector<unsigned char> out(static_cast<std::size_t>(n * n));
  double best = 1e300;
  for (int k = 0; k < reps; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    if (harnolt::viewshed(t, eye, o, {out.data()}) != harnolt::Status::ok) return 1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : out) h = (h ^ c) * 1099511628211ull;
  std::printf("%s %lld: %.3f s, hash %016llx\n", at.c_str(), static_cast<long long>(n), best, static_cast<unsigned long long>(h));
  return 0;
}
