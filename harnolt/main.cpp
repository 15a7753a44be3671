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

// The command line is the module libharnolt_cli.so: beside the program in
// the build tree, in HARNOLT_MODULE_DIR from it (../lib/harnolt) once
// installed. Only those two places, so that no other copy is ever taken.
int run_module(int argc, char **argv) {
  const std::string folder = own_folder();
  if (folder.empty()) {
    std::fprintf(stderr, "harnolt: cannot load the command line: the program's own folder is unknown\n");
    return 1;
  }
  const std::string beside = folder + "libharnolt_cli.so";
  const std::string installed = folder + HARNOLT_MODULE_DIR "/libharnolt_cli.so";
  const std::string &path = access(beside.c_str(), F_OK) == 0 ? beside : installed;
  if (access(path.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "harnolt: cannot load the command line: neither %s nor %s exists\n", beside.c_str(),
                 installed.c_str());
    return 1;
  }
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Entry = int (*)(int, const char *const *);
  Entry entry = module != nullptr ? reinterpret_cast<Entry>(dlsym(module, "harnolt_command_line")) : nullptr;
  if (entry == nullptr) {
    std::fprintf(stderr, "harnolt: cannot load the command line: %s\n", dlerror());
    return 1;
  }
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
  return run_module(argc, argv);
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
