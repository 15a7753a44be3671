// The command line modules' entries, which the program looks up by name:
// the GDAL module's for every command, and the plain module's for a
// `harnolt view` that needs no GDAL.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "cli/raster_io.h"
#include "cli/run_report.h"
#include "cli/view.h"
#if HARNOLT_CLI_GDAL
#include "cli/cumulative.h"
#endif

namespace cli {

#if HARNOLT_CLI_GDAL
namespace {

// Text for standard output, checked to have gone out whole (a full disk or a
// closed pipe is a failure of the command).
int print(const std::string &text, const char *what) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "harnolt: cannot write the %s: %s\n", what, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int run_command_line(int argc, const char *const *argv) {
  if (argc > 1 && std::strcmp(argv[1], "cumulative") == 0) return run_cumulative(argc, argv);
  const Parsed p = parse_command_line(argc, argv);
  switch (p.command) {
    case Command::Help:
    case Command::ViewHelp:
      return print(help_text(), "help");
    case Command::Version:
      return print(version_line(), "version");
    case Command::Wrong:
      return wrong(p.reason, kUsage);
    case Command::View:
      break;
  }
  return run_view(p.view);
}
#endif

}  // namespace cli

#if HARNOLT_CLI_GDAL
extern "C" __attribute__((visibility("default"))) int harnolt_command_line(int argc, const char *const *argv) {
  return cli::run_command_line(argc, argv);
}
#else
// `harnolt view` run here when its rasters need no GDAL; -1, with nothing
// printed, when they do, for the program to load the GDAL module instead.
extern "C" __attribute__((visibility("default"))) int harnolt_plain_view(int argc, const char *const *argv) {
  const cli::Parsed p = cli::parse_command_line(argc, argv);
  if (p.command != cli::Command::View) return -1;
  // The reason a run needs GDAL is not told: the GDAL path says what it
  // always said, under --verbose too.
  if (std::string why; !cli::plain_view(p.view, why)) return -1;
  if (p.view.verbose) std::fprintf(stderr, "harnolt: without GDAL: INPUT and OUTPUT read and written by harnolt itself\n");
  return cli::run_view(p.view);
}
#endif
