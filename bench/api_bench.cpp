// Many observers on one terrain through the engine's API: the terrain
// prepared once and its pool kept, against a fresh terrain (and pool) for
// every observer, as separate runs would have; then the same observers
// spread over the threads one each, the way a many-observer run goes. The
// line of sight, eye 2 m, 30 m cells, curvature on; all grids compared.
//
//   harnolt_api_bench [--size 2000] [--observers 400] [--threads N]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A cheap digest of a grid, to compare runs without keeping every grid.
std::uint64_t digest(const std::vector<unsigned char> &g) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char v : g) h = (h ^ v) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char **argv) {
  std::int64_t n = 2000;
  int count = 400;
  unsigned threads = harnolt::hardware_threads();
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string opt = argv[k];
    if (opt == "--size") n = std::max(16, std::atoi(argv[k + 1]));
    else if (opt == "--observers") count = std::max(1, std::atoi(argv[k + 1]));
    else if (opt == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(argv[k + 1])));
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  const std::vector<float> z = bench::fractal(n, 20261219);
  harnolt::TerrainView v;
  v.cells = z.data();
  v.type = harnolt::CellType::float32;
  v.rows = v.cols = n;
  v.pixel_width = v.pixel_height = 30;
  // Observers on a lattice over the grid.
  std::vector<harnolt::Observer> eyes;
  int side = 1;
  while (side * side < count) ++side;
  for (int k = 0; k < count; ++k)
    eyes.push_back({(2 * (k / side) + 1) * n / (2 * side), (2 * (k % side) + 1) * n / (2 * side), 2, 0});

  std::printf("%d line-of-sight observers on %lld x %lld, %u threads (%u hardware threads)\n", count,
              static_cast<long long>(n), static_cast<long long>(n), threads, harnolt::hardware_threads());
  std::vector<std::uint64_t> want(eyes.size());
  bool same = true;
  const auto check = [&](std::size_t k, const std::vector<unsigned char> &g, bool first) {
    if (first) want[k] = digest(g);
    else same = same && want[k] == digest(g);
  };

  // A fresh terrain for every observer: block maxima and threads each time.
  std::vector<unsigned char> out(static_cast<std::size_t>(n * n));
  harnolt::Options o;
  o.threads = threads;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < eyes.size(); ++k) {
    const harnolt::Terrain t(v);
    if (harnolt::viewshed(t, eyes[k], o, {out.data()}) != harnolt::Status::ok) return 1;
    check(k, out, true);
  }
  const double fresh = seconds_since(t0);

  // One terrain, one pool, every observer in turn on all the threads.
  harnolt::Executor pool(threads);
  o.executor = &pool;
  t0 = std::chrono::steady_clock::now();
  {
    const harnolt::Terrain t(v);
    for (std::size_t k = 0; k < eyes.size(); ++k) {
      if (harnolt::viewshed(t, eyes[k], o, {out.data()}) != harnolt::Status::ok) return 1;
      check(k, out, false);
    }
  }
  const double prepared = seconds_since(t0);

  // One terrain, an observer a thread at a time.
  t0 = std::chrono::steady_clock::now();
  {
    const harnolt::Terrain t(v);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> callers;
    std::vector<std::uint64_t> got(eyes.size());
    for (unsigned c = 0; c < threads; ++c)
      callers.emplace_back([&] {
        std::vector<unsigned char> mine(static_cast<std::size_t>(n * n));
        harnolt::Options one;
        one.threads = 1;
        for (std::size_t k; (k = next++) < eyes.size();) {
          if (harnolt::viewshed(t, eyes[k], one, {mine.data()}) != harnolt::Status::ok) std::exit(1);
          got[k] = digest(mine);
        }
      });
    for (std::thread &c : callers) c.join();
    for (std::size_t k = 0; k < eyes.size(); ++k) same = same && got[k] == want[k];
  }
  const double spread = seconds_since(t0);

  std::printf("%-40s %9s %12s %9s\n", "", "seconds", "observers/s", "x fresh");
  std::printf("%-40s %9.2f %12.1f %9.2f\n", "fresh terrain for each observer", fresh, count / fresh, 1.0);
  std::printf("%-40s %9.2f %12.1f %9.2f\n", "prepared once, pool kept", prepared, count / prepared, fresh / prepared);
  std::printf("%-40s %9.2f %12.1f %9.2f\n", "prepared once, one observer a thread", spread, count / spread,
              fresh / spread);
  std::printf("every grid identical: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
