// A rough terrain for the benchmarks: value noise over octaves from 512
// cells down to one, the same floats for the same seed.
#ifndef HARNOLT_BENCH_FRACTAL_H
#define HARNOLT_BENCH_FRACTAL_H

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

inline std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Value noise over octaves from 512 cells down to one, each half as high as
// the one above: ridges, valleys and roughness on every scale.
inline std::vector<float> fractal(std::int64_t n, std::uint64_t seed) {
  std::vector<float> z(static_cast<std::size_t>(n * n));
  const auto noise = [&](std::int64_t i, std::int64_t j, int oct) {
    const std::uint64_t k = mix(seed ^ mix(static_cast<std::uint64_t>(oct) << 48 ^ static_cast<std::uint64_t>(i) << 24 ^
                                           static_cast<std::uint64_t>(j)));
    return static_cast<double>(k >> 11) / 9007199254740992.0;
  };
  std::vector<std::thread> pool;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::int64_t r = t; r < n; r += threads)
        for (std::int64_t c = 0; c < n; ++c) {
          double h = 0, amp = 700;
          for (int oct = 0, cell = 512; cell >= 1; ++oct, cell /= 2, amp *= 0.5) {
            const double y = static_cast<double>(r) / cell, x = static_cast<double>(c) / cell;
            const std::int64_t i = static_cast<std::int64_t>(y), j = static_cast<std::int64_t>(x);
            const double fy = y - static_cast<double>(i), fx = x - static_cast<double>(j);
            const double top = noise(i, j, oct) * (1 - fx) + noise(i, j + 1, oct) * fx;
            const double bot = noise(i + 1, j, oct) * (1 - fx) + noise(i + 1, j + 1, oct) * fx;
            h += amp * (top * (1 - fy) + bot * fy);
          }
          z[static_cast<std::size_t>(r * n + c)] = static_cast<float>(h);
        }
    });
  for (std::thread &t : pool) t.join();
  return z;
}

}  // namespace bench

#endif
