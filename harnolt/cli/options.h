// The command line: `harnolt view [OPTIONS] INPUT OUTPUT`, `--help`,
// `--version`, read into the settings of one run or a reason it is wrong.
//
// Every command that runs the engine over one DEM shares the options of
// CommonOptions (add_common_options, check_common); a command adds its own
// to the same ArgumentReader, so that all of them read alike (a value after
// the name or after '=', "--" ending the options, did-you-mean for a name
// close to a known one).
#ifndef HARNOLT_CLI_OPTIONS_H
#define HARNOLT_CLI_OPTIONS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class Method { Walk, Los };

// What the line of sight writes per cell (docs/los-modes.md).
enum class Mode { Visibility, Ground, Dem, Angle };

// The options of every command on one DEM: the files, the method and its
// model, the limits of the view, the input band, the output's format.
struct CommonOptions {
  std::string input, output;
  Method method = Method::Los;
  int band = 1;
  std::string format;                         // empty: from OUTPUT's extension
  std::vector<std::string> creation_options;  // NAME=VALUE
  unsigned threads = 0;                       // 0: every hardware thread
  bool overwrite = false;
  bool quiet = false;
  bool verbose = false;  // GDAL's warnings shown as they come
  // The line of sight's model.
  double observer_height = 2, target_height = 0;
  double curvature = 0.85714;
  std::optional<double> z_factor;  // metres per elevation unit; none: metres
  // The limits of the view (line of sight).
  std::optional<double> max_distance;
  double min_distance = 0;
  double start_angle = 0, end_angle = 0;
  double low_pitch = -90, high_pitch = 90;
  // The line-of-sight options given, as typed, in order: refused with the walk.
  std::vector<std::string> los_only;
};

struct ViewOptions : CommonOptions {
  std::optional<std::int64_t> cell_row, cell_col;  // --cell ROW,COL
  std::optional<double> pos_x, pos_y;              // --pos X,Y, or -ox X -oy Y
  Mode mode = Mode::Visibility;
  int visible = 255, invisible = 0;
  // INPUT's nodata cells in OUTPUT, recorded as its nodata value. Visibility:
  // a whole number 0 to 255, none by default (they get the invisible value);
  // the other modes: any number, kDefaultFloatNodata by default.
  std::optional<double> nodata;
  std::optional<int> out_of_range;  // visibility: default 0
};

// The nodata value of a result of values (--mode ground, dem, angle).
constexpr double kDefaultFloatNodata = -9999;

// Reads the words of a command line against a table of options.
class ArgumentReader {
 public:
  // Applies an option's value; returns "" when it is good, else the reason.
  using Apply = std::function<std::string(const std::string &name, const std::string &value)>;
  // An option with a value, by any of its names.
  void value(std::vector<std::string> names, Apply apply);
  // An option without one.
  void flag(std::vector<std::string> names, std::function<void()> apply);

  // Reads argv[first..argc-1] in order: options applied, the other words kept
  // in operands. Stops at --help or -h with help set. False with the reason.
  bool read(int argc, const char *const *argv, int first, std::vector<std::string> &operands, bool &help,
            std::string &reason) const;
  // Whether name is one of the table's options.
  bool knows(const std::string &name) const;
  // The known name closest to an unknown one, when it is close; else "".
  std::string closest(const std::string &name) const;

 private:
  struct Entry {
    std::vector<std::string> names;
    bool takes_value;
    Apply apply;
    std::function<void()> set;
  };
  const Entry *find(const std::string &name) const;
  std::vector<Entry> entries_;
};

// The shared options into o, in r.
void add_common_options(ArgumentReader &r, CommonOptions &o);
// Once every word is read: the two operands into o and the checks across
// options (a line-of-sight option with the walk, limits out of order). ""
// when all is well, else the reason.
std::string check_common(CommonOptions &o, const std::vector<std::string> &operands);

enum class Command {
  Help,      // harnolt --help
  ViewHelp,  // harnolt view --help
  Version,
  View,
  Wrong,  // the command line is wrong; reason says why
};

struct Parsed {
  Command command = Command::Wrong;
  ViewOptions view;
  std::string reason;
};

// argv[1..argc-1], at least one argument: dispatched on the command word.
Parsed parse_command_line(int argc, const char *const *argv);
// `view`'s words from argv[first] on.
void parse_view(int argc, const char *const *argv, int first, Parsed &p);

// Case-insensitive equality of ASCII words (method, mode and format names).
bool same_word(const std::string &a, const std::string &b);
// A whole number in [lo, hi], or a finite real number: the whole text, no
// leading blank.
bool parse_int(const std::string &s, long long lo, long long hi, long long &out);
bool parse_double(const std::string &s, double &out);

// The usage line, the full help and the version line, each ending in a line end.
extern const char *const kUsage;
std::string help_text();
std::string version_line();

}  // namespace cli

#endif
