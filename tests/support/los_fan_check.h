// The check that a fan bound holds for every crossing it claims to bound,
// shared by the fan's tests.
#ifndef HARNOLT_TESTS_SUPPORT_LOS_FAN_CHECK_H
#define HARNOLT_TESTS_SUPPORT_LOS_FAN_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/los.h"
#include "engine/los_probe.h"
#include "support/los_reference.h"

// Whether, on the line toward (r1, c1), every crossing at or before each
// major position a shows, by the plain check's expressions, at most the fan
// bound looked up at a plus the allowance `covered` adds (a crossing of the
// minor family at x counts from position ceil(x)). The first break is told
// when `tell`. `upto` is scratch.
inline bool fan_bound_holds(const engine::LosFanProbe &probe, const los_reference::Grid &g,
                            const engine::LosOptions &opt, std::int64_t r0, std::int64_t c0, std::int64_t r1,
                            std::int64_t c1, bool tell, std::vector<double> &upto) {
  const std::int64_t am = probe.major_length(r1, c1);
  if (am < 2) return true;
  const bool rows_major = std::abs(r1 - r0) > std::abs(c1 - c0);
  const std::int64_t an = rows_major ? std::abs(c1 - c0) : std::abs(r1 - r0);
  upto.assign(static_cast<std::size_t>(am + 1), -INFINITY);
  los_reference::each_crossing(g, r0, c0, opt, r1, c1, [&](bool column, std::int64_t j, double v) {
    const std::int64_t at = column != rows_major ? j : (j * am + an - 1) / an;
    double &u = upto[static_cast<std::size_t>(at)];
    u = std::max(u, v);
  });
  for (std::int64_t a = 1; a < am; ++a) {
    double &u = upto[static_cast<std::size_t>(a)];
    u = std::max(u, upto[static_cast<std::size_t>(a - 1)]);
    const float b = probe.bound(r1, c1, a);
    if (u > static_cast<double>(b) + probe.allowance(b)) {
      if (tell)
        ADD_FAILURE() << "toward (" << r1 << "," << c1 << ") up to position " << a << " of " << am
                      << ": a crossing shows " << u << ", the fan bound is " << b;
      return false;
    }
  }
  return true;
}

#endif
