#include "cli/view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/raster_io.h"
#include "cli/grid_work.h"
#include "cli/run_report.h"
#include "engine/viewshed.h"
#include "files/safe_file.h"

namespace cli {

namespace {

int wrong(const std::string &why) { return cli::wrong(why, kUsage); }

// The English trailer of the result descriptor, byte for byte as the
// dialogue writes it in English (the tests compare the two); the background
// line when the invisible value is one of the dialogue's backgrounds.
std::string trailer(std::int64_t row, std::int64_t col, int invisible) {
  std::string t = "\n\n\tObservation point coordinates : ";
  t += "\n\t\tline   : " + std::to_string(row) + " ";
  t += "\n\t\tcolumn : " + std::to_string(col) + " ";
  if (invisible == 0) t += "\n\n\tBackground value = 0 \n";
  if (invisible == 255) t += "\n\n\tBackground value = 255 \n";
  return t;
}

// A number as short as it reads back the same, in plain digits where they
// are few enough (coordinates in metres).
std::string number(double v) {
  char buf[64];
  if (std::fabs(v) < 1e15)
    for (int decimals = 0; decimals <= 12; ++decimals) {
      std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
      if (std::strtod(buf, nullptr) == v) return buf;
    }
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// A height for the summary: seven significant digits at most, a float's.
std::string brief(double v, int digits = 7) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// Whether a point could be a longitude and latitude.
bool looks_like_degrees(double x, double y) { return std::fabs(x) <= 180 && std::fabs(y) <= 90; }

// A point outside the DEM: its extent, and a hint when the point seems given
// in the other kind of coordinates.
std::string point_outside(double x, double y, const std::string &path, const InputDem &dem) {
  const double *gt = dem.geotransform();
  const double x0 = gt[0], x1 = gt[0] + gt[1] * dem.cols();
  const double y0 = gt[3], y1 = gt[3] + gt[5] * dem.rows();
  std::string why = "the point " + number(x) + "," + number(y) + " lies outside " + path + ", whose extent is x " +
                    number(std::min(x0, x1)) + " to " + number(std::max(x0, x1)) + ", y " + number(std::min(y0, y1)) +
                    " to " + number(std::max(y0, y1));
  if (dem.projected() && looks_like_degrees(x, y))
    why += "; the point looks like a longitude and latitude, and " + path +
           " is projected: give the point in its coordinates (gdaltransform -t_srs converts)";
  else if (dem.geographic() && !looks_like_degrees(x, y))
    why += "; " + path + " is in longitude and latitude (X the longitude), and the point is not";
  return why;
}

// The observation cell from --cell, or from --pos through the geotransform.
bool observer_cell(const ViewOptions &o, const InputDem &dem, std::int64_t &row, std::int64_t &col, std::string &error) {
  if (o.cell_row) {
    row = *o.cell_row;
    col = *o.cell_col;
  } else {
    const double *gt = dem.geotransform();
    if (!dem.georeferenced()) {
      error = "--pos needs a georeferenced INPUT; " + o.input + " has no geotransform (use --cell ROW,COL)";
      return false;
    }
    if (gt[2] != 0 || gt[4] != 0) {
      error = "--pos needs a north-up INPUT; the geotransform of " + o.input + " is rotated (use --cell ROW,COL)";
      return false;
    }
    const double c = std::floor((*o.pos_x - gt[0]) / gt[1]), r = std::floor((*o.pos_y - gt[3]) / gt[5]);
    if (!(c >= 0 && c < dem.cols() && r >= 0 && r < dem.rows())) {
      error = point_outside(*o.pos_x, *o.pos_y, o.input, dem);
      return false;
    }
    row = static_cast<std::int64_t>(r);
    col = static_cast<std::int64_t>(c);
  }
  if (row < 0 || row >= dem.rows() || col < 0 || col >= dem.cols()) {
    error = "the observation cell " + std::to_string(row) + "," + std::to_string(col) + " lies outside the grid (rows 0 to " +
            std::to_string(dem.rows() - 1) + ", columns 0 to " + std::to_string(dem.cols() - 1) + ")";
    return false;
  }
  return true;
}

std::string no_memory(const InputDem &dem) {
  return "not enough memory for a grid of " + std::to_string(dem.rows()) + " rows and " + std::to_string(dem.cols()) +
         " columns";
}

// What the result's cells hold: how many are visible, how many nodata.
struct Counts {
  std::uint64_t visible = 0, nodata = 0;
};

// Writes the result's bands of rows while the engine runs, as it makes them
// final (Options::final_rows), on a thread of its own so that the engine's
// threads go on: a band's cells (bytes, or the values' floats) mapped to the
// result's values in place, written, and their memory given back, so the
// result is never whole in memory. The bands left when the engine is done
// are written as before.
template <class T, class Map>
class BandWriter {
 public:
  // With `ahead` > 0, an engine that makes rows final faster than they are
  // written waits once that many bands are final and not written yet: on a
  // busy machine the writer falls behind, and every band it owes is memory.
  BandWriter(OutputRaster &out, T *cells, int rows, int cols, const Map &map, int ahead = 0)
      : out_(out), cells_(cells), rows_(rows), cols_(cols), band_(std::max(1, out.block_rows())), map_(map),
        ahead_(ahead), hi_((rows + band_ - 1) / band_), bottom_(rows), run_(GdalMessages::current()) {
    // Under an address-space limit a new thread's first call into GDAL may
    // find no memory for GDAL's own state, and GDAL then aborts.
    struct rlimit as {};
    if (!out.any_order() || (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)) return;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error &) {
      // No thread to be had: every band is written at the end.
    }
  }
  ~BandWriter() { stop(); }
  BandWriter(const BandWriter &) = delete;
  BandWriter &operator=(const BandWriter &) = delete;

  // For the engine's options: rows final, called on one of its threads.
  harnolt::FinalRows hook() {
    if (!thread_.joinable()) return {};
    return [this](std::int64_t top, std::int64_t bottom) {
      std::unique_lock<std::mutex> hold(lock_);
      top_ = top;
      bottom_ = bottom;
      // The writer woken only once a band is whole: rows end one by one,
      // and a wakeup a row was a switch of threads a row.
      if (top_ready() || bottom_ready()) wake_.notify_all();
      if (ahead_ > 0)
        written_.wait(hold, [this] { return quit_ || failed_ || !behind(); });
    };
  }
  // Set once a write has failed: the engine is to stop.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // The writer thread ended once its band is written.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    written_.notify_all();
    thread_.join();
  }

