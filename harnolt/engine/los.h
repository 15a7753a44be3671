// The line-of-sight method: which cells an observer's eye sees over terrain
// whose cells are points at their centres, heights between centres taken by
// linear interpolation on the column and row centre lines that the sight line
// crosses, with earth curvature and refraction.
//
// The model, for observer o and target t at ground distance d:
//   E = z(o) + observer_height, T = z(t) + target_height - k d^2 / (2 R),
//   every crossing at ground distance s has h = interpolated z - k s^2 / (2 R),
//   R = 6371000 m, k = curvature; t is visible when (h - E) / s <= (T - E) / d
//   for every crossing strictly between o and t. The observer's cell and
//   targets with no crossing between are visible. Nodata cells never block:
//   a crossing with one nodata end takes the other end's height, with two it
//   is skipped.
#ifndef HARNOLT_ENGINE_LOS_H
#define HARNOLT_ENGINE_LOS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/workers.h"

namespace engine {

struct LosOptions {
  double observer_height = 0;  // above the observer's cell
  double target_height = 0;    // above every target cell
  double curvature = 0.85714;  // 1 - 1/7, standard refraction; 0: a flat earth
  double max_distance = 0;     // metres; 0 or less: no limit
  double pixel_width = 1;      // ground width of a column, positive
  double pixel_height = 1;     // ground height of a row, positive
  unsigned threads = 1;        // 0 counts as 1; the result is the same for any count
  harnolt::Executor::Impl *pool = nullptr;  // where the threads come from; none: started for the call
  const std::atomic<bool> *stop = nullptr;   // set by anyone to end the call soon, its verdicts unfinished
};

// One verdict per cell.
enum LosVerdict : unsigned char {
  kInvisible = 0,
  kVisible = 1,
  kOutOfRange = 2,  // farther than max_distance
  kNoData = 3,      // the target cell has no elevation
};

// Mean earth radius used by the curvature term.
inline constexpr double kEarthRadius = 6371000.0;

// Called now and then with the share of the work done, 0 to 1, increasing;
// calls never overlap and are made with no lock held.
using ShareProgress = std::function<void(double share)>;

// The block maxima of a grid of elevations: what no observer changes, found
// once and used by every viewshed over the same elevations.
class BlockMaxima;
std::shared_ptr<const BlockMaxima> los_blocks(const float *elev, std::int64_t rows, std::int64_t cols, const Team &team);

// elev: rows x cols elevations, row-major, NaN for nodata; the observer's
// cell (obs_row, obs_col) lies inside and holds an elevation. out: rows x cols
// verdicts, row-major. blocks: los_blocks of elev, or none to find them for
// this call. May throw std::bad_alloc.
void los_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress = {},
                  const BlockMaxima *blocks = nullptr);

}  // namespace engine

#endif
