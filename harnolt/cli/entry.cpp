// The command line module's one entry, which the program looks up by name.
#include "cli/view.h"

extern "C" __attribute__((visibility("default"))) int harnolt_command_line(int argc, const char *const *argv) {
  return cli::run_command_line(argc, argv);
}