  // Once the engine is done: the writer stopped and, when the engine
  // succeeded, the bands it did not write mapped on all threads and written.
  bool finish(bool engine_ok, unsigned threads, Counts &counts, std::string &error) {
    stop();
    if (failed_) {
      error = error_;
      return false;
    }
    if (!engine_ok) return false;
    counts.visible += mine_.visible, counts.nodata += mine_.nodata;
    const std::int64_t r0 = static_cast<std::int64_t>(lo_) * band_;
    const std::int64_t r1 = std::min<std::int64_t>(rows_, static_cast<std::int64_t>(hi_) * band_);
    if (r1 <= r0) return true;
    const int parts = row_parts(threads, r1 - r0);
    std::vector<Counts> of(static_cast<std::size_t>(parts));
    on_row_parts(parts, r1 - r0, [&](int p, std::int64_t a, std::int64_t b) {
      of[static_cast<std::size_t>(p)] = map_rows(r0 + a, r0 + b);
    });
    for (const Counts &c : of) counts.visible += c.visible, counts.nodata += c.nodata;
    for (std::int64_t r = r0; r < r1; r += band_) {
      const int n = static_cast<int>(std::min<std::int64_t>(band_, r1 - r));
      if (!out_.write(cells_ + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_), static_cast<int>(r), n,
                      error))
        return false;
    }
    return true;
  }

