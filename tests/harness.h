// Runs the built program the way a user's script does: in a working folder of
// its own with an images/ root, answers on standard input, both output
// streams and the exit status kept.
#ifndef HARNOLT_TESTS_HARNESS_H
#define HARNOLT_TESTS_HARNESS_H

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fs = std::filesystem;

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when the program did not exit normally
};

// A fresh working folder under the system's temporary folder, removed at the end.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const fs::path &dir() const { return dir_; }
  fs::path path(const std::string &rel) const { return dir_ / rel; }
  // Writes bytes to a file below the folder, making its folders.
  void write(const std::string &rel, const std::string &bytes) const;
  std::string read(const std::string &rel) const;
  bool exists(const std::string &rel) const { return fs::exists(dir_ / rel); }
  // Every file below the folder, relative, sorted.
  std::vector<std::string> files() const;

 private:
  fs::path dir_;
};

// Runs the program in cwd with the given standard input.
RunResult run_harnolt(const fs::path &cwd, const std::string &input);
// Runs the program in cwd with these arguments and an empty standard input.
RunResult run_harnolt_args(const fs::path &cwd, const std::vector<std::string> &args);

// How a run is started, beyond its input.
struct RunSetup {
  std::string shell;           // run through /bin/sh after these commands (ulimit ...), when not empty
  bool close_outputs = false;  // standard output and error closed at the start
  bool broken_stdout = false;  // standard output a pipe nobody reads
  int timeout_s = 60;          // killed after this long; status -1
};
RunResult run_harnolt(const fs::path &cwd, const std::string &input, const RunSetup &how);

// The program under test: HARNOLT_BIN from the build, or the environment's
// HARNOLT_BIN when set (to run the tests against another build).
std::string harnolt_bin();

// Starts the program in cwd with in_fd as its standard input and both output
// streams written to the given files, with the given arguments; returns its
// process id. Descriptors the caller keeps should be close-on-exec.
pid_t start_harnolt(const fs::path &cwd, int in_fd, const fs::path &out, const fs::path &err,
                    const std::vector<std::string> &args = {});

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// reserve more address space than a memory limit leaves and report leaks
// and races of their own.
inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Little-endian cells.
std::string cells16(const std::vector<unsigned> &v);
std::string cells32(const std::vector<int> &v);

#endif
