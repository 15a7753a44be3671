// harnolt's engine: which cells of a terrain an observer sees, by either
// method, for any program that links harnolt::engine. Installed as
// <harnolt/viewshed.h>; it needs nothing but the standard library.
//
//   harnolt::TerrainView view;            // the caller's cells, never copied
//   view.cells = dem.data(); view.type = harnolt::CellType::int16;
//   view.rows = rows; view.cols = cols;
//   view.pixel_width = view.pixel_height = 25;
//   harnolt::Terrain terrain(view);        // prepared once, on first use
//   harnolt::Options opt;                  // the line of sight by default
//   harnolt::Observer eye{row, col, 2.0};  // 2 m above the ground
//   std::vector<unsigned char> seen(rows * cols);
//   harnolt::Status s = harnolt::viewshed(terrain, eye, opt, {seen.data()});
//
// Nothing here prints, exits, throws or keeps state between calls outside
// the objects the caller holds: every failure comes back as a Status.
#ifndef HARNOLT_VIEWSHED_H
#define HARNOLT_VIEWSHED_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace harnolt {

// The version of the engine, "MAJOR.MINOR".
const char *version() noexcept;

enum class Status : int {
  ok = 0,
  bad_terrain,    // no cells, a null or inconsistent view, a pixel size not finite and positive
  bad_observer,   // outside the grid, or on a nodata cell
  bad_options,    // an option out of its range (a negative height, curvature not finite ...)
  too_large,      // more rows or columns than the method can index
  cancelled,      // the progress callback asked to stop; the result is unfinished
  out_of_memory,  // some memory the run needs could not be had; nothing is claimed done
};
// A short English description of s, for messages.
const char *status_text(Status s) noexcept;

enum class CellType { uint16, int16, int32, float32 };

// A view of the caller's elevations, row-major: cell (r, c) is at
// cells + r * row_stride + c (row_stride 0 means cols), or, when
// row_pointers is given, at row_pointers[r][c]. The cells must stay
// unchanged and alive as long as any Terrain made from the view.
struct TerrainView {
  const void *cells = nullptr;
  const void *const *row_pointers = nullptr;  // instead of cells and row_stride
  CellType type = CellType::int32;
  std::int64_t rows = 0, cols = 0;
  std::int64_t row_stride = 0;  // in cells
  // Cells holding this value have no elevation (float32 NaN never has one).
  bool has_nodata = false;
  double nodata = 0;
  // Ground size of a column and of a row, in the unit of the elevations
  // (metres for the earth's curvature): the line of sight's distances. The
  // walk counts in cells and ignores them.
  double pixel_width = 1, pixel_height = 1;
  // A grid in degrees of longitude and latitude (a geographic coordinate
  // reference system). When on, the line of sight measures every ground
  // distance and azimuth as the geodesic on this ellipsoid between the
  // observer's point and the other point, the positions of cells and
  // crossings interpolated linearly in the cell coordinates; pixel_width and
  // pixel_height then play no part. The walk counts in cells either way.
  struct Geographic {
    bool on = false;
    double lon0 = 0, lat0 = 0;  // degrees: the centre of cell (0, 0)
    double dlon = 0, dlat = 0;  // degrees from a column to the next, from a row to the next (negative north-up)
    double semi_major = 6378137.0, flattening = 1 / 298.257223563;  // WGS 84 unless told
  } geographic;
};

// Threads that stay started between calls: many observers on one pool
// start no thread after the first. A call on a pool already busy with
// another call runs on the threads that are free, at least its own. Safe
// to share among threads; destroyed only once no call uses it.
class Executor {
 public:
  // 0: one thread for every processor the process may run on.
  explicit Executor(unsigned threads = 0);
  ~Executor();
  Executor(const Executor &) = delete;
  Executor &operator=(const Executor &) = delete;
  // The calling thread and the pool's: how many threads a call may use.
  unsigned threads() const noexcept;

  struct Impl;
  Impl *impl() const noexcept { return impl_.get(); }  // null when no thread could be had

 private:
  std::unique_ptr<Impl> impl_;
};

