// Many observers through the engine's cumulative call, in-process: random
// observers with a range (or none) on a rough terrain, on 1 thread and on
// every hardware thread, the counts compared between the runs.
//
//   harnolt_cumulative_bench [--size 8000] [--observers 10000] [--radius 5000]
//                            [--cell 25] [--threads 1,15] [--height 2]
//                            [--cells float32|int16]
//
// --cells int16: the terrain rounded to whole metres in 16 bits, half the
// bytes, as harnolt cumulative holds a 16-bit DEM.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::uint64_t digest(const std::vector<std::uint32_t> &g) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint32_t v : g) h = (h ^ v) * 1099511628211ull;
  return h;
}

// The processor time an iteration of a loop that touches no memory, on
// `threads` threads at once: what the machine itself charges when that many
// cores run (clocks, the host's other guests), beside what the viewsheds'
// own memory traffic adds.
double loop_ns(unsigned threads) {
  constexpr std::uint64_t n = 300000000;
  std::vector<std::uint64_t> sink(static_cast<std::size_t>(threads) * 8);
  std::vector<std::thread> team;
  const std::clock_t c0 = std::clock();
  for (unsigned k = 0; k < threads; ++k)
    team.emplace_back([&sink, k] {
      std::uint64_t x = 88172645463325252ull + k, s = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s += x * 2654435761u;
      }
      sink[k * 8] = s;
    });
  for (std::thread &t : team) t.join();
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  return sink[0] == 1 ? 0 : cpu * 1e9 / static_cast<double>(n * threads);
}

}  // namespace

int main(int argc, char **argv) {
  std::int64_t n = 8000;
  int count = 10000;
  double radius = 5000, cell = 25, height = 2;
  bool int16 = false;
  std::vector<unsigned> threads = {1, harnolt::hardware_threads()};
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string opt = argv[k], val = argv[k + 1];
    if (opt == "--size") n = std::max(16, std::atoi(val.c_str()));
    else if (opt == "--observers") count = std::max(1, std::atoi(val.c_str()));
    else if (opt == "--radius") radius = std::atof(val.c_str());
    else if (opt == "--cell") cell = std::atof(val.c_str());
    else if (opt == "--height") height = std::atof(val.c_str());
    else if (opt == "--cells" && (val == "float32" || val == "int16")) int16 = val == "int16";
    else if (opt == "--threads") {
      threads.clear();
      std::stringstream in(val);
      for (std::string t; std::getline(in, t, ',');) threads.push_back(static_cast<unsigned>(std::max(1, std::atoi(t.c_str()))));
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::vector<float> z = bench::fractal(n, 20261219);
  std::vector<std::int16_t> z16;
  if (int16) {
    z16.resize(z.size());
    for (std::size_t k = 0; k < z.size(); ++k) z16[k] = static_cast<std::int16_t>(std::lround(z[k]));
    z = std::vector<float>();
  }
  harnolt::TerrainView v;
  v.cells = int16 ? static_cast<const void *>(z16.data()) : z.data();
  v.type = int16 ? harnolt::CellType::int16 : harnolt::CellType::float32;
  v.rows = v.cols = n;
  v.pixel_width = v.pixel_height = cell;
  const harnolt::Terrain terrain(v);
  std::mt19937_64 gen(7);
  std::vector<harnolt::Observer> eyes;
  for (int k = 0; k < count; ++k)
    eyes.push_back({static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(n)),
                    static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(n)), height, 0});
  std::printf("cumulative line of sight: %d observers, range %g m, on %lld x %lld %s cells of %g m, eye %g m, curvature on\n",
              count, radius, static_cast<long long>(n), static_cast<long long>(n), int16 ? "16-bit" : "float", cell, height);
  // The processor time beside the wall: on a shared machine a speed-up under
  // the thread count is either cores held by others (cpu / wall) or more
  // work a viewshed (cpu seconds against the first run's, "cpu x"). Of the
  // latter, "loop x" is the machine's own part: a loop without memory run on
  // as many threads right after, against its time on the first count.
  std::printf("machine: %u hardware threads\n\n%8s %10s %12s %9s %12s %10s %7s %7s\n", harnolt::hardware_threads(),
              "threads", "seconds", "observers/s", "speed-up", "cpu seconds", "cpu / wall", "cpu x", "loop x");
  double first = 0, first_cpu = 0, first_loop = 0;
  std::uint64_t first_digest = 0;
  bool same = true;
  for (unsigned t : threads) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(n * n));
    harnolt::Options o;
    o.threads = t;
    o.max_distance = radius;
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    const harnolt::Status s = harnolt::cumulative(terrain, eyes.data(), eyes.size(), nullptr, o, {counts.data()}, {}, nullptr);
    const double sec = seconds_since(t0), cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (s != harnolt::Status::ok) {
      std::fprintf(stderr, "cumulative: %s\n", harnolt::status_text(s));
      return 1;
    }
    const double loop = loop_ns(t);
    if (first == 0) {
      first = sec;
      first_cpu = cpu;
      first_loop = loop;
      first_digest = digest(counts);
    } else {
      same = same && digest(counts) == first_digest;
    }
    std::printf("%8u %10.2f %12.1f %9.2f %12.2f %10.2f %7.3f %7.3f\n", t, sec, count / sec, first / sec, cpu, cpu / sec,
                cpu / first_cpu, loop / first_loop);
  }
  // The digest, for comparing the counts of two builds.
  std::printf("\nthe same counts on every thread count: %s (digest %016llx)\n", same ? "yes" : "NO",
              static_cast<unsigned long long>(first_digest));
  return same ? 0 : 1;
}
