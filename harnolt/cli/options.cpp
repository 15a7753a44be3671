/*
 * Turns the words of a command line into option structures, or into a sentence saying what is
 * wrong with them. An ArgumentReader holds a table of option names with callbacks; the add
 * functions fill it with callbacks that write straight into the option structures, and read walks
 * the words and runs them. Rules that join several options are checked only after reading, so
 * options may come in any order. Nothing is printed here: reasons travel back as text, and an
 * empty reason means success.
 */
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "engine/viewshed.h"

namespace cli {

const char *const kUsage = "usage: harnolt view [OPTIONS] INPUT OUTPUT   (harnolt view --help for the options)\n";

// Answers both `harnolt --help` and `harnolt view --help`. Names, ranges and defaults stand here
// as plain text, so a change to the parsers below has to be repeated here.
std::string help_text() {
  return R"(usage: harnolt view [OPTIONS] INPUT OUTPUT
       harnolt cumulative [OPTIONS] INPUT OUTPUT   (many observers; harnolt cumulative --help)
       harnolt --help | harnolt view --help | harnolt --version
       harnolt                     (no arguments) the trilingual dialogue

Computes which cells of the terrain INPUT are visible from one observation
cell and writes the result OUTPUT, with INPUT's size, geotransform and
coordinate reference system: one byte a cell, or with --mode a Float32 value
a cell. gdal_viewshed's options are taken too (-ox -oy -oz -tz -cc -md -vv
-iv -ov -b -a_nodata -of -co -om -q), with its meanings.

INPUT is any raster GDAL opens (GeoTIFF, ENVI, HFA, VRT, ...) or a DEM of
harnolt's own form, NAME_m2.raw (16-bit) or NAME_m4.raw (32-bit), with its
six-line descriptor NAME_m2.txt or NAME_m4.txt beside it.

Observer (exactly one of the two):
  --cell ROW,COL            the observation cell, row and column from 0
  --pos X,Y, -ox X -oy Y    the point in INPUT's coordinate reference system
                            (north-up georeferencing); the cell that holds it

Method:
  --method los|walk         default los (either case)
    los   a line of sight between cell centres. The eye is at the observer's
          elevation plus --observer-height, the target at its elevation plus
          --target-height. On every column and row centre line that the sight
          line crosses, the terrain is interpolated between the two cells
          there; distances come from the pixel width and height (geodesic on
          the ellipsoid for a DEM in degrees), and a height at ground
          distance s is lowered by C s^2 / (2 x 6371000 m). A target is
          visible when no crossing rises above the sight line.
    walk  the dialogue's computation. From the observation cell a sight line
          is walked toward every cell off the observer's row and column, one
          cell a step along the longer axis. It starts at the observer's
          elevation and changes at every step by the elevation difference to
          the target over their distance in cells; every cell not above it is
          visible, and the first cell above it ends the walk. Elevations are
          integers: floating-point cells are rounded to the nearest one.
    Nodata cells never stop a sight line: the walk takes them as the lowest
    elevation; the line of sight skips a crossing with a nodata end.

Values of the result (0 to 255):
  --visible-value N, -vv N  default 255
  --invisible-value N, -iv N
                            default 0
  --nodata-value N, -a_nodata N
                            INPUT's nodata cells, recorded as OUTPUT's nodata
                            value (default: none, they get the invisible
                            value; with --mode other than visibility any
                            number, default -9999)

Line of sight (--method los) only:
  --observer-height H, -oz H
                            metres above the observer's cell (default 2)
  --target-height H, -tz H  metres above every target cell (default 0)
  --curvature-coefficient C, -cc C
                            earth curvature less refraction (default 0.85714,
                            1 - 1/7 for standard refraction; 0: none)
  --z-factor F              metres per elevation unit (default 1: metres)
  --mode M, -om M           visibility (default; -om NORMAL), ground (the
                            least target height above the ground at which the
                            cell would be seen, 0 where it is seen), dem
                            (that height added to the cell's elevation) or
                            angle (the vertical angle of the target seen from
                            the eye, degrees, 0 down, 90 level, 180 up; for
                            visible cells): Float32, in the DEM's height unit,
                            nodata where a cell has no value
  Limits of the view; a cell outside any gets the out-of-range value, a
  nodata cell stays nodata:
  --max-distance D, -md D   metres; farther cells (-md 0: no limit)
  --min-distance D          metres; nearer cells
  --start-angle A --end-angle B
                            the azimuth sector from A to B clockwise, degrees
                            from north (may wrap through north; A = B: none)
  --low-pitch P --high-pitch Q
                            the target's angle above the horizontal seen from
                            the eye, degrees from -90 to 90
  --out-of-range-value N, -ov N
                            default 0 (the other modes: the nodata value)

Input and output:
  -b, --band N              INPUT's band (default 1)
  --of FORMAT, -of FORMAT   GTiff (DEFLATE-compressed, tiled), one of the GDAL
                            formats harnolt writes safely (COG, PNG, HFA,
                            ENVI, EHdr, ...; an unknown one is refused with
                            the list), or raw: OUTPUT names the .raw result,
                            its descriptor goes beside it as .txt. Default:
                            from OUTPUT's extension (.tif GTiff, .png PNG,
                            .img HFA; .vrt is refused; others GTiff)
  --co NAME=VALUE, -co NAME=VALUE
                            a creation option of the driver; may be repeated
  --overwrite               replace an existing OUTPUT and its side files,
                            once the new ones are complete (without it an
                            existing OUTPUT is refused, also one that appears
                            while the run goes on); takes no value. OUTPUT
                            is never INPUT, with or without it
  --threads N               default: every hardware thread; the result is the
                            same for any N
  -q, --quiet               no progress line and no summary on standard error
  --verbose                 GDAL's warnings as they come (else they are shown
                            only as part of a failed run's message)

Exit status: 0 done; 1 the run failed (a message says why, nothing is left
under OUTPUT's name and an earlier OUTPUT stays as it was; out of memory
among the reasons); 2 the command line is wrong (also a format harnolt does
not write, or an OUTPUT name no file can have).
)";
}

