// What a command prints while it runs and when it ends, the same for every
// command: GDAL's progress line, warnings, and the one line of a failure.
#ifndef HARNOLT_CLI_RUN_REPORT_H
#define HARNOLT_CLI_RUN_REPORT_H

#include <string>
#include <system_error>

#include "cli/raster_io.h"
#include "engine/viewshed.h"

namespace cli {

class GdalMessages;
struct CommonOptions;

// GDAL's progress line: "0...10...20 ... 100 - done.", a character every
// 2.5 % of the work, printed as the work advances.
class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on) {}
  void to(double share);
  void done();

 private:
  bool on_;
  int printed_ = -1;
};

// A run that cannot go on: the message on standard error, status 1.
int failed(const std::string &why);
// A wrong command line: the message and the command's usage line, status 2.
int wrong(const std::string &why, const char *usage);
void warn(const std::string &what);
// A failed run's one line: the reason, and GDAL's warnings of the run if it
// gave any; status 1.
int failed_run(std::string why, GdalMessages &gdal);
// A system error out of a run (a thread that could not start among them) as its one line.
int failed_system(const std::system_error &e, GdalMessages &gdal);

// The line of sight's curvature and limits of the view (all but the range,
// which the commands give their own ways) from the command line into opt.
void set_view_limits(const CommonOptions &o, harnolt::Options &opt);

// A file the run will write (OUTPUT in format, or a report beside it),
// checked before any work: never INPUT (or its raw descriptor) through any
// path or link, a name a file can have, a folder that exists, and no earlier
// file without --overwrite. 0 when it may be written, else the message is
// out and this is the status.
int check_result_name(const CommonOptions &o, const std::string &path, const std::string &format, const char *usage);

// The result's plan as the command line gives it: OUTPUT, its format and
// creation options, the DEM's size and georeferencing; the caller sets the cells.
OutputPlan result_plan(const CommonOptions &o, const InputDem &dem);

}  // namespace cli

#endif