 private:
  // The cells of rows [r0, r1) mapped in place, and what they count. The
  // map is copied and the cells' address held apart: stores through the
  // cells' bytes could otherwise touch them, and they would be reloaded at
  // every cell.
  Counts map_rows(std::int64_t r0, std::int64_t r1) const {
    Counts c;
    const Map m = map_;
    T *const at = cells_;
    const std::int64_t ncols = cols_;
    for (std::int64_t k = r0 * ncols; k < r1 * ncols; ++k)
      at[static_cast<std::size_t>(k)] = m(k, at[static_cast<std::size_t>(k)], c);
    return c;
  }

  std::int64_t band_end(int b) const { return std::min<std::int64_t>(rows_, static_cast<std::int64_t>(b + 1) * band_); }
  bool top_ready() const { return lo_ < hi_ && band_end(lo_) <= top_; }
  bool bottom_ready() const { return lo_ < hi_ && static_cast<std::int64_t>(hi_ - 1) * band_ >= bottom_; }
  // More than `ahead_` whole bands final from the top and not written.
  bool behind() const { return lo_ < hi_ && band_end(std::min(hi_ - 1, lo_ + ahead_)) <= top_; }

  void loop() {
    GdalMessages mine(run_);
    for (;;) {
      int b = 0;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return quit_ || (!failed_ && (top_ready() || bottom_ready())); });
        if (quit_) break;
        b = top_ready() ? lo_ : hi_ - 1;
      }
      const bool ok = write_band(b);
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Taken once written, so that an engine held back waits for the write.
        if (b == lo_) ++lo_;
        else --hi_;
        if (!ok) failed_ = true;
      }
      written_.notify_all();
    }
    if (run_ != nullptr) run_->merge(mine);
  }

  bool write_band(int b) {
    const std::int64_t r0 = static_cast<std::int64_t>(b) * band_, r1 = band_end(b);
    const Counts c = map_rows(r0, r1);
    mine_.visible += c.visible, mine_.nodata += c.nodata;
    const std::size_t ncols = static_cast<std::size_t>(cols_);
    if (!out_.write(cells_ + static_cast<std::size_t>(r0) * ncols, static_cast<int>(r0), static_cast<int>(r1 - r0),
                    error_))
      return false;
    // The band's own pages given back: those it shares with rows not
    // final yet stay. The engine never comes back to final rows.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(cells_ + static_cast<std::size_t>(r0) * ncols);
    const auto to = reinterpret_cast<std::uintptr_t>(cells_ + static_cast<std::size_t>(r1) * ncols);
    const std::uintptr_t a = (from + page - 1) / page * page, z = r1 == rows_ ? (to + page - 1) / page * page : to / page * page;
    if (z > a) (void)madvise(reinterpret_cast<void *>(a), z - a, MADV_DONTNEED);
    return true;
  }

  OutputRaster &out_;
  T *const cells_;
  const int rows_, cols_, band_;
  const Map map_;
  const int ahead_;
  std::mutex lock_;
  std::condition_variable wake_, written_;
  int lo_ = 0, hi_;  // the bands [lo_, hi_) are not written yet
  std::int64_t top_ = 0, bottom_;
  bool quit_ = false;
  std::atomic<bool> failed_{false};
  std::string error_;
  Counts mine_;
  GdalMessages *run_;
  std::thread thread_;  // last: it starts once all else is made
};

std::string no_elevation(std::int64_t row, std::int64_t col) {
  return "the observation cell " + std::to_string(row) + "," + std::to_string(col) +
         " is a nodata cell: it has no elevation to see from";
}

// The ground the line of sight measures on: pixel sizes in metres, and the
// geographic description of a DEM in degrees.
struct Ground {
  double pixel_w = 0, pixel_h = 0;
  harnolt::TerrainView::Geographic geographic;
  double z_factor = 1;  // metres per elevation unit
};

