// harnolt: which cells of a terrain are visible from one cell.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "files/safe_file.h"
#include "nrutil.h"
#include "setup/run_state.h"

namespace {
Console *the_console = nullptr;
void console_key_wait() { the_console->key_wait(); }

#if HARNOLT_COMMAND_LINE
// The program's own folder, with its final '/', from its path rather than any
// search path; empty when the system does not tell it.
std::string own_folder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "";
  path.resize(static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// A module of the command line, NAME: beside the program in the build tree,
// in HARNOLT_MODULE_DIR from it (../lib/harnolt) once installed. Only those
// two places, so that no other copy is ever taken. Null, with the message
// out, when it cannot be loaded (quiet: no message when it is not there).
void *load_module(const char *name, bool quiet = false) {
  const std::string folder = own_folder();
  if (folder.empty()) {
    if (!quiet) std::fprintf(stderr, "harnolt: cannot load the command line: the program's own folder is unknown\n");
    return nullptr;
  }
  const std::string beside = folder + name;
  const std::string installed = folder + HARNOLT_MODULE_DIR "/" + name;
  const std::string &path = access(beside.c_str(), F_OK) == 0 ? beside : installed;
  if (access(path.c_str(), F_OK) != 0) {
    if (!quiet)
      std::fprintf(stderr, "harnolt: cannot load the command line: neither %s nor %s exists\n", beside.c_str(),
                   installed.c_str());
    return nullptr;
  }
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) std::fprintf(stderr, "harnolt: cannot load the command line: %s\n", dlerror());
  return module;
}

using Entry = int (*)(int, const char *const *);

Entry entry_of(void *module, const char *name) {
  Entry entry = module != nullptr ? reinterpret_cast<Entry>(dlsym(module, name)) : nullptr;
  if (module != nullptr && entry == nullptr) std::fprintf(stderr, "harnolt: cannot load the command line: %s\n", dlerror());
  return entry;
}

// The command line is the module libharnolt_cli.so, which reads and writes
// rasters through GDAL. A `harnolt view` on the raw form or a plain GeoTIFF
// runs in libharnolt_plain.so instead, without GDAL's libraries (a tenth of
// a second and 35 MB a run); it hands every other one over, untouched.
int run_module(int argc, char **argv, bool view) {
  if (view) {
    if (void *plain = load_module("libharnolt_plain.so", true)) {
      Entry entry = entry_of(plain, "harnolt_plain_view");
      if (entry == nullptr) return 1;
      // Left loaded either way: libtiff may be GDAL's too.
      if (const int status = entry(argc, argv); status >= 0) return status;
    }
  }
  Entry entry = entry_of(load_module("libharnolt_cli.so"), "harnolt_command_line");
  if (entry == nullptr) return 1;
  return entry(argc, argv);
}
#endif

// Text for standard output, checked to have gone out whole: a full disk or
// a closed pipe is a failure of the command.
int print(const std::string &text, const char *what) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "harnolt: cannot write the %s: %s\n", what, std::strerror(errno));
    return 1;
  }
  return 0;
}

// Arguments: --help and --version are answered here, in every build and
// without the module; every other command line goes to the module.
int run_command_line(int argc, char **argv) {
  const cli::Parsed p = cli::parse_command_line(argc, argv);
  if (p.command == cli::Command::Version) return print(cli::version_line(), "version");
#if HARNOLT_COMMAND_LINE
  if (p.command == cli::Command::Help || p.command == cli::Command::ViewHelp) return print(cli::help_text(), "help");
  return run_module(argc, argv, p.command == cli::Command::View);
#else
  // Built without GDAL: the dialogue alone. No command runs, as with an
  // unknown one (status 2).
  if (p.command == cli::Command::Help)
    return print(
        "usage: harnolt                     (no arguments) the trilingual dialogue\n"
        "       harnolt --help | harnolt --version\n"
        "This build of harnolt has no command line (harnolt view): it was built without GDAL.\n",
        "help");
  std::fputs("harnolt: this build has no command line (harnolt view): it was built without GDAL\n", stderr);
  return 2;
#endif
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
