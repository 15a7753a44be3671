// Inside the line of sight, for its tests only. The fan bounds the engine
// works out for one observer, looked up as the engine looks them up, so that
// a test can hold each one to every crossing it claims to bound (verdicts
// alone hide a bound that is too low wherever another part of it is slack).
#ifndef HARNOLT_ENGINE_LOS_PROBE_H
#define HARNOLT_ENGINE_LOS_PROBE_H

#include <cstdint>
#include <memory>

#include "engine/los.h"

namespace engine {

class LosFanProbe {
 public:
  // The fan bounds from (obs_row, obs_col) over rows x cols floats, NaN for
  // nodata, built on opt.threads threads as a viewshed builds them.
  LosFanProbe(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row, std::int64_t obs_col,
              const LosOptions &opt);
  ~LosFanProbe();
  LosFanProbe(const LosFanProbe &) = delete;
  LosFanProbe &operator=(const LosFanProbe &) = delete;

  // The sight line toward (r1, c1) seen along its major axis: its length
  // there in cells (no bound is looked up below 2).
  std::int64_t major_length(std::int64_t r1, std::int64_t c1) const;
  // The fan bound the engine looks up for that line at major position a,
  // 1 <= a < major_length: at least (h - drop(s) - E) / s for every crossing
  // whose major position is at most a.
  float bound(std::int64_t r1, std::int64_t c1, std::int64_t a) const;
  // The allowance the engine adds to a fan bound before it concludes from
  // it: the target's slope must be at least bound + allowance(bound).
  double allowance(float bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The check that finds a stretch of a sight line's crossings below the line
// in one loop (the steps back from a target and the walk's finest runs use
// it), and the first test of a target after a hidden one, so that a test
// can hold each "below" and each "hidden" to the crossings themselves.
class LosStretchProbe {
 public:
  // For the observer (obs_row, obs_col) over rows x cols floats, NaN for
  // nodata; opt's limits of the view play no part.
  LosStretchProbe(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row, std::int64_t obs_col,
                  const LosOptions &opt);
  ~LosStretchProbe();
  LosStretchProbe(const LosStretchProbe &) = delete;
  LosStretchProbe &operator=(const LosStretchProbe &) = delete;

  // 1 when the engine finds every crossing of the line toward (r1, c1) whose
  // major position lies in (lo, hi] below the line, 0 when it does not
  // (it then checks them one by one), -1 when the target needs no crossing
  // or not 0 <= lo <= hi < its major length.
  int below(std::int64_t r1, std::int64_t c1, std::int64_t lo, std::int64_t hi) const;
  // Whether the first test of a target after a hidden one, the crossing of
  // its line nearest the place (hint_r, hint_c) in cell coordinates, finds
  // it hidden (1) or concludes nothing (0). Here no limit of the view stops
  // it, so out-of-range targets are tried like any other.
  int hidden_at_hint(std::int64_t r1, std::int64_t c1, double hint_r, double hint_c) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine

#endif