// Distances of the line of sight in metres: a DEM in degrees measured on its
// ellipsoid, a projected one in feet (or any unit) converted; the warnings
// that say what was assumed.
Ground ground_of(const ViewOptions &o, const InputDem &dem, std::int64_t orow) {
  Ground g;
  g.pixel_w = dem.pixel_width();
  g.pixel_h = dem.pixel_height();
  g.z_factor = o.z_factor.value_or(1);
  const std::string elevations =
      o.z_factor ? "elevations in units of " + number(*o.z_factor) + " m"
                 : "elevations taken in metres (--z-factor gives their unit otherwise)";
  if (dem.geographic() && dem.georeferenced()) {
    const double *gt = dem.geotransform();
    auto &geo = g.geographic;
    geo.on = true;
    geo.lon0 = gt[0] + 0.5 * gt[1] + 0.5 * gt[2];
    geo.lat0 = gt[3] + 0.5 * gt[4] + 0.5 * gt[5];
    geo.dlon = gt[1];
    geo.dlat = gt[5];
    geo.semi_major = dem.semi_major();
    geo.flattening = dem.inverse_flattening() > 0 ? 1 / dem.inverse_flattening() : 0;
    // The cells' size on the ground at the observer's latitude, for an
    // engine that measures by pixel sizes.
    // The radii of curvature there, across and along the meridian.
    const double pi = 3.14159265358979323846;
    const double lat = (geo.lat0 + geo.dlat * static_cast<double>(orow)) * pi / 180;
    const double e2 = geo.flattening * (2 - geo.flattening), w = std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    g.pixel_w = std::fabs(geo.semi_major / w * std::cos(lat) * geo.dlon * pi / 180);
    g.pixel_h = std::fabs(geo.semi_major * (1 - e2) / (w * w * w) * geo.dlat * pi / 180);
    if (!(g.pixel_w > 0)) g.pixel_w = g.pixel_h;
    warn(o.input + " is in degrees of longitude and latitude: distances are measured on its ellipsoid, " + elevations);
  } else if (dem.projected() && dem.unit_metres() != 1) {
    g.pixel_w *= dem.unit_metres();
    g.pixel_h *= dem.unit_metres();
    warn(o.input + "'s coordinates are in " + (dem.unit_name().empty() ? "a unit" : dem.unit_name()) + " (" +
         brief(dem.unit_metres(), 10) + " m): pixel sizes converted to metres, " + elevations);
  }
  return g;
}

// One run once the DEM is open and the observer found: the grids made, the
// result created, the DEM read, the method run and the result written.
struct Run {
  const ViewOptions &o;
  InputDem &dem;
  std::int64_t orow, ocol;
  unsigned threads;
  ProgressLine &progress;
  OutputRaster out;
  Counts counts;
  double elevation = 0, eye = 0;  // the observer's, for the summary
  std::string error;
  Ground ground;  // the line of sight's, once the DEM is read

  bool los() const { return o.method == Method::Los; }
  double z_factor() const { return o.z_factor.value_or(1); }

  // Once the DEM's cells are read, and the CRS found meanwhile: what the CRS
  // tells the run (the line of sight's ground, or the walk's warning) and
  // the result's CRS, before the engine starts.
  void crs_settled() {
    if (los()) {
      ground = ground_of(o, dem, orow);
    } else {
      if (dem.geographic())
        warn(o.input + " is in degrees of longitude and latitude; the walk measures in cells, whatever their size");
      if (dem.floating()) warn(o.input + " has floating-point cells; the walk rounds them to the nearest integer");
    }
    out.set_crs();
  }

  int rows() const { return dem.rows(); }
  int cols() const { return dem.cols(); }
  std::int64_t cells() const { return static_cast<std::int64_t>(rows()) * cols(); }
  unsigned char nodata_out() const { return static_cast<unsigned char>(o.nodata ? *o.nodata : o.invisible); }

