// harnolt: which cells of a terrain are visible from one cell.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "files/safe_file.h"
#include "nrutil.h"
#include "setup/run_state.h"

namespace {
Console *the_console = nullptr;
void console_key_wait() { the_console->key_wait(); }

// The command line is the module libharnolt_cli.so in the program's own
// folder, found through the program's path rather than any search path.
int run_command_line(int argc, char **argv) {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    std::fprintf(stderr, "harnolt: cannot find the program's own folder\n");
    return 1;
  }
  path.resize(static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "libharnolt_cli.so";
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Entry = int (*)(int, const char *const *);
  Entry entry = module != nullptr ? reinterpret_cast<Entry>(dlsym(module, "harnolt_command_line")) : nullptr;
  if (entry == nullptr) {
    std::fprintf(stderr, "harnolt: cannot load the command line: %s\n", dlerror());
    return 1;
  }
  return entry(argc, argv);
}
}  // namespace

int main(int argc, char **argv) {
  // Before any other file is opened: a closed standard descriptor would be
  // taken by a result file, and our messages would land in it.
  reopen_closed_standard_descriptors();
  survive_broken_pipes_and_size_limits();
  // Arguments: the command line for scripts; none: the dialogue.
  if (argc > 1) return run_command_line(argc, argv);

  static Console con(STDIN_FILENO, stdout, stderr);
  the_console = &con;
  nr_set_key_wait(console_key_wait);  // any key wait takes the dialogue's own input
  restore_terminal_and_remove_temporaries_on_signal();

  // Program-wide, as the grids are: they are never released and go back to
  // the system when the process ends.
  static RunState rs;
  opening(rs, con);
  lecture(rs, con);
  parameters(rs, con);
  treatment(rs, con);
  save(rs, con);
  return 0;
}
