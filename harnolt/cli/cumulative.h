// `harnolt cumulative [OPTIONS] INPUT OUTPUT`: many observers on one DEM,
// per cell the number of them that see it (or the share of those whose range
// covers it).
#ifndef HARNOLT_CLI_CUMULATIVE_H
#define HARNOLT_CLI_CUMULATIVE_H

#include <optional>
#include <string>

#include "cli/options.h"

namespace cli {

struct CumulativeOptions : CommonOptions {
  // Exactly one source of observers.
  std::string observers;                     // --observers FILE
  std::string height_field, radius_field;    // fields of FILE's features
  std::optional<int> spacing;                // --observer-spacing N, -os N
  std::optional<int> every;                  // --every N
  bool strict = false;                       // refuse points outside or on nodata
  bool share = false;                        // Float32 shares instead of counts
  std::string report;                        // --report FILE.csv
  std::optional<double> nodata;              // OUTPUT's nodata value
};

// The command's words from argv[first] on: false with the reason, or help.
bool parse_cumulative(int argc, const char *const *argv, int first, CumulativeOptions &o, bool &help,
                      std::string &reason);

std::string cumulative_help();
extern const char *const kCumulativeUsage;

// argv[1] is "cumulative". Returns the exit status: 0 done, 1 the run
// failed, 2 the command line is wrong.
int run_cumulative(int argc, const char *const *argv);

}  // namespace cli

#endif