  // The engine's options for this run, progress to the progress line.
  harnolt::Options engine_options(harnolt::Method m) const {
    harnolt::Options opt;
    opt.method = m;
    opt.threads = threads;
    opt.progress = [this](double share) {
      progress.to(share);
      return true;
    };
    return opt;
  }

  // The engine run by `engine` (given its options) on the result's cells,
  // the bands it makes final written as it goes; then the DEM let go by
  // `let_go` and the rest of the result written.
  template <class T, class Map, class Engine, class LetGo>
  bool follow(T *cells, const Map &map, harnolt::Options opt, const Engine &engine, const LetGo &let_go,
              int ahead = 0) {
    BandWriter<T, Map> writer(out, cells, rows(), cols(), map, ahead);
    opt.final_rows = writer.hook();
    opt.progress = [this, &writer](double share) {
      progress.to(share);
      return !writer.failed();
    };
    progress.to(0);
    const bool ok = computed(engine(opt));
    if (ok) progress.done();
    writer.stop();  // before the elevations go: a band's map may read them
    let_go();
    return writer.finish(ok, threads, counts, error);
  }

  bool computed(harnolt::Status s) {
    if (s == harnolt::Status::ok) return true;
    if (s == harnolt::Status::out_of_memory) return fail(no_memory(dem));
    return fail(std::string("the viewshed cannot be computed: ") + harnolt::status_text(s));
  }

  // A 16-bit DEM read as it is stored and handed to the engine so, with its
  // nodata value: no second grid of elevations.
  template <class T>
  bool read16(Grid<T> &elev, harnolt::TerrainView &view) {
    elev = grid_of<T>(cells());
    if (!elev) return fail(no_memory(dem));
    if (!dem.read(elev.get(), error, threads)) return false;
    give_back_free_memory();
    crs_settled();
    const Nodata16<T> nodata(dem.nodata());
    const T at = elev[static_cast<std::size_t>(orow * cols() + ocol)];
    if (nodata(at)) return fail(no_elevation(orow, ocol));
    elevation = at;
    view.cells = elev.get();
    view.type = std::is_same_v<T, std::uint16_t> ? harnolt::CellType::uint16 : harnolt::CellType::int16;
    view.rows = rows();
    view.cols = cols();
    view.has_nodata = nodata.any;
    view.nodata = nodata.value;
    return true;
  }

  template <class T>
  bool walk16(const OutputPlan &plan) {
    Grid<T> elev(nullptr, Unmap<T>{});
    auto seen = grid_of<unsigned char>(cells());
    if (!seen) return fail(no_memory(dem));
    if (!out.create(plan, error)) return false;
    harnolt::TerrainView view;
    if (!read16(elev, view)) return false;
    eye = elevation;
    const Nodata16<T> nodata(dem.nodata());
    const T *z = elev.get();
    const auto shown = static_cast<unsigned char>(o.visible), hidden = static_cast<unsigned char>(o.invisible),
               none = nodata_out();
    const auto map = [nodata, z, shown, hidden, none](std::int64_t k, unsigned char v, Counts &c) -> unsigned char {
      if (nodata(z[k])) {
        ++c.nodata;
        return none;
      }
      c.visible += v;
      return v ? shown : hidden;
    };
    const auto engine = [&](const harnolt::Options &opt) {
      const harnolt::Terrain terrain(view);
      return harnolt::viewshed(terrain, harnolt::Observer{orow, ocol}, opt, {seen.get()});
    };
    // The elevations stay: the map reads their nodata cells.
    return follow(seen.get(), map, engine_options(harnolt::Method::walk), engine, [] {});
  }

