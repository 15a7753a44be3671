/*
 * Counts, for each cell of an elevation raster, how many observers see it, and writes the counts
 * or the share of covering observers as a raster, with an optional CSV line for each observer. The
 * parser fills one options struct, which the run then follows: check the output names, open the
 * terrain, gather the observers, drop those without an elevation, compute in one engine call,
 * convert, write. The counts buffer is shared by the engine and the conversion, which overwrites
 * it in place. Raster and report are each completed before either is put under its final name,
 * raster first.
 */
#include "cli/cumulative.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cli/grid_work.h"
#include "cli/observers.h"
#include "cli/raster_io.h"
#include "cli/run_report.h"
#include "engine/viewshed.h"
#include "files/safe_file.h"

namespace cli {

// Printed with a message about a wrong command line; the full text comes from cumulative_help.
const char *const kCumulativeUsage =
    "usage: harnolt cumulative [OPTIONS] INPUT OUTPUT   (harnolt cumulative --help for the options)\n";

std::string cumulative_help() {
  return R"(usage: harnolt cumulative [OPTIONS] INPUT OUTPUT
       harnolt cumulative --help

Many observers on the terrain INPUT: OUTPUT holds, per cell, the number of
observers that see it (UInt16, or UInt32 from 65535 observers on), or with
--share the share of the observers whose range covers it that see it
(Float32, 0 to 1; nodata where none covers it); INPUT's nodata cells are
OUTPUT's nodata. OUTPUT has INPUT's size, geotransform and coordinate
reference system.

Observers (exactly one of the three):
  --observers FILE          the points of any vector file GDAL reads
                            (GeoPackage, Shapefile, GeoJSON, a CSV with X and
                            Y or lon and lat columns), transformed into
                            INPUT's coordinate reference system when theirs
                            differs; each on the cell that holds it
  --observer-spacing N, -os N
                            one every N cells in both directions from the top
                            left cell, as gdal_viewshed -om ACCUM places them
  --every N                 the middle cell of every N x N block (a visibility
                            index; --every 1: every cell)
  Observers outside INPUT or on a nodata cell are skipped and reported; with
  --strict the run is refused instead.
  --height-field NAME       FILE's field of each observer's height (default:
                            --observer-height)
  --radius-field NAME       FILE's field of each observer's range in metres
                            (default: --max-distance; 0: none)
  --report FILE.csv         a line an observer: its id (FILE's id field or
                            its feature id, or its number), position, cell,
                            height, range, the cells it sees and whether it
                            ran (ran, outside, nodata)

Result:
  --share                   the share of the covering observers (Float32)
  --nodata-value V, -a_nodata V
                            OUTPUT's nodata value (counts: a whole number
                            above the number of observers, default the type's
                            largest; --share: any number, default -9999)

Method, its model and limits, input and output: as for harnolt view
(harnolt view --help): --method los|walk, --observer-height, --target-height,
--curvature-coefficient, --z-factor, --max-distance, --min-distance,
--start-angle, --end-angle, --low-pitch, --high-pitch, -b, --of (any format
but raw), --co, --overwrite (OUTPUT and the report), --threads, -q, --verbose.
The walk has no range: --radius-field and --max-distance go with the line of
sight only.

Exit status: 0 done; 1 the run failed (a message says why; nothing is left
under OUTPUT's or the report's name, an interrupt included); 2 the command
line is wrong.
)";
}


