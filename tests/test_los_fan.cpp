// The line of sight's fan bounds held to the crossings they claim to bound,
// on terrains where the far ground shows the most: the whole terrain below
// the eye, so every crossing falls away from it and the farther of two
// equally low crossings shows more. There the crossing just beyond a cell
// centre can show more than anything nearer, and a bound that takes the
// wrong cells at a level's first position (where each pair starts from its
// parent's bound) comes out too low.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/los.h"
#include "engine/los_probe.h"
#include "support/dem_text.h"
#include "support/los_fan_check.h"
#include "support/los_reference.h"

namespace {


// Ground of 0 m with bumps of 1 m on about one cell in `one_in`, and
// nodata on one cell in `holes_in` (0: none), the observer's cell kept.
Dem bumps(std::int64_t rows, std::int64_t cols, std::uint64_t seed, int one_in, int holes_in, std::int64_t r0, std::int64_t c0) {
  Dem d{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols), 0.0f)};
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> pick(0, one_in * std::max(holes_in, 1) - 1);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      const int k = pick(gen);
      if (k % one_in == 0) d.at(r, c) = 1.0f;
      if (holes_in > 0 && k / one_in == 0 && k % one_in == 1 && (r != r0 || c != c0)) d.at(r, c) = NAN;
    }
  return d;
}

// From an eye 10 m above ground of at most 1 m every rise is negative, so
// the crossings farthest out show the most: a bound that takes a crossing
// at too short a distance, or a cell of the wrong centre line, is too low
// wherever a bump lies. Every target of a 300 x 300 grid from each corner
// and an edge (octants up to level 9, narrow pairs and pairs of two lines);
// sampled ones of 600 x 600 from the centre, of a strip from its end, and
// of 4200 x 1100 from a corner beyond 4096 rows out, where a chunk's pairs
// of 32 lines span more cells than its buffers hold and the cells are read
// in place; curvature on and off, cells wider than high, a range, nodata; 1
// and 3 threads.
TEST(LosFan, BoundsHoldWhereTheFarthestCrossingsShowTheMost) {
  engine::LosOptions flat;
  flat.curvature = 0;
  flat.observer_height = 10;
  engine::LosOptions curved = flat;
  curved.curvature = 0.85714;
  curved.pixel_width = curved.pixel_height = 30;
  engine::LosOptions wide = flat;
  wide.pixel_width = 2;
  engine::LosOptions ranged = flat;
  ranged.max_distance = 200;
  const struct {
    std::int64_t rows, cols, r0, c0;
    int one_in, holes_in;
    engine::LosOptions opt;
    int samples;          // 0: every target
    std::int64_t from_row;  // samples from this row on
  } cases[] = {
      {300, 300, 0, 0, 7, 0, flat, 0, 0},           {300, 300, 299, 0, 3, 0, wide, 0, 0},
      {300, 300, 0, 299, 5, 0, curved, 0, 0},       {300, 300, 299, 299, 7, 9, flat, 0, 0},
      {300, 300, 150, 0, 5, 0, ranged, 0, 0},       {600, 600, 300, 300, 7, 0, flat, 20000, 0},
      {600, 600, 300, 300, 4, 0, curved, 20000, 0}, {40, 1100, 20, 0, 5, 0, flat, 20000, 0},
      {4200, 1100, 0, 0, 5, 0, flat, 1500, 4097},
  };
  int bad = 0, run = 0;
  for (const auto &t : cases) {
    const Dem d = bumps(t.rows, t.cols, static_cast<std::uint64_t>(100 + run), t.one_in, t.holes_in, t.r0, t.c0);
    engine::LosOptions opt = t.opt;
    opt.threads = run++ % 2 == 0 ? 1 : 3;
    SCOPED_TRACE(testing::Message() << t.rows << "x" << t.cols << " from (" << t.r0 << "," << t.c0 << "), bumps 1 in " << t.one_in
                                    << ", cells " << opt.pixel_width << " x " << opt.pixel_height << ", curvature " << opt.curvature
                                    << ", range " << opt.max_distance << ", " << opt.threads << " threads");
    const engine::LosFanProbe probe(d.z.data(), d.rows, d.cols, t.r0, t.c0, opt);
    const los_reference::Grid g{d.z.data(), d.rows, d.cols};
    std::mt19937_64 gen(static_cast<std::uint64_t>(run) * 17 + 3);
    std::uniform_int_distribution<std::int64_t> pick(t.from_row * d.cols, d.rows * d.cols - 1);
    const std::int64_t n = t.samples > 0 ? t.samples : d.rows * d.cols;
    std::vector<double> upto;
    for (std::int64_t q = 0; q < n; ++q) {
      const std::int64_t cell = t.samples > 0 ? pick(gen) : q;
      bad += !fan_bound_holds(probe, g, opt, t.r0, t.c0, cell / d.cols, cell % d.cols, bad < 5, upto);
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