  bool walk(const OutputPlan &plan) {
    if (const int kind = dem.cells16()) return kind > 0 ? walk16<std::uint16_t>(plan) : walk16<std::int16_t>(plan);
    auto elev = grid_of<std::int32_t>(cells());
    auto seen = grid_of<unsigned char>(cells());
    if (!elev || !seen) return fail(no_memory(dem));
    if (!out.create(plan, error)) return false;
    NodataMask nodata;
    if (!dem.read(elev.get(), nodata, error)) return false;
    give_back_free_memory();
    crs_settled();
    if (nodata[orow * cols() + ocol]) return fail(no_elevation(orow, ocol));
    elevation = eye = elev[static_cast<std::size_t>(orow * cols() + ocol)];
    // Nodata cells hold the lowest integer, which never stops a sight line.
    harnolt::TerrainView view;
    view.cells = elev.get();
    view.type = harnolt::CellType::int32;
    view.rows = rows();
    view.cols = cols();
    const auto shown = static_cast<unsigned char>(o.visible), hidden = static_cast<unsigned char>(o.invisible),
               none = nodata_out();
    const auto map = [&nodata, shown, hidden, none](std::int64_t k, unsigned char v, Counts &c) -> unsigned char {
      if (nodata[k]) {
        ++c.nodata;
        return none;
      }
      c.visible += v;
      return v ? shown : hidden;
    };
    const auto engine = [&](const harnolt::Options &opt) {
      const harnolt::Terrain terrain(view);
      return harnolt::viewshed(terrain, harnolt::Observer{orow, ocol}, opt, {seen.get()});
    };
    // The elevations are not needed for writing: the mask has the nodata cells.
    return follow(seen.get(), map, engine_options(harnolt::Method::walk), engine, [&elev] { elev.reset(); });
  }

  // The DEM read as floats, in metres, into a terrain view of the ground.
  bool read_terrain(const Grid<float> &elev, harnolt::TerrainView &view) {
    if (!dem.read(elev.get(), error, threads)) return false;
    give_back_free_memory();
    crs_settled();
    const Ground &g = ground;
    const std::size_t at = static_cast<std::size_t>(orow * cols() + ocol);
    if (std::isnan(elev[at])) return fail(no_elevation(orow, ocol));
    if (g.z_factor != 1)
      for (std::int64_t k = 0; k < cells(); ++k) elev[static_cast<std::size_t>(k)] *= static_cast<float>(g.z_factor);
    elevation = elev[at];
    eye = elevation + o.observer_height;
    view.cells = elev.get();
    view.type = harnolt::CellType::float32;
    view.rows = rows();
    view.cols = cols();
    view.pixel_width = g.pixel_w;
    view.pixel_height = g.pixel_h;
    view.geographic = g.geographic;
    return true;
  }

  harnolt::Options los_options() const {
    harnolt::Options opt = engine_options(harnolt::Method::line_of_sight);
    set_view_limits(o, opt);
    opt.max_distance = o.max_distance ? *o.max_distance : 0;
    switch (o.mode) {
      case Mode::Visibility: opt.mode = harnolt::Mode::visibility; break;
      case Mode::Ground: opt.mode = harnolt::Mode::ground; break;
      case Mode::Dem: opt.mode = harnolt::Mode::dem; break;
      case Mode::Angle: opt.mode = harnolt::Mode::angle; break;
    }
    return opt;
  }

  // The line of sight on a 16-bit DEM in metres, as it is stored; the
  // engine reads the nodata value.
  template <class T>
  bool line_of_sight16(const OutputPlan &plan) {
    Grid<T> elev(nullptr, Unmap<T>{});
    auto verdicts = grid_of<unsigned char>(cells());
    if (!verdicts) return fail(no_memory(dem));
    if (!out.create(plan, error)) return false;
    harnolt::TerrainView view;
    if (!read16(elev, view)) return false;
    eye = elevation + o.observer_height;
    view.pixel_width = ground.pixel_w;
    view.pixel_height = ground.pixel_h;
    view.geographic = ground.geographic;
    return see(view, verdicts.get(), [&elev] { elev.reset(); });
  }