// The processors this process may run on (its affinity mask), at least 1.
unsigned hardware_threads() noexcept;

// A terrain and what no observer changes, built on the first call that needs
// it (the line of sight's block maxima, the walk's block tops, a copy of the
// cells in the form a method reads when the view's is another) and kept for
// every later call. Calls on one Terrain may run from several threads at once.
class Terrain {
 public:
  explicit Terrain(const TerrainView &view) noexcept;
  ~Terrain();
  Terrain(const Terrain &) = delete;
  Terrain &operator=(const Terrain &) = delete;

  const TerrainView &view() const noexcept;
  // ok when the view can be worked on, else why not.
  Status check() const noexcept;
  // Whether cell (r, c), inside the grid, has no elevation.
  bool is_nodata(std::int64_t r, std::int64_t c) const noexcept;
  // The elevation of cell (r, c) as a double (NaN for nodata).
  double elevation(std::int64_t r, std::int64_t c) const noexcept;

  struct Impl;
  Impl *impl() const noexcept { return impl_.get(); }  // null when out of memory

 private:
  std::unique_ptr<Impl> impl_;
};

struct Observer {
  std::int64_t row = 0, col = 0;
  double height = 0;         // the eye above the cell's elevation (line of sight)
  double target_height = 0;  // the point looked at above every target cell (line of sight)
};

enum class Method {
  // A line of sight between cell centres, the terrain between interpolated
  // on the row and column centre lines it crosses, with the earth's
  // curvature and refraction.
  line_of_sight,
  // The dialogue's sight-line walk, bit for bit: it marks every cell that
  // lies under the sight line toward some farther target.
  walk,
};

// What a method writes into each result cell.
enum Verdict : unsigned char {
  invisible = 0,
  visible = 1,       // the walk writes only 0 and 1
  out_of_range = 2,  // line of sight: beyond max_distance or outside another limit of the view
  no_elevation = 3,  // line of sight: the target cell is nodata
};

// Where the result goes: one byte a cell, rows x cols of the terrain, as in
// TerrainView.
struct ResultView {
  unsigned char *cells = nullptr;
  std::int64_t row_stride = 0;  // in cells; 0 means cols
  unsigned char *const *row_pointers = nullptr;  // instead of cells and row_stride
};

// Where a line of sight's values go (Mode other than visibility): one float
// a cell, rows x cols of the terrain, as in ResultView; NaN where a cell has
// no value.
struct FloatResultView {
  float *cells = nullptr;
  std::int64_t row_stride = 0;  // in cells; 0 means cols
  float *const *row_pointers = nullptr;  // instead of cells and row_stride
};

// What a line of sight gives per cell (docs/los-modes.md). Nodata and out
// of range cells have no value in any mode but visibility.
enum class Mode {
  visibility,  // a Verdict a cell, into a ResultView
  // The least target height above the ground at which the target would be
  // seen from the eye (0 where it is seen at ground level), in the unit of
  // the elevations; the observer's target_height plays no part in it.
  ground,
  dem,    // that height added to the cell's elevation
  // The vertical angle of the target point seen from the eye, in degrees:
  // 0 straight down, 90 horizontal, 180 straight up; visible cells only.
  angle,
};

// Called with the share of the work done, 0 to 1, growing; returning false
// stops the call soon after with Status::cancelled. Calls never overlap and
// are made with no lock of the engine's held: the thread that makes one is
// the only one it delays. The walk reports every row i of the grid once, in
// increasing order, as share i / rows.
using Progress = std::function<bool(double share)>;

// The rows [0, top) and [bottom, rows) of the result hold their final values
// while the call goes on (no walk still to come crosses them; the line of
// sight has written every verdict or value there), for a writer that follows
// the run.
// top only grows, bottom only falls; calls never overlap and may not come at
// all (the line of sight makes them only for a result whose rows lie in one
// block).
using FinalRows = std::function<void(std::int64_t top, std::int64_t bottom)>;