// Returns true when the options can be used or when help is asked for, so the caller must look at
// help before using o. On false, reason holds the message. Checks that depend on several options
// wait until all arguments are read, since options may come in any order.
bool parse_cumulative(int argc, const char *const *argv, int first, CumulativeOptions &o, bool &help,
                      std::string &reason) {
  ArgumentReader r;
  add_common_options(r, o);
  // Makes a handler that stores a non-empty value in field. Handlers return an empty string for
  // success and the message otherwise. The field is held by reference, so it must outlive the
  // reader r.
  const auto text = [](std::string &field) {
    return [&field](const std::string &name, const std::string &v) -> std::string {
      if (v.empty()) return name + " needs a value";
      field = v;
      return "";
    };
  };
  r.value({"--observers"}, text(o.observers));
  r.value({"--height-field"}, [&o](const std::string &name, const std::string &v) -> std::string {
    // The name is noted as the user typed it, before check_common sees o, because a height from a
    // field goes with the line of sight only.
    o.los_only.push_back(name);
    if (v.empty()) return name + " needs a field name";
    o.height_field = v;
    return "";
  });
  r.value({"--radius-field"}, [&o](const std::string &name, const std::string &v) -> std::string {
    o.los_only.push_back(name);
    if (v.empty()) return name + " needs a field name";
    o.radius_field = v;
    return "";
  });
  r.value({"--report"}, text(o.report));
  // The upper bound INT32_MAX is what makes the later cast to int lossless; zero is refused
  // because it could not serve as a step between observers.
  const auto cells = [](std::optional<int> &field) {
    return [&field](const std::string &name, const std::string &v) -> std::string {
      long long n = 0;
      if (!parse_int(v, 1, INT32_MAX, n)) return name + " needs a whole number of cells from 1, not '" + v + "'";
      field = static_cast<int>(n);
      return "";
    };
  };
  r.value({"--observer-spacing", "-os"}, cells(o.spacing));
  r.value({"--every"}, cells(o.every));
  r.flag({"--strict"}, [&o] { o.strict = true; });
  r.flag({"--share"}, [&o] { o.share = true; });
  // Kept as text until every option is read: whether a value is valid depends on --share, which
  // may follow it. For example, -9999 is accepted with --share and refused without it.
  std::string nodata_text, nodata_name;
  r.value({"--nodata-value", "-a_nodata"}, [&](const std::string &name, const std::string &v) -> std::string {
    nodata_text = v;
    nodata_name = name;
    return "";
  });
  std::vector<std::string> operands;
  // A failed read returns false with its reason; a request for help returns true at once, so
  // missing operands or observers are not complained about.
  if (!r.read(argc, argv, first, operands, help, reason) || help) return help;
  if (reason = check_common(o, operands); !reason.empty()) return false;
  // Each term is 0 or 1, so the sum tells none (0), exactly one (1) and a conflict (2 or 3) apart.
  // run_cumulative relies on exactly one being set.
  const int sources = !o.observers.empty() + o.spacing.has_value() + o.every.has_value();
  if (sources != 1) {
    reason = sources == 0 ? "the observers are missing: give --observers FILE, --observer-spacing N or --every N"
                          : "give the observers by one of --observers, --observer-spacing and --every";
    return false;
  }
  if (o.observers.empty()) {
    // These options act on points read from a file; the first one present, in this order, is named
    // in the message.
    for (const char *only : {"--height-field", "--radius-field", "--strict"})
      if ((std::string(only) == "--height-field" && !o.height_field.empty()) ||
          (std::string(only) == "--radius-field" && !o.radius_field.empty()) ||
          (std::string(only) == "--strict" && o.strict)) {
        reason = std::string(only) + " goes with --observers FILE";
        return false;
      }
  }
  if (!o.report.empty() && o.report == o.output) {
    reason = "the report and OUTPUT are the same file";
    return false;
  }
  if (!nodata_name.empty()) {
    double v = 0;
    // Counts need a whole number that 32 unsigned bits can hold. That it also lies above the
    // number of observers is checked in run_cumulative, where that number is known.
    if (!parse_double(nodata_text, v) || (!o.share && (v != std::floor(v) || v < 1 || v > 4294967295.0))) {
      reason = nodata_name + (o.share ? " needs a number" : " needs a whole number from 1 to 4294967295") + ", not '" +
               nodata_text + "'";
      return false;
    }
    o.nodata = v;
  }
  return true;
}