  // The line of sight over the view, its verdicts into verdicts and written
  // as the result; the elevations let go by let_go once it is done.
  template <class LetGo>
  bool see(const harnolt::TerrainView &view, unsigned char *verdicts, const LetGo &let_go) {
    const auto shown = static_cast<unsigned char>(o.visible), hidden = static_cast<unsigned char>(o.invisible),
               none = nodata_out(), beyond = static_cast<unsigned char>(o.out_of_range.value_or(0));
    const auto map = [shown, hidden, none, beyond](std::int64_t, unsigned char v, Counts &c) -> unsigned char {
      switch (v) {
        case harnolt::visible:
          ++c.visible;
          return shown;
        case harnolt::out_of_range:
          return beyond;
        case harnolt::no_elevation:
          ++c.nodata;
          return none;
        default:
          return hidden;
      }
    };
    const auto engine = [&](const harnolt::Options &opt) {
      const harnolt::Terrain terrain(view);
      const harnolt::Observer eye_at{orow, ocol, o.observer_height, o.target_height};
      return harnolt::viewshed(terrain, eye_at, opt, {verdicts});
    };
    // The line of sight makes rows final from the top, one after another, as
    // fast as the writer on a loaded machine or faster: a few bands of lead.
    return follow(verdicts, map, los_options(), engine, let_go, 4);
  }

  bool line_of_sight(const OutputPlan &plan) {
    if (z_factor() == 1)
      if (const int kind = dem.cells16())
        return kind > 0 ? line_of_sight16<std::uint16_t>(plan) : line_of_sight16<std::int16_t>(plan);
    auto elev = grid_of<float>(cells());
    auto verdicts = grid_of<unsigned char>(cells());
    if (!elev || !verdicts) return fail(no_memory(dem));
    if (!out.create(plan, error)) return false;
    harnolt::TerrainView view;
    return read_terrain(elev, view) && see(view, verdicts.get(), [&elev] { elev.reset(); });
  }

  // --mode ground, dem or angle: Float32 values, the nodata value where a
  // cell has none; heights back in the DEM's unit. Written by bands as the
  // engine makes rows final, as the verdicts are.
  bool values(const OutputPlan &plan) {
    auto elev = grid_of<float>(cells());
    auto result = grid_of<float>(cells());
    if (!elev || !result) return fail(no_memory(dem));
    if (!out.create(plan, error)) return false;
    harnolt::TerrainView view;
    if (!read_terrain(elev, view)) return false;
    const float nodata = static_cast<float>(*plan.nodata);
    const float *z = elev.get();
    const bool angle = o.mode == Mode::Angle, above_ground = o.mode == Mode::Ground;
    const double target = o.target_height, z_factor = ground.z_factor;
    const auto map = [nodata, z, angle, above_ground, target, z_factor](std::int64_t k, float v, Counts &c) -> float {
      if (std::isnan(z[k])) ++c.nodata;
      if (std::isnan(v)) return nodata;
      // Seen by a target at its height: the verdict the visibility mode gives.
      if (angle || (above_ground ? v : v - z[k]) <= target) ++c.visible;
      return !angle && z_factor != 1 ? static_cast<float>(v / z_factor) : v;
    };
    const auto engine = [&](const harnolt::Options &opt) {
      const harnolt::Terrain terrain(view);
      const harnolt::Observer eye_at{orow, ocol, o.observer_height, o.target_height};
      harnolt::FloatResultView into;
      into.cells = result.get();
      return harnolt::viewshed(terrain, eye_at, opt, into);
    };
    // The elevations stay: the map reads them. Rows come from the top, as
    // for the verdicts: a few bands of lead.
    return follow(result.get(), map, los_options(), engine, [] {}, 4);
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};


}  // namespace

