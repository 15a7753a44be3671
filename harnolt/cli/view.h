// The command-line front-end: `harnolt view [OPTIONS] INPUT OUTPUT` and its
// help and version, run to an exit status.
#ifndef HARNOLT_CLI_VIEW_H
#define HARNOLT_CLI_VIEW_H

namespace cli {

struct ViewOptions;

// argc > 1. Returns the exit status: 0 done, 1 the run failed, 2 the command
// line is wrong.
int run_command_line(int argc, const char *const *argv);

// One viewshed, the command line read: the same run whichever library
// reads and writes the rasters (raster_io.h). The exit status as above.
int run_view(const ViewOptions &o);

}  // namespace cli

#endif
