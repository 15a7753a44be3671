#include "cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "engine/viewshed.h"

namespace cli {

const char *const kUsage = "usage: harnolt view [OPTIONS] INPUT OUTPUT   (harnolt view --help for the options)\n";

std::string help_text() {
  return R"(usage: harnolt view [OPTIONS] INPUT OUTPUT
       harnolt --help | harnolt view --help | harnolt --version
       harnolt                     (no arguments) the trilingual dialogue

Computes which cells of the terrain INPUT are visible from one observation
cell and writes the result OUTPUT, one byte a cell, with INPUT's size,
geotransform and coordinate reference system.

INPUT is any raster GDAL opens (GeoTIFF, ENVI, HFA, VRT, ...) or a DEM of
harnolt's own form, NAME_m2.raw (16-bit) or NAME_m4.raw (32-bit), with its
six-line descriptor NAME_m2.txt or NAME_m4.txt beside it.

Observer (exactly one of the two):
  --cell ROW,COL            the observation cell, row and column from 0
  --pos X,Y                 the point in INPUT's coordinate reference system
                            (north-up georeferencing); the cell that holds it

Method:
  --method walk|los         default walk
    walk  the dialogue's computation. From the observation cell a sight line
          is walked toward every cell off the observer's row and column, one
          cell a step along the longer axis. It starts at the observer's
          elevation and changes at every step by the elevation difference to
          the target over their distance in cells; every cell not above it is
          visible, and the first cell above it ends the walk. Elevations are
          integers: floating-point cells are rounded to the nearest one.
    los   a line of sight between cell centres. The eye is at the observer's
          elevation plus --observer-height, the target at its elevation plus
          --target-height. On every column and row centre line that the sight
          line crosses, the terrain is interpolated between the two cells
          there; distances come from the pixel width and height, and a height
          at ground distance s is lowered by C s^2 / (2 x 6371000 m). A target
          is visible when no crossing rises above the sight line.
    Nodata cells never stop a sight line: the walk takes them as the lowest
    elevation; the line of sight skips a crossing with a nodata end.

Values of the result (0 to 255):
  --visible-value N         default 255
  --invisible-value N       default 0
  --nodata-value N          INPUT's nodata cells, recorded as OUTPUT's nodata
                            value (default: none, they get the invisible value)

Line of sight (--method los) only:
  --observer-height H       metres above the observer's cell (default 0)
  --target-height H         metres above every target cell (default 0)
  --curvature-coefficient C earth curvature less refraction (default 0.85714,
                            1 - 1/7 for standard refraction; 0: none)
  --max-distance D          metres; cells farther away get the value below
  --out-of-range-value N    default 0

Input and output:
  -b, --band N              INPUT's band (default 1)
  --of FORMAT               GTiff (default: DEFLATE-compressed, tiled), one of
                            the GDAL formats harnolt writes safely (COG, PNG,
                            HFA, ENVI, EHdr, ...; an unknown one is refused
                            with the list), or raw: OUTPUT names the .raw
                            result, its descriptor goes beside it as .txt
  --co NAME=VALUE           a creation option of the driver; may be repeated
  --overwrite               replace an existing OUTPUT and its side files,
                            once the new ones are complete (without it an
                            existing OUTPUT is refused, also one that appears
                            while the run goes on); takes no value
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

namespace {

bool parse_int(const std::string &s, long long lo, long long hi, long long &out) {
  if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_double(const std::string &s, double &out) {
  if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// "A,B" split at its only comma.
bool split_pair(const std::string &s, std::string &a, std::string &b) {
  const std::size_t comma = s.find(',');
  if (comma == std::string::npos || s.find(',', comma + 1) != std::string::npos) return false;
  a = s.substr(0, comma);
  b = s.substr(comma + 1);
  return true;
}

struct Parser {
  Parsed p;
  bool cell = false, pos = false;
  std::vector<std::string> los_only;  // the line-of-sight options given, for the check below

  bool fail(std::string why) {
    p.command = Command::Wrong;
    p.reason = std::move(why);
    return false;
  }

  bool byte_value(const std::string &name, const std::string &v, int &out) {
    long long n = 0;
    if (!parse_int(v, 0, 255, n)) return fail(name + " needs a whole number from 0 to 255, not '" + v + "'");
    out = static_cast<int>(n);
    return true;
  }

  bool real_value(const std::string &name, const std::string &v, double &out) {
    if (!parse_double(v, out)) return fail(name + " needs a number, not '" + v + "'");
    return true;
  }

  // One option with its value; false with the reason when it is wrong.
  bool option(const std::string &name, const std::string &v) {
    ViewOptions &o = p.view;
    if (name == "--cell") {
      std::string a, b;
      long long r = 0, c = 0;
      if (!split_pair(v, a, b) || !parse_int(a, INT64_MIN, INT64_MAX, r) || !parse_int(b, INT64_MIN, INT64_MAX, c))
        return fail("--cell needs ROW,COL, two whole numbers, not '" + v + "'");
      o.cell_row = r, o.cell_col = c, cell = true;
    } else if (name == "--pos") {
      std::string a, b;
      double x = 0, y = 0;
      if (!split_pair(v, a, b) || !parse_double(a, x) || !parse_double(b, y))
        return fail("--pos needs X,Y, two numbers, not '" + v + "'");
      o.pos_x = x, o.pos_y = y, pos = true;
    } else if (name == "--method") {
      if (v == "walk") o.method = Method::Walk;
      else if (v == "los") o.method = Method::Los;
      else return fail("--method needs walk or los, not '" + v + "'");
    } else if (name == "--visible-value") {
      return byte_value(name, v, o.visible);
    } else if (name == "--invisible-value") {
      return byte_value(name, v, o.invisible);
    } else if (name == "--nodata-value") {
      int n = 0;
      if (!byte_value(name, v, n)) return false;
      o.nodata = n;
    } else if (name == "-b" || name == "--band") {
      long long n = 0;
      if (!parse_int(v, 1, INT32_MAX, n)) return fail(name + " needs a band number from 1, not '" + v + "'");
      o.band = static_cast<int>(n);
    } else if (name == "--of") {
      if (v.empty()) return fail("--of needs a format name");
      o.format = v;
    } else if (name == "--co") {
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return fail("--co needs NAME=VALUE, not '" + v + "'");
      o.creation_options.push_back(v);
    } else if (name == "--threads") {
      long long n = 0;
      if (!parse_int(v, 1, 65536, n)) return fail("--threads needs a whole number from 1 to 65536, not '" + v + "'");
      o.threads = static_cast<unsigned>(n);
    } else if (name == "--observer-height") {
      los_only.push_back(name);
      return real_value(name, v, o.observer_height);
    } else if (name == "--target-height") {
      los_only.push_back(name);
      return real_value(name, v, o.target_height);
    } else if (name == "--curvature-coefficient") {
      los_only.push_back(name);
      return real_value(name, v, o.curvature);
    } else if (name == "--max-distance") {
      los_only.push_back(name);
      double d = 0;
      if (!parse_double(v, d) || d <= 0) return fail("--max-distance needs a distance above 0, not '" + v + "'");
      o.max_distance = d;
    } else if (name == "--out-of-range-value") {
      los_only.push_back(name);
      return byte_value(name, v, o.out_of_range);
    }
    return true;
  }

  bool view(int argc, const char *const *argv) {
    static const char *const with_value[] = {
        "--cell", "--pos", "--method", "--visible-value", "--invisible-value", "--nodata-value", "-b", "--band",
        "--of", "--co", "--threads", "--observer-height", "--target-height", "--curvature-coefficient",
        "--max-distance", "--out-of-range-value"};
    std::vector<std::string> files;
    bool options_end = false;
    for (int k = 2; k < argc; ++k) {
      std::string a = argv[k];
      if (options_end || a.size() < 2 || a[0] != '-') {
        files.push_back(a);
        continue;
      }
      if (a == "--") {
        options_end = true;
        continue;
      }
      if (a == "--help" || a == "-h") {
        p.command = Command::ViewHelp;
        return true;
      }
      if (a == "--overwrite") {
        p.view.overwrite = true;
        continue;
      }
      if (a == "-q" || a == "--quiet") {
        p.view.quiet = true;
        continue;
      }
      if (a == "--verbose") {
        p.view.verbose = true;
        continue;
      }
      // --name=value or --name value.
      std::string name = a, value;
      bool inline_value = false;
      if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
      if (inline_value)
        for (const char *flag : {"--overwrite", "--quiet", "--verbose", "--help"})
          if (name == flag) return fail(name + " takes no value; give it alone, not '" + a + "'");
      bool known = false;
      for (const char *w : with_value) known = known || name == w;
      if (!known) return fail("unknown option '" + name + "'");
      if (!inline_value) {
        if (k + 1 >= argc) return fail(name + " needs a value");
        value = argv[++k];
      }
      if (!option(name, value)) return false;
    }
    if (files.size() < 2) return fail(files.empty() ? "INPUT and OUTPUT are missing" : "OUTPUT is missing");
    if (files.size() > 2) return fail("one INPUT and one OUTPUT, not '" + files[2] + "' as well");
    if (cell && pos) return fail("give the observer by --cell or by --pos, not both");
    if (!cell && !pos) return fail("the observer is missing: give --cell ROW,COL or --pos X,Y");
    if (p.view.method == Method::Walk && !los_only.empty())
      return fail(los_only.front() + " applies to --method los only");
    if (files[1].empty()) return fail("OUTPUT is an empty name");
    p.view.input = files[0];
    p.view.output = files[1];
    p.command = Command::View;
    return true;
  }
};

}  // namespace

Parsed parse_command_line(int argc, const char *const *argv) {
  Parser ps;
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") ps.p.command = Command::Help;
  else if (first == "--version") ps.p.command = Command::Version;
  else if (first == "view") ps.view(argc, argv);
  else if (!first.empty() && first[0] == '-') ps.fail("unknown option '" + first + "'");
  else ps.fail("unknown command '" + first + "'");
  return ps.p;
}

}  // namespace cli