int run_view(const ViewOptions &given) {
  const auto start = std::chrono::steady_clock::now();
  restore_terminal_and_remove_temporaries_on_signal();
  start_gdal(false);
  GdalMessages gdal(given.verbose);

  // OUTPUT first: nothing is computed for a result that cannot be written.
  std::string error;
  ViewOptions o = given;
  if (o.format.empty()) {
    if (!format_from_name(o.output, o.format, error)) return wrong(error);
  } else {
    o.format = format_name(o.format);
  }
  const bool los = o.method == Method::Los;
  const bool values = los && o.mode != Mode::Visibility;
  if (values && !o.nodata) o.nodata = kDefaultFloatNodata;
  if (values && o.out_of_range)
    warn("--out-of-range-value gives a byte of --mode visibility; cells out of range get the nodata value " +
         number(*o.nodata));
  if (!check_output_format(o.format, o.output, error, values)) return wrong(error);
  if (const int status = check_result_name(o, o.output, o.format, kUsage)) return status;
  check_creation_options(o.format, o.creation_options);

  InputDem dem;
  std::int64_t orow = 0, ocol = 0;
  try {
    if (!dem.open(o.input, o.band, error)) return failed_run(error, gdal);
    if (!observer_cell(o, dem, orow, ocol, error)) return failed_run(error, gdal);
  } catch (const std::bad_alloc &) {
    return failed_run("not enough memory to open " + o.input, gdal);
  }
  if (los && !(dem.pixel_width() > 0 && dem.pixel_height() > 0))
    return failed("the line of sight needs the pixel size of " + o.input + ", which has none");

  gdal.on_fatal(no_memory(dem));

  OutputPlan plan = result_plan(o, dem);
  plan.nodata = o.nodata;
  plan.crs_later = true;
  plan.cells = values ? OutputPlan::Cells::float32 : OutputPlan::Cells::byte;
  // The raw descriptor's whole pixel size; one beyond an int is recorded as
  // the largest, one that is no number as none.
  const double pixel_w = dem.pixel_width();
  plan.pixel_size = pixel_w >= INT_MAX ? INT_MAX : pixel_w > 0 ? static_cast<int>(std::llround(pixel_w)) : 0;
  plan.trailer = trailer(orow, ocol, o.invisible);

  ProgressLine progress(!o.quiet);
  std::uint64_t visible = 0, nodata_cells = 0;
  double elevation = 0, eye = 0;
  try {
    // Every grid, buffer and thread of the run: a failure to get one ends the
    // run with one message, and the result's temporaries go with `run`.
    Run run{o, dem, orow, ocol, o.threads > 0 ? o.threads : harnolt::hardware_threads(), progress, {}, {}, 0, 0, {}, {}};
    const bool done = values ? run.values(plan) : los ? run.line_of_sight(plan) : run.walk(plan);
    if (!done || !run.out.finish(o.overwrite, run.error)) return failed_run(run.error, gdal);
    visible = run.counts.visible;
    nodata_cells = run.counts.nodata;
    elevation = run.elevation;
    eye = run.eye;
  } catch (const std::bad_alloc &) {
    return failed_run(no_memory(dem), gdal);
  } catch (const std::system_error &e) {
    return failed_system(e, gdal);
  }

  if (!o.quiet) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto cells = static_cast<unsigned long long>(dem.rows()) * static_cast<unsigned long long>(dem.cols()) -
                       nodata_cells;
    std::fprintf(stderr, "%llu visible cells of %llu (%.2f %%) from cell %lld,%lld (elevation %s, eye %s), %.2f s\n",
                 static_cast<unsigned long long>(visible), cells,
                 cells > 0 ? 100.0 * static_cast<double>(visible) / static_cast<double>(cells) : 0.0,
                 static_cast<long long>(orow), static_cast<long long>(ocol), brief(elevation).c_str(),
                 brief(eye).c_str(), secs);
  }
  return 0;
}

}  // namespace cli
