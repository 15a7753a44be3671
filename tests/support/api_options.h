// The public options that ask the engine for what a LosOptions describes, so
// that the tests compare the API's results with the plain references'.
#ifndef HARNOLT_SUPPORT_API_OPTIONS_H
#define HARNOLT_SUPPORT_API_OPTIONS_H

#include <algorithm>

#include "engine/los.h"
#include "engine/viewshed.h"

inline harnolt::Options api_options(const engine::LosOptions &o, unsigned threads) {
  harnolt::Options a;
  a.curvature = o.curvature;
  a.max_distance = std::max(0.0, o.max_distance);
  a.min_distance = o.min_distance;
  a.start_angle = o.start_angle;
  a.end_angle = o.end_angle;
  a.low_pitch = o.low_pitch;
  a.high_pitch = o.high_pitch;
  a.mode = o.mode == engine::LosMode::ground  ? harnolt::Mode::ground
           : o.mode == engine::LosMode::dem   ? harnolt::Mode::dem
           : o.mode == engine::LosMode::angle ? harnolt::Mode::angle
                                              : harnolt::Mode::visibility;
  a.threads = threads;
  return a;
}

#endif
