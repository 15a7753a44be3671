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
//   a crossing with a nodata end has no height and is skipped.
//
// Beside the verdict a call may give one value a cell (LosMode): the least
// target height above the ground at which the target is seen, G = max(0,
// E + m d + drop(d) - z(t)) with m the largest (h - E) / s over its crossings
// (-inf when none has a height); G + z(t); or the vertical angle 90 +
// atan2(T - E, d) in degrees of a visible target. Limits of the view (least
// distance, an azimuth sector, pitch atan2(T - E, d) bounds) make the cells
// outside them out of range; docs/los-modes.md gives every convention.
#ifndef HARNOLT_ENGINE_LOS_H
#define HARNOLT_ENGINE_LOS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/workers.h"

namespace engine {

// What los_viewshed writes into its values beside the verdicts.
enum class LosMode {
  visibility,  // no values
  ground,      // the least target height above the ground at which it is seen
  dem,         // that height added to the target's elevation
  angle,       // the vertical angle of a visible target point, 0 down, 90 level, 180 up
};

struct LosOptions {
  LosMode mode = LosMode::visibility;
  double observer_height = 0;  // above the observer's cell
  double target_height = 0;    // above every target cell
  double curvature = 0.85714;  // 1 - 1/7, standard refraction; 0: a flat earth
  double max_distance = 0;     // metres; 0 or less: no limit
  double min_distance = 0;     // metres; nearer targets are out of range
  // The azimuth sector seen, degrees clockwise from north (decreasing row),
  // from start to end clockwise; equal ends (modulo 360) mean all round.
  double start_angle = 0, end_angle = 0;
  // Pitch limits, degrees above the horizontal, of the line to the target point.
  double low_pitch = -90, high_pitch = 90;
  double pixel_width = 1;      // ground width of a column, positive
  double pixel_height = 1;     // ground height of a row, positive
  unsigned threads = 1;        // 0 counts as 1; the result is the same for any count
  harnolt::Executor::Impl *pool = nullptr;  // where the threads come from; none: started for the call
  const std::atomic<bool> *stop = nullptr;   // set by anyone to end the call soon, its verdicts unfinished
  // Called with top whenever the rows [0, top) all hold their verdicts (and
  // values), top growing; calls never overlap.
  std::function<void(std::int64_t top)> final_rows;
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

// The elevations as the caller holds them, read in their own type: rows x
// cols cells, row r at cells + r * stride cells. A cell has no elevation
// when it is NaN or, with has_nodata, equal to nodata.
struct LosCells {
  enum class Type { int16, uint16, int32, float32 };
  Type type = Type::float32;
  const void *cells = nullptr;
  std::int64_t stride = 0;  // 0: cols
  bool has_nodata = false;
  double nodata = 0;
  // Where cell (0, 0) lies in the grid of the block maxima given with these
  // cells (los_viewshed's blocks): they may be a window of that grid, whose
  // blocks, made once for it, then serve every window.
  std::int64_t block_row = 0, block_col = 0;
};

// The block maxima of a grid of elevations: what no observer changes, found
// once and used by every viewshed over the same elevations.
class BlockMaxima;
std::shared_ptr<const BlockMaxima> los_blocks(const LosCells &elev, std::int64_t rows, std::int64_t cols, const Team &team);
std::shared_ptr<const BlockMaxima> los_blocks(const float *elev, std::int64_t rows, std::int64_t cols, const Team &team);

// elev: rows x cols elevations; the observer's cell (obs_row, obs_col) lies
// inside and holds an elevation. out: rows x cols verdicts, row-major.
// blocks: los_blocks of elev (or of the grid elev is a window of, from
// elev.block_row and block_col on), or none to find them for this call. values:
// rows x cols, row-major, for a mode other than visibility (NaN where the
// mode has no value). May throw std::bad_alloc.
void los_viewshed(const LosCells &elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress = {},
                  const BlockMaxima *blocks = nullptr, float *values = nullptr);
// The same on floats in one block, row-major, NaN for nodata.
void los_viewshed(const float *elev, std::int64_t rows, std::int64_t cols, std::int64_t obs_row,
                  std::int64_t obs_col, const LosOptions &opt, unsigned char *out, const ShareProgress &progress = {},
                  const BlockMaxima *blocks = nullptr, float *values = nullptr);

}  // namespace engine

#endif