namespace {

// Overload that adds this command's usage line, so callers below pass the reason alone.
int wrong(const std::string &why) { return cli::wrong(why, kCumulativeUsage); }

std::string no_memory(const InputDem &dem) {
  return "not enough memory for a grid of " + std::to_string(dem.rows()) + " rows and " + std::to_string(dem.cols()) +
         " columns";
}

// "N outside INPUT (ids a, b, c, ...)" for the skipped ones of one kind.
std::string skipped_text(const std::vector<std::string> &ids, const char *what) {
  // The total is always given, but at most five ids are listed: seven skipped ids a to g give "7
  // outside INPUT (a, b, c, d, e, ...)".
  std::string t = std::to_string(ids.size()) + " " + what;
  if (ids.empty()) return t;
  t += " (";
  for (std::size_t k = 0; k < ids.size() && k < 5; ++k) t += (k > 0 ? ", " : "") + ids[k];
  return t + (ids.size() > 5 ? ", ...)" : ")");
}

// Fifteen significant digits let decimal input come back as typed: 0.1 prints as 0.1, not
// 0.10000000000000001. The longest result, with sign, point and exponent, fits well within the
// buffer.
std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A CSV field, quoted when it holds a separator, a quote or a line end.
std::string csv_field(const std::string &s) {
  // Quotes inside a quoted field are doubled, so a"b becomes "a""b"; a field without special
  // characters is returned unchanged.
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

}  // namespace

// Returns the exit status: 0 when done, 1 when the run failed, 2 for a wrong command line. Every
// check that needs only names and formats comes before the terrain is opened.
int run_cumulative(int argc, const char *const *argv) {
  CumulativeOptions o;
  bool help = false;
  std::string reason;
  if (!parse_cumulative(argc, argv, 2, o, help, reason)) return wrong(reason);
  if (help) {
    const std::string t = cumulative_help();
    // stdout is buffered, so a write error may show only at the flush; both results are tested.
    if (std::fputs(t.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "harnolt: cannot write the help: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  // Set up before the output or the report's temporary file is created, so that an interrupt at
  // any later point finds the handler in place.
  restore_terminal_and_remove_temporaries_on_signal();
  start_gdal();
  GdalMessages gdal(o.verbose);

  // OUTPUT and the report first: nothing is computed for a result that
  // cannot be written.
  std::string error;
  if (o.format.empty()) {
    if (!format_from_name(o.output, o.format, error)) return wrong(error);
  } else {
    o.format = format_name(o.format);
  }
  // Tested after both branches, since the raw form can come from OUTPUT's name as well as from
  // --of.
  if (o.format == "raw") return wrong("the raw form holds a byte a cell; counts and shares need a GDAL format (--of GTiff, say)");
  if (!check_output_format(o.format, o.output, error)) return wrong(error);
  if (const int status = check_result_name(o, o.output, o.format, kCumulativeUsage)) return status;
  if (!o.report.empty())
    if (const int status = check_result_name(o, o.report, "CSV", kCumulativeUsage)) return status;
  check_creation_options(o.format, o.creation_options);

  const bool los = o.method == Method::Los;
  InputDem dem;
  std::vector<ObserverPoint> points;
  // Has its own handler for lack of memory: the message used further down quotes the grid's size,
  // which is not known until dem is open.
  try {
    if (!dem.open(o.input, o.band, error)) return failed_run(error, gdal);
    if (!o.observers.empty()) {
      if (!read_observer_file(o.observers, o.height_field, o.radius_field, dem, points, error))
        return failed_run(error, gdal);
    } else {
      // The parser let exactly one source through, so without a file and without a spacing, every
      // holds a value.
      points = o.spacing ? spaced_observers(dem, *o.spacing) : block_observers(dem, *o.every);
    }
  } catch (const std::bad_alloc &) {
    return failed_run("not enough memory to open " + o.input, gdal);
  }
  const double pixel_w = dem.pixel_width(), pixel_h = dem.pixel_height();
  // Only the line of sight measures in metres; the walk runs on cells and gets a pixel size of 1
  // by 1 below.
  if (los && !(pixel_w > 0 && pixel_h > 0))
    return failed("the line of sight needs the pixel size of " + o.input + ", which has none");
  if (los && dem.geographic())
    warn(o.input + " has geographic coordinates: its pixel size is taken in metres as it stands");
  if (!los && dem.floating()) warn(o.input + " has floating-point cells; the walk rounds them to the nearest integer");
  gdal.on_fatal(no_memory(dem));

  // Held in 64 bits because the product soon passes 32: 50000 by 50000 cells are 2500000000.
  const std::int64_t rows = dem.rows(), cols = dem.cols(), cells = rows * cols;
  ProgressLine progress(!o.quiet);
  try {
    // The elevations, as the method reads them: a 16-bit DEM as it is
    // stored (the engine knows its nodata value, and a window of it is all
    // an observer with a range reads), else floats with NaN for nodata (the
    // line of sight) or integers with the nodata cells noted (the walk).
    const unsigned threads = o.threads > 0 ? o.threads : harnolt::hardware_threads();
    // The sign picks the storage: above 0 for uint16, below 0 for int16, 0 for neither. A z-factor
    // other than 1 forces floats for the line of sight, since scaled heights need not be whole:
    // 101 times 0.3048 is 30.7848.
    const int kind16 = los && o.z_factor && *o.z_factor != 1 ? 0 : dem.cells16();
    // At most one of these four grids is filled; the others stay null. They are declared here
    // because the engine's view and no_elevation refer to them, the latter until the result is
    // converted.
    Grid<std::uint16_t> u16(nullptr, Unmap<std::uint16_t>{});
    Grid<std::int16_t> s16(nullptr, Unmap<std::int16_t>{});
    Grid<float> elev(nullptr, Unmap<float>{});
    Grid<std::int32_t> ints(nullptr, Unmap<std::int32_t>{});
    const Nodata16<std::uint16_t> u16_nodata(dem.nodata());
    const Nodata16<std::int16_t> s16_nodata(dem.nodata());
    // Filled by the int32 read alone; the other forms carry nodata in the cell values themselves.
    NodataMask mask;
    mask.size_for(cells);
    bool read = false;
    if (kind16 > 0) {
      if ((u16 = grid_of<std::uint16_t>(cells))) read = dem.read(u16.get(), error, threads);
    } else if (kind16 < 0) {
      if ((s16 = grid_of<std::int16_t>(cells))) read = dem.read(s16.get(), error, threads);
    } else if (los) {
      if ((elev = grid_of<float>(cells))) read = dem.read(elev.get(), error, threads);
      // NaN times any factor is still NaN, so nodata cells stay recognisable after scaling.
      if (read && o.z_factor && *o.z_factor != 1)
        for (std::int64_t k = 0; k < cells; ++k) elev[k] = static_cast<float>(elev[k] * *o.z_factor);
    } else {
      if ((ints = grid_of<std::int32_t>(cells))) read = dem.read(ints.get(), mask, error);
    }
    // All four null means the allocation failed, and error holds no text for that; a grid without
    // a successful read means the read failed, and error says why.
    if (!u16 && !s16 && !elev && !ints) return failed_run(no_memory(dem), gdal);
    if (!read) return failed_run(error, gdal);
    // One nodata test for every storage form. It screens the observers here and marks the result's
    // cells after the run, so the elevations must stay unchanged and allocated until then.
    const auto no_elevation = [&](std::int64_t k) {
      return kind16 > 0 ? u16_nodata(u16[k]) : kind16 < 0 ? s16_nodata(s16[k]) : los ? std::isnan(elev[k]) : mask[k];
    };

    // The observers that run; the others reported, or the run refused.
    std::vector<harnolt::Observer> eyes;
    // eyes, ranges and of_point grow together and share one index. With four points of which the
    // second is skipped, of_point is 0, 2, 3.
    std::vector<double> ranges;
    std::vector<std::size_t> of_point;  // the point of each observer that runs
    std::vector<std::string> outside, on_nodata;
    for (std::size_t k = 0; k < points.size(); ++k) {
      const ObserverPoint &p = points[k];
      // Must come before the elevation test: a point outside has no cell, and its row and column
      // must not be used as an index.
      if (!p.inside) {
        outside.push_back(p.id);
        continue;
      }
      if (no_elevation(p.row * cols + p.col)) {
        on_nodata.push_back(p.id);
        continue;
      }
      eyes.push_back({p.row, p.col, p.height.value_or(o.observer_height), o.target_height});
      // The observer's own range comes first, then --max-distance, then 0, which means no limit.
      ranges.push_back(p.radius.value_or(o.max_distance.value_or(0)));
      of_point.push_back(k);
    }
    const std::size_t skipped = outside.size() + on_nodata.size();
    if (skipped > 0) {
      // Both kinds share one message, outside first, joined by a comma only when both occur. With
      // --strict the same text becomes the error, and no output has been created yet.
      const std::string what = std::to_string(skipped) + " of " + std::to_string(points.size()) + " observers " +
                               (o.strict ? "lie outside " + o.input + " or on nodata cells: " : "skipped: ") +
                               (outside.empty() ? "" : skipped_text(outside, ("outside " + o.input).c_str())) +
                               (outside.empty() || on_nodata.empty() ? "" : ", ") +
                               (on_nodata.empty() ? "" : skipped_text(on_nodata, "on nodata cells"));
      if (o.strict) return failed_run(what + " (--strict)", gdal);
      warn(what);
    }
    if (eyes.empty()) return failed_run("no observer lies on a cell of " + o.input + " with an elevation", gdal);

    // The result's type and nodata value: counts up to the number of
    // observers, with room for the nodata value above them.
    OutputPlan plan = result_plan(o, dem);
    // Kept as a double to compare directly with the nodata value; whole numbers of this size are
    // exact in it.
    const double n_eyes = static_cast<double>(eyes.size());
    double nodata = 0;
    if (o.share) {
      plan.cells = OutputPlan::Cells::float32;
      nodata = o.nodata.value_or(kDefaultFloatNodata);
    } else {
      // A cell can be seen by all observers, so the nodata value must exceed their number: with
      // 300 observers, 300 is refused and 301 accepted.
      if (o.nodata && *o.nodata <= n_eyes)
        return failed("--nodata-value " + number_text(*o.nodata) + " could be a count of the " +
                      std::to_string(eyes.size()) + " observers: give one above it");
      // With 65534 observers the default is 65535 and the type UInt16; one more observer moves
      // both to the 32-bit choice.
      nodata = o.nodata.value_or(n_eyes < 65535 ? 65535.0 : 4294967295.0);
      if (n_eyes > 4294967294.0) return failed("more observers than a 32-bit count holds");
      // The type follows the nodata value, not the count: ten observers with a nodata value of
      // 70000 give UInt32. As nodata lies above every possible count, the counts fit the chosen
      // type too.
      plan.cells = nodata <= 65535 ? OutputPlan::Cells::uint16 : OutputPlan::Cells::uint32;
    }
    plan.nodata = nodata;
    OutputRaster out;
    // Created before the long computation, so a result that cannot be created fails early.
    if (!out.create(plan, error)) return failed_run(error, gdal);

    // Every observer in one call on the terrain prepared once.
    harnolt::TerrainView view;
    view.rows = rows;
    view.cols = cols;
    view.pixel_width = pixel_w;
    view.pixel_height = pixel_h;
    if (kind16 != 0) {
      view.cells = kind16 > 0 ? static_cast<const void *>(u16.get()) : static_cast<const void *>(s16.get());
      view.type = kind16 > 0 ? harnolt::CellType::uint16 : harnolt::CellType::int16;
      // Set for the 16-bit forms only. Floats mark nodata by NaN, and the walk's integers keep it
      // in mask, outside the view.
      view.has_nodata = kind16 > 0 ? u16_nodata.any : s16_nodata.any;
      view.nodata = kind16 > 0 ? u16_nodata.value : s16_nodata.value;
    } else if (los) {
      view.cells = elev.get();
      view.type = harnolt::CellType::float32;
    } else {
      view.cells = ints.get();
      view.type = harnolt::CellType::int32;
    }
    // Overrides the sizes set above, which may be missing or unequal, as the walk is not refused
    // for that.
    if (!los) view.pixel_width = view.pixel_height = 1;
    // The counts start at zero from pages had as the observers first add to
    // them, on their threads, rather than all zeroed here first.
    auto counts = grid_of<std::uint32_t>(cells);
    // Needed as the divisor for --share only; otherwise it stays null and its 4 bytes a cell are
    // saved.
    auto covering = o.share ? grid_of<std::uint32_t>(cells) : Grid<std::uint32_t>(nullptr, Unmap<std::uint32_t>{});
    if (!counts || (o.share && !covering)) return failed_run(no_memory(dem), gdal);
    // One entry for each observer that runs, in the order of eyes; the report takes its visible
    // cells from here.
    std::vector<harnolt::ObserverRun> runs(eyes.size());
    harnolt::Options opt;
    opt.method = los ? harnolt::Method::line_of_sight : harnolt::Method::walk;
    opt.threads = threads;
    set_view_limits(o, opt);
    opt.progress = [&progress](double share) {
      progress.to(share);
      return true;
    };
    progress.to(0);
    harnolt::Status s;
    {
      // The block ends the terrain's life right after the call, before the conversion and writing;
      // s is declared outside to keep the status.
      const harnolt::Terrain terrain(view);
      // The walk has no range, so it gets a null pointer instead of the array of ranges.
      s = harnolt::cumulative(terrain, eyes.data(), eyes.size(), los ? ranges.data() : nullptr, opt,
                              {counts.get(), 0}, {o.share ? covering.get() : nullptr, 0}, runs.data());
    }
    if (s == harnolt::Status::out_of_memory) return failed_run(no_memory(dem), gdal);
    if (s != harnolt::Status::ok)
      return failed_run(std::string("the viewsheds cannot be computed: ") + harnolt::status_text(s), gdal);
    progress.done();
    // The result's cells made in place of the counts, in one pass on the
    // run's threads: each cell's value in its type (2 or 4 bytes) at the
    // start of its row's 4-byte counts, which nothing reads again; rows
    // are then written a block at a time.
    const std::size_t ncols = static_cast<std::size_t>(cols);
    const int parts = row_parts(threads, rows);
    // One slot for each part, written by that part alone, so the threads need no lock; the slots
    // are added up once all parts are done.
    std::vector<std::uint64_t> seen(static_cast<std::size_t>(parts));
    unsigned char *const bytes = reinterpret_cast<unsigned char *>(counts.get());
    const std::uint32_t *const cover = covering.get();
    const auto cells_type = plan.cells;
    on_row_parts(parts, rows, [&](int p, std::int64_t r0, std::int64_t r1) {
      std::uint64_t here = 0;
      for (std::int64_t r = r0; r < r1; ++r) {
        // Rows stay 4 bytes a cell apart even when the values shrink to 2, so no part writes into
        // another part's rows.
        unsigned char *row = bytes + static_cast<std::size_t>(r) * ncols * 4;
        const std::size_t first = static_cast<std::size_t>(r) * ncols;
        // Through bytes: a cell's new value may lie over counts of its row
        // read already, never over one still to read.
        for (std::size_t c = 0; c < ncols; ++c) {
          // The count is copied out before anything is written. With UInt16, column 3 is read from
          // byte 12 of the row and stored at byte 6, over columns already read.
          std::uint32_t n;
          std::memcpy(&n, row + 4 * c, 4);
          // The walk takes nodata cells as the lowest ground and may mark
          // them; every method's nodata cells are nodata here.
          const bool none = no_elevation(static_cast<std::int64_t>(first + c));
          // Nodata cells are left out of the tally even when the engine counted them as seen.
          here += !none && n > 0;
          if (cells_type == OutputPlan::Cells::uint16) {
            const auto v = static_cast<std::uint16_t>(none ? static_cast<std::uint32_t>(nodata) : n);
            std::memcpy(row + 2 * c, &v, 2);
          } else if (cells_type == OutputPlan::Cells::uint32) {
            const std::uint32_t v = none ? static_cast<std::uint32_t>(nodata) : n;
            std::memcpy(row + 4 * c, &v, 4);
          } else {
            // The divisor lies in its own array, which the conversion does not overwrite. Seen by
            // 3 of 4 covering observers gives 0.75, by 0 of 4 gives 0; only a cell covered by none
            // becomes nodata, which also avoids dividing by zero.
            const std::uint32_t m = cover[first + c];
            const float v = none || m == 0 ? static_cast<float>(nodata)
                                           : static_cast<float>(static_cast<double>(n) / m);
            std::memcpy(row + 4 * c, &v, 4);
          }
        }
      }
      seen[static_cast<std::size_t>(p)] = here;
    });
    std::uint64_t seen_by_one = 0;
    for (const std::uint64_t k : seen) seen_by_one += k;
    for (std::int64_t r0 = 0; r0 < rows; r0 += out.block_rows()) {
      // The last block may be short: 1000 rows in blocks of 256 end with one of 232.
      const std::int64_t n = std::min<std::int64_t>(out.block_rows(), rows - r0);
      // The stride passed at the end is the original 4 bytes a cell, so for UInt16 the unused
      // second half of each row is stepped over.
      if (!out.write(bytes + static_cast<std::size_t>(r0) * ncols * 4, static_cast<int>(r0), static_cast<int>(n), error,
                     ncols * 4))
        return failed_run(error, gdal);
    }

    // The report beside its final name, complete before either goes in place.
    std::string report_tmp;
    if (!o.report.empty()) {
      std::FILE *f = create_beside(o.report, report_tmp, "w");
      if (f == nullptr) return failed_run("cannot create " + o.report + ": " + std::strerror(errno), gdal);
      bool ok = std::fputs("id,x,y,row,col,height,radius,visible_cells,status\n", f) >= 0;
      // Turns of_point round, from point to run. A null entry marks a skipped point, which gives
      // an empty visible_cells and the status outside or nodata.
      std::vector<const harnolt::ObserverRun *> run_of(points.size(), nullptr);
      for (std::size_t e = 0; e < eyes.size(); ++e) run_of[of_point[e]] = &runs[e];
      for (std::size_t k = 0; ok && k < points.size(); ++k) {
        const ObserverPoint &p = points[k];
        const harnolt::ObserverRun *run = run_of[k];
        std::string line = csv_field(p.id) + "," + number_text(p.x) + "," + number_text(p.y) + ",";
        // A point outside still adds the comma between row and column, keeping nine fields on
        // every line: 7,1,2,,,1.6,0,,outside. Height and radius are left empty for the walk.
        line += p.inside ? std::to_string(p.row) + "," + std::to_string(p.col) : std::string(",");
        line += "," + (los ? number_text(p.height.value_or(o.observer_height)) : std::string()) + ",";
        line += los ? number_text(p.radius.value_or(o.max_distance.value_or(0))) : std::string();
        line += "," + (run != nullptr ? std::to_string(run->visible) : std::string()) + ",";
        line += run != nullptr ? "ran" : !p.inside ? "outside" : "nodata";
        ok = std::fputs((line + "\n").c_str(), f) >= 0;
      }
      // finish_file is called first, so it runs even after a failed line. errno is copied before
      // discard_file, which could change it.
      if (!finish_file(f) || !ok) {
        const int e = errno;
        discard_file(report_tmp);
        return failed_run("cannot write " + o.report + ": " + std::strerror(e), gdal);
      }
    }
    // The raster goes in place first. If that fails, the finished report is thrown away, so no
    // report appears without its raster.
    if (!out.finish(o.overwrite, error)) {
      if (!report_tmp.empty()) discard_file(report_tmp);
      return failed_run(error, gdal);
    }
    // By now OUTPUT is in place, which is why this message says that it is written.
    if (!report_tmp.empty() && !commit_file(report_tmp, o.report)) {
      const int e = errno;
      discard_file(report_tmp);
      return failed_run("cannot put the report in place as " + o.report + ": " + std::strerror(e) + " (" + o.output +
                            " is written)",
                        gdal);
    }
    if (!o.quiet) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The percentage is of all cells, nodata included, and the time covers reading and writing
      // as well as the computation. It goes to stderr, leaving stdout empty.
      std::fprintf(stderr, "%zu observer%s, %zu skipped; %" PRIu64 " cells of %lld (%.2f %%) seen by at least one, %.2f s\n",
                   eyes.size(), eyes.size() == 1 ? "" : "s", skipped, seen_by_one, static_cast<long long>(cells),
                   100.0 * static_cast<double>(seen_by_one) / static_cast<double>(cells), secs);
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return failed_run(no_memory(dem), gdal);
  } catch (const std::system_error &e) {
    // The standard library throws this type when a thread cannot be started, for example; it is
    // reported as a failed run rather than ending the program.
    return failed_system(e, gdal);
  }
}

}  // namespace cli