struct Options {
  Method method = Method::line_of_sight;
  // Line of sight: heights at ground distance s drop by curvature s^2 / (2 R),
  // R = 6371000 m; 1 - 1/7 for standard refraction, 0 for a flat earth.
  double curvature = 0.85714;
  double max_distance = 0;  // line of sight; 0: no limit
  // The line of sight's output: a verdict a cell, or values into a
  // FloatResultView.
  Mode mode = Mode::visibility;
  // Limits of the view (line of sight): a cell outside any is out of range,
  // a nodata cell stays nodata. Nearer than min_distance (metres, 0: none);
  // outside the azimuth sector from start_angle to end_angle, degrees
  // clockwise from north (decreasing row), which may wrap through north
  // (equal ends modulo 360: no sector; the observer's cell lies in every
  // sector); a target point whose pitch atan2(T - E, d) seen from the eye,
  // degrees in [-90, 90] with the curvature drop in T, is below low_pitch or
  // above high_pitch.
  double min_distance = 0;
  double start_angle = 0, end_angle = 0;
  double low_pitch = -90, high_pitch = 90;
  // Threads to use, at most: 0 for all the executor has. The result is the
  // same for any count.
  unsigned threads = 0;
  // The pool to run on; none: the terrain's own, started on first use.
  Executor *executor = nullptr;
  Progress progress;
  FinalRows final_rows;
  // The walk's inner loops: the vector form where the processor has it, or
  // the portable one; both give the same bits.
  enum class WalkPath { automatic, portable, vector } walk_path = WalkPath::automatic;
  // Whether the walk skips walks and stretches that cannot change the grid
  // (the same grid either way): on, off, or where a sample finds it pays.
  enum class WalkSkip { automatic, on, off } walk_skip = WalkSkip::automatic;
};

// The observer's viewshed over the terrain into out, options.mode being
// visibility (any other mode is Status::bad_options). On any status but ok
// the result's cells are unspecified.
Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options,
                const ResultView &out) noexcept;

// The same, also giving the number of cells the walks handled (the measure
// of the walk's work; 0 for the line of sight).
Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options, const ResultView &out,
                std::uint64_t &handled) noexcept;

// The line of sight's values for options.mode (ground, dem or angle) into
// out; any other mode or the walk is Status::bad_options.
Status viewshed(const Terrain &terrain, const Observer &observer, const Options &options,
                const FloatResultView &out) noexcept;

// Many observers on one terrain (docs/cumulative.md).
// Where per-cell counts go: rows x cols of the terrain, row-major, a row
// stride in cells (0 means cols).
struct CountView {
  std::uint32_t *cells = nullptr;
  std::int64_t row_stride = 0;
};

// What became of one observer of a cumulative call.
struct ObserverRun {
  Status status = Status::ok;  // bad_observer: outside the grid or on nodata, skipped
  std::uint64_t visible = 0;   // the cells it sees
};

// Adds to counts, for every cell, the number of observers that see it
// (options.mode visibility; by either method). max_distances, when given,
// holds each observer's range (0: none), else options.max_distance holds for
// all; the walk has no range (any is bad_options). covering, when its cells
// are given, gets added the number of observers whose range and limits cover
// the cell (its verdict is visible or hidden; every cell for the walk). runs,
// when given, holds count entries. Observers outside the grid or on nodata
// are skipped (their run says so); the call is ok unless it failed as a
// whole, and bad options are found before any count changes. The terrain is
// prepared once; observers run in parallel, one a thread; an observer with a
// range on a grid that is not geographic reads and works on only the box of
// the cells within its range plus one, whose verdicts are those of the whole
// grid but where a sight line grazes the terrain exactly (the window's
// positions count from its corner, and may round such a tie the other way).
// Memory: the counts plus, for each observer running, a byte and the line of
// sight's work a cell of its box, about a gigabyte at most for all (fewer
// observers then run at once, on more threads each). Progress reports the
// share of observers done; cancelling stops the observers running soon; on
// any status but ok the counts are unspecified. The counts are the same for
// any thread count.
Status cumulative(const Terrain &terrain, const Observer *observers, std::size_t count, const double *max_distances,
                  const Options &options, const CountView &counts, const CountView &covering,
                  ObserverRun *runs) noexcept;

}  // namespace harnolt

#endif