// The engine's version, which the build defines once.
std::string version_line() { return std::string("harnolt ") + harnolt::version() + "\n"; }

// Folds only the letters A to Z, whatever the locale. The sizes are compared first because
// std::equal runs over a's length and would read past a shorter b.
bool same_word(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Takes s only when all of it is a decimal integer from lo to hi; out is left alone on failure.
bool parse_int(const std::string &s, long long lo, long long hi, long long &out) {
  // strtoll would skip leading blanks, so they are refused here.
  if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
  // strtoll sets errno on overflow but does not clear it, so an older value would look like a
  // failure of this call.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // The ERANGE test matters when hi is the type's own maximum: strtoll clamps an overflow to that
  // value, which would pass the range check alone.
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The same contract as parse_int, for any finite number. strtod itself accepts "inf" and "nan";
// isfinite turns them away.
bool parse_double(const std::string &s, double &out) {
  if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

namespace {

// "A,B" split at its only comma.
bool split_pair(const std::string &s, std::string &a, std::string &b) {
  const std::size_t comma = s.find(',');
  // One comma exactly: "3,4" gives "3" and "4", while "3" and "3,4,5" are refused. A half may be
  // empty, as in "3,"; the number parsers called next refuse it.
  if (comma == std::string::npos || s.find(',', comma + 1) != std::string::npos) return false;
  a = s.substr(0, comma);
  b = s.substr(comma + 1);
  return true;
}

// Follows the callbacks' convention: the returned text is the reason for refusal, and empty means
// out was set. name is the spelling the user typed, so the message shows that one.
std::string byte_value(const std::string &name, const std::string &v, int &out) {
  long long n = 0;
  if (!parse_int(v, 0, 255, n)) return name + " needs a whole number from 0 to 255, not '" + v + "'";
  out = static_cast<int>(n);
  return "";
}

// Any finite number passes; a narrower range is the caller's to check, as the pitch options do.
std::string real_value(const std::string &name, const std::string &v, double &out) {
  if (!parse_double(v, out)) return name + " needs a number, not '" + v + "'";
  return "";
}

// Edits from a to b, a swap of neighbours counting as one.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i letters of a and the first j of b, so the last
  // corner holds the answer. Row and column 0 stand for an empty prefix, which costs one edit a
  // letter.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      // The cheapest of dropping a letter, adding one, or going on from both prefixes, which costs
      // 1 when the letters differ.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // When the last two letters are crossed, the swap costs one more than the prefixes before
      // both. "--mtehod" is thus 1 from "--method", where plain edits would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

}  // namespace

// All names of one entry share one callback, which is passed the spelling used; --max-distance
// relies on that to treat -md differently.
void ArgumentReader::value(std::vector<std::string> names, Apply apply) {
  entries_.push_back({std::move(names), true, std::move(apply), {}});
}

void ArgumentReader::flag(std::vector<std::string> names, std::function<void()> apply) {
  entries_.push_back({std::move(names), false, {}, std::move(apply)});
}

// Matches a spelling exactly, dashes and case included, and gives null for an unknown one.
const ArgumentReader::Entry *ArgumentReader::find(const std::string &name) const {
  for (const Entry &e : entries_)
    if (std::find(e.names.begin(), e.names.end(), name) != e.names.end()) return &e;
  return nullptr;
}

bool ArgumentReader::knows(const std::string &name) const { return find(name) != nullptr; }

// The known spelling nearest to a mistyped name, or empty when none is near enough.
std::string ArgumentReader::closest(const std::string &name) const {
  // Close means fewer edits than the name has letters, and at most two: a
  // typo, not another option that happens to be short.
  const std::size_t letters = name.size() - std::min(name.find_first_not_of('-'), name.size());
  std::string best;
  // A candidate must lie strictly below this start. A name of three or more letters allows two
  // edits, "-xy" one, and "-x" none, so a one-letter name is matched only by the same letter with
  // other dashes.
  std::size_t best_d = std::min<std::size_t>(3, letters);
  for (const Entry &e : entries_)
    for (const std::string &known : e.names) {
      // The same name with one dash or two is the closest of all.
      std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
      // "-threads" against "--threads" counts as 0 here, not 1. Registered names must hold
      // something besides dashes, or the substr on known would throw.
      const std::size_t d = bare == known.substr(known.find_first_not_of('-')) ? 0 : edit_distance(name, known);
      // Strictly less, so among equally near names the one registered first wins.
      if (d < best_d) best_d = d, best = known;
    }
  return best;
}

// Runs callbacks in the order of the words, so the later of two settings of one field stands.
// Options and operands may be mixed. On false, reason is set, but options read before the fault
// have already been applied.
bool ArgumentReader::read(int argc, const char *const *argv, int first, std::vector<std::string> &operands,
                          bool &help, std::string &reason) const {
  bool options_end = false;
  for (int k = first; k < argc; ++k) {
    const std::string a = argv[k];
    // A lone "-" is an operand, and so is every word after "--", which lets a file name begin with
    // a dash.
    if (options_end || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      // Reading stops at once, so operands may be incomplete; callers must test help before they
      // check them. A help word standing where an option expects its value is taken as the value
      // instead.
      help = true;
      return true;
    }
    // --name=value or --name value.
    std::string name = a, value;
    bool inline_value = false;
    // Only names with two dashes are split, and at the first equals sign: "--co=TILED=YES" gives
    // "--co" and "TILED=YES". A one-dash word with an equals sign is looked up whole.
    if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    const Entry *e = find(name);
    if (e == nullptr) {
      // Help is handled before the table and is not in it, so "--help=x" ends up here and gets its
      // own message rather than a suggestion.
      if (inline_value && name == "--help") {
        reason = name + " takes no value; give it alone, not '" + a + "'";
        return false;
      }
      reason = "unknown option '" + name + "'";
      if (const std::string near = closest(name); !near.empty()) reason += "; did you mean " + near + "?";
      return false;
    }
    // Checked before a value is fetched, so a flag never swallows the next word, which may be
    // INPUT.
    if (!e->takes_value) {
      if (inline_value) {
        reason = name + " takes no value; give it alone, not '" + a + "'";
        return false;
      }
      e->set();
      continue;
    }
    if (!inline_value) {
      if (k + 1 >= argc) {
        reason = name + " needs a value";
        return false;
      }
      // The next word is taken whatever it begins with, so "-oz -5" gives a height of -5. Moving k
      // keeps the word from being read again as an option.
      value = argv[++k];
    }
    if (std::string why = e->apply(name, value); !why.empty()) {
      reason = std::move(why);
      return false;
    }
  }
  return true;
}

// The callbacks keep references to o, so o must stay in place for as long as r is used to read.
void add_common_options(ArgumentReader &r, CommonOptions &o) {
  r.value({"--method"}, [&o](const std::string &name, const std::string &v) -> std::string {
    if (same_word(v, "walk")) o.method = Method::Walk;
    else if (same_word(v, "los")) o.method = Method::Los;
    else return name + " needs walk or los, not '" + v + "'";
    return "";
  });
  r.value({"-b", "--band"}, [&o](const std::string &name, const std::string &v) -> std::string {
    long long n = 0;
    // The upper bound makes the cast to int below lossless.
    if (!parse_int(v, 1, INT32_MAX, n)) return name + " needs a band number from 1, not '" + v + "'";
    o.band = static_cast<int>(n);
    return "";
  });
  r.value({"--of", "-of", "-f"}, [&o](const std::string &name, const std::string &v) -> std::string {
    if (v.empty()) return name + " needs a format name";
    o.format = v;
    return "";
  });
  r.value({"--co", "-co"}, [&o](const std::string &name, const std::string &v) -> std::string {
    const std::size_t eq = v.find('=');
    // The name before the equals sign must not be empty, but the value may be: "NAME=" passes.
    // Repeated options add up, in order.
    if (eq == std::string::npos || eq == 0) return name + " needs NAME=VALUE, not '" + v + "'";
    o.creation_options.push_back(v);
    return "";
  });
  r.value({"--threads"}, [&o](const std::string &name, const std::string &v) -> std::string {
    long long n = 0;
    if (!parse_int(v, 1, 65536, n)) return name + " needs a whole number from 1 to 65536, not '" + v + "'";
    o.threads = static_cast<unsigned>(n);
    return "";
  });
  r.flag({"--overwrite"}, [&o] { o.overwrite = true; });
  r.flag({"-q", "--quiet"}, [&o] { o.quiet = true; });
  r.flag({"--verbose"}, [&o] { o.verbose = true; });

  // The line of sight's: each noted, for the check against the walk.
  const auto los_real = [&o](double &field) {
    // Builds a callback for one number field. The captured field is a member of o, so it is still
    // there after los_real has returned.
    return [&o, &field](const std::string &name, const std::string &v) -> std::string {
      // Noted before the value is looked at, and even when the value equals the default: what
      // counts for the walk is that the option was given.
      o.los_only.push_back(name);
      return real_value(name, v, field);
    };
  };
  r.value({"--observer-height", "-oz"}, los_real(o.observer_height));
  r.value({"--target-height", "-tz"}, los_real(o.target_height));
  r.value({"--curvature-coefficient", "-cc"}, los_real(o.curvature));
  r.value({"--z-factor"}, [&o](const std::string &name, const std::string &v) -> std::string {
    o.los_only.push_back(name);
    double f = 0;
    // Zero is refused as well as negatives, unlike in the plain number options above.
    if (!parse_double(v, f) || f <= 0) return name + " needs a number above 0 (metres per elevation unit), not '" + v + "'";
    o.z_factor = f;
    return "";
  });
  r.value({"--max-distance", "-md"}, [&o](const std::string &name, const std::string &v) -> std::string {
    o.los_only.push_back(name);
    double d = 0;
    // gdal_viewshed's -md 0 is no limit.
    if (name == "-md" && parse_double(v, d) && d == 0) {
      // Lifts a limit set earlier on the same line. Only the -md spelling does this;
      // "--max-distance 0" falls through to the check below and is refused.
      o.max_distance.reset();
      return "";
    }
    if (!parse_double(v, d) || d <= 0) return name + " needs a distance above 0, not '" + v + "'";
    o.max_distance = d;
    return "";
  });
  r.value({"--min-distance"}, [&o](const std::string &name, const std::string &v) -> std::string {
    o.los_only.push_back(name);
    double d = 0;
    if (!parse_double(v, d) || d < 0) return name + " needs a distance of 0 or more, not '" + v + "'";
    o.min_distance = d;
    return "";
  });
  // The two angles take any finite number; no range is imposed while reading.
  r.value({"--start-angle"}, los_real(o.start_angle));
  r.value({"--end-angle"}, los_real(o.end_angle));
  // Like los_real with a range. Whether low lies above high cannot be told until both are read, so
  // check_common compares them.
  const auto pitch = [&o](double &field) {
    return [&o, &field](const std::string &name, const std::string &v) -> std::string {
      o.los_only.push_back(name);
      double p = 0;
      if (!parse_double(v, p) || p < -90 || p > 90) return name + " needs an angle from -90 to 90 degrees, not '" + v + "'";
      field = p;
      return "";
    };
  };
  r.value({"--low-pitch"}, pitch(o.low_pitch));
  r.value({"--high-pitch"}, pitch(o.high_pitch));
}

// The checks view needs once every word is read. Returns the first reason found, or empty after
// storing the two names in o; on a failure the names are not stored.
std::string check_common(CommonOptions &o, const std::vector<std::string> &operands) {
  // The count is settled first, because the later checks index operands.
  if (operands.size() < 2) return operands.empty() ? "INPUT and OUTPUT are missing" : "OUTPUT is missing";
  if (operands.size() > 2) return "one INPUT and one OUTPUT, not '" + operands[2] + "' as well";
  // Done here and not in the callbacks, so that "--max-distance 5 --method walk" is refused just
  // like the reverse order. The message names the first such option on the line.
  if (o.method == Method::Walk && !o.los_only.empty())
    return o.los_only.front() + " applies to --method los only";
  // Equal pitches pass.
  if (o.low_pitch > o.high_pitch) return "--low-pitch lies above --high-pitch";
  // Equal distances do not pass: a minimum of 100 with a maximum of 100 is refused. Without a
  // maximum there is nothing to compare.
  if (o.max_distance && o.min_distance >= *o.max_distance) return "--min-distance is not below --max-distance";
  if (operands[1].empty()) return "OUTPUT is an empty name";
  o.input = operands[0];
  o.output = operands[1];
  return "";
}

namespace {

// What view's own options note while they are read.
struct ViewSeen {
  // Flags are needed because any number is a legal coordinate, so the stored values cannot tell
  // whether an option was given.
  bool cell = false, pos = false, ox = false, oy = false;
  std::optional<std::string> nodata_text;
  std::string nodata_name;
};

// view's own options, beside the common ones.
void add_view_options(ArgumentReader &r, ViewOptions &o, ViewSeen &s) {
  r.value({"--cell"}, [&o, &s](const std::string &, const std::string &v) -> std::string {
    std::string a, b;
    long long row = 0, col = 0;
    // Both halves go into locals first, so a bad column leaves the stored cell untouched. The full
    // 64-bit range is let through, since the DEM's size is not known at this point.
    if (!split_pair(v, a, b) || !parse_int(a, INT64_MIN, INT64_MAX, row) || !parse_int(b, INT64_MIN, INT64_MAX, col))
      return "--cell needs ROW,COL, two whole numbers, not '" + v + "'";
    o.cell_row = row, o.cell_col = col, s.cell = true;
    return "";
  });
  r.value({"--pos"}, [&o, &s](const std::string &, const std::string &v) -> std::string {
    std::string a, b;
    double x = 0, y = 0;
    if (!split_pair(v, a, b) || !parse_double(a, x) || !parse_double(b, y))
      return "--pos needs X,Y, two numbers, not '" + v + "'";
    // Writes the same two fields as -ox and -oy; where both forms are given, the later word wins
    // for each coordinate.
    o.pos_x = x, o.pos_y = y, s.pos = true;
    return "";
  });
  r.value({"-ox"}, [&o, &s](const std::string &name, const std::string &v) -> std::string {
    double x = 0;
    if (std::string why = real_value(name, v, x); !why.empty()) return why;
    // Sets only X and its own flag; parse_view refuses it unless -oy came too.
    o.pos_x = x, s.ox = true;
    return "";
  });
  r.value({"-oy"}, [&o, &s](const std::string &name, const std::string &v) -> std::string {
    double y = 0;
    if (std::string why = real_value(name, v, y); !why.empty()) return why;
    o.pos_y = y, s.oy = true;
    return "";
  });
  r.value({"--visible-value", "-vv"},
          [&o](const std::string &name, const std::string &v) { return byte_value(name, v, o.visible); });
  r.value({"--invisible-value", "-iv"},
          [&o](const std::string &name, const std::string &v) { return byte_value(name, v, o.invisible); });
  // Read once the mode is known: a byte for visibility, any number else.
  r.value({"--nodata-value", "-a_nodata"}, [&s](const std::string &name, const std::string &v) -> std::string {
    s.nodata_text = v, s.nodata_name = name;
    return "";
  });
  r.value({"--out-of-range-value", "-ov"}, [&o](const std::string &name, const std::string &v) -> std::string {
    // Counts as a line of sight option, unlike the visible and invisible values above, so the walk
    // refuses it. The value is a byte in every mode.
    o.los_only.push_back(name);
    int n = 0;
    if (std::string why = byte_value(name, v, n); !why.empty()) return why;
    o.out_of_range = n;
    return "";
  });
  r.value({"--mode", "-om"}, [&o](const std::string &name, const std::string &v) -> std::string {
    // Noted for every mode, so "--method walk --mode visibility" is refused although visibility is
    // the default.
    o.los_only.push_back(name);
    // "normal" is taken under -om only; "--mode normal" is refused with the list of words.
    if (same_word(v, "visibility") || (name == "-om" && same_word(v, "normal"))) o.mode = Mode::Visibility;
    else if (same_word(v, "ground")) o.mode = Mode::Ground;
    else if (same_word(v, "dem")) o.mode = Mode::Dem;
    else if (same_word(v, "angle")) o.mode = Mode::Angle;
    else if (name == "-om") return "-om needs NORMAL, DEM or GROUND, not '" + v + "'";
    else return name + " needs visibility, ground, dem or angle, not '" + v + "'";
    return "";
  });
}

}  // namespace

// Reads and checks a whole view command into p. Each failure returns with p.reason set and
// p.command as it was on entry, so the caller's starting value must stand for a wrong command
// line.
void parse_view(int argc, const char *const *argv, int first, Parsed &p) {
  ViewOptions &o = p.view;
  // The callbacks in r refer to o and s, so both must live until read has finished.
  ViewSeen s;
  ArgumentReader r;
  add_common_options(r, o);
  add_view_options(r, o, s);
  std::vector<std::string> operands;
  bool help = false;
  if (!r.read(argc, argv, first, operands, help, p.reason)) return;
  // Comes before check_common, so that asking for help works without INPUT and OUTPUT.
  if (help) {
    p.command = Command::ViewHelp;
    return;
  }
  if (p.reason = check_common(o, operands); !p.reason.empty()) return;
  // One half of the pair alone would leave the other coordinate at a value the user never gave.
  if (s.ox != s.oy) {
    p.reason = s.ox ? "-ox needs -oy: give the observer's X and Y" : "-oy needs -ox: give the observer's X and Y";
    return;
  }
  // After the test above, ox stands for both halves. Giving --pos as well as -ox and -oy is not a
  // conflict; only --cell against either form is.
  const bool pos = s.pos || s.ox;
  if (s.cell && pos) {
    p.reason = "give the observer by --cell or by --pos, not both";
    return;
  }
  if (!s.cell && !pos) {
    p.reason = "the observer is missing: give --cell ROW,COL or --pos X,Y";
    return;
  }
  // Waits until here because --mode may follow the nodata option. "--nodata-value -9999 --mode
  // dem" passes, while the same value with visibility is refused, as it must fit a byte. The
  // message uses the spelling saved with the text.
  if (s.nodata_text) {
    double v = 0;
    if (o.mode == Mode::Visibility) {
      int n = 0;
      if (p.reason = byte_value(s.nodata_name, *s.nodata_text, n); !p.reason.empty()) return;
      o.nodata = n;
    } else {
      if (p.reason = real_value(s.nodata_name, *s.nodata_text, v); !p.reason.empty()) return;
      o.nodata = v;
    }
  }
  // Set last, so View means that every check has passed.
  p.command = Command::View;
}

// Chooses by the first word alone, matched exactly; words after --help or --version are not looked
// at. "cumulative" is not known here: run_command_line takes it before calling this.
Parsed parse_command_line(int argc, const char *const *argv) {
  Parsed p;
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    p.command = Command::Help;
  } else if (first == "--version") {
    p.command = Command::Version;
  } else if (first == "view") {
    parse_view(argc, argv, 2, p);
  } else {
    // A first word that is an option of view: the command word is missing.
    ViewOptions scratch;
    // Bound only to fill the table. No callback runs in this branch; the reader is asked for
    // names, to word the message better.
    ViewSeen seen;
    ArgumentReader r;
    add_common_options(r, scratch);
    add_view_options(r, scratch, seen);
    // Cuts "--cell=3,4" to "--cell" so that it can be looked up; a one-dash word stays whole, as
    // in read. A known option gets the hint to put view before it, and a near miss gets a
    // suggestion.
    const std::string name = first.substr(0, first.rfind("--", 0) == 0 ? first.find('=') : std::string::npos);
    if (r.knows(name))
      p.reason = "'" + name + "' is an option of harnolt view: harnolt view " + name + " ... INPUT OUTPUT";
    else if (!first.empty() && first[0] == '-' && !r.closest(name).empty())
      p.reason = "unknown option '" + name + "'; did you mean harnolt view " + r.closest(name) + "?";
    else if (!first.empty() && first[0] == '-')
      p.reason = "unknown option '" + first + "'";
    else
      p.reason = "unknown command '" + first + "'";
  }
  return p;
}

}  // namespace cli
