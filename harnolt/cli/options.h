// The command line: `harnolt view [OPTIONS] INPUT OUTPUT`, `--help`,
// `--version`, read into the settings of one run or a reason it is wrong.
#ifndef HARNOLT_CLI_OPTIONS_H
#define HARNOLT_CLI_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class Method { Walk, Los };

struct ViewOptions {
  std::string input, output;
  std::optional<std::int64_t> cell_row, cell_col;  // --cell ROW,COL
  std::optional<double> pos_x, pos_y;              // --pos X,Y
  Method method = Method::Walk;
  int visible = 255, invisible = 0;
  std::optional<int> nodata;
  int band = 1;
  std::string format = "GTiff";
  std::vector<std::string> creation_options;  // NAME=VALUE
  unsigned threads = 0;                       // 0: every hardware thread
  bool overwrite = false;
  bool quiet = false;
  bool verbose = false;  // GDAL's warnings shown as they come
  // --method los
  double observer_height = 0, target_height = 0;
  double curvature = 0.85714;
  std::optional<double> max_distance;
  int out_of_range = 0;
};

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

// argv[1..argc-1], at least one argument.
Parsed parse_command_line(int argc, const char *const *argv);

// The usage line, the full help and the version line, each ending in a line end.
extern const char *const kUsage;
std::string help_text();
std::string version_line();

}  // namespace cli

#endif
