/*
 * Gives the tests throwaway folders, runs the built program as a child process, and packs integers
 * into little-endian bytes. A captured run writes its input to a file in a TempRoot of its own,
 * spawns the child with its streams redirected, waits for it, and reads the output files into a
 * RunResult before that folder is removed. start_harnolt stops after the spawn, so its caller must
 * wait for the process id it returns. A failed spawn throws, while a program that fails or dies
 * shows up in the status.
 */
#include "harness.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "harnolt-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir_ can take the name only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // A test may have made a folder read-only; give the rights back first.
  for (auto &e : fs::recursive_directory_iterator(dir_, ec))
    if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

void TempRoot::write(const std::string &rel, const std::string &bytes) const {
  fs::path p = dir_ / rel;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes can be read back as soon
  // as write returns. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, just like an empty one; exists() tells them apart.
std::string TempRoot::read(const std::string &rel) const {
  std::ifstream in(dir_ / rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> TempRoot::files() const {
  std::vector<std::string> v;
  // Lexically: a file the program renames or removes while we look would
  // make a canonical path fail.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory(ec)) v.push_back(it->path().lexically_relative(dir_).string());
  // Directory order is unspecified, so sorting is what lets tests compare whole lists.
  std::sort(v.begin(), v.end());
  return v;
}

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

pid_t start_harnolt(const fs::path &cwd, int in_fd, const fs::path &out, const fs::path &err,
                    const std::vector<std::string> &args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 0 does not inherit close-on-exec, so it survives into the program even
  // when in_fd itself is closed there.
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added. With the folder change last, relative out and
  // err paths still resolve against the caller's folder.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const std::string bin = harnolt_bin();
  std::vector<char *> argv{const_cast<char *>(bin.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn");
  return pid;
}

std::string harnolt_bin() {
  const char *other = std::getenv("HARNOLT_BIN");
  // An empty variable counts as unset. The path is made absolute here because the child changes
  // folder before it executes the program.
  return fs::absolute(other != nullptr && *other != '\0' ? other : HARNOLT_BIN).string();
}

RunResult run_harnolt(const fs::path &cwd, const std::string &input, const RunSetup &how) {
  TempRoot io;
  const fs::path in = io.path("stdin"), out = io.path("stdout"), err = io.path("stderr");
  io.write("stdin", input);
  const int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) throw std::runtime_error("open stdin");
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  // close_outputs takes precedence over broken_stdout. No output files are created then, so both
  // strings come back empty.
  if (how.close_outputs) {
    posix_spawn_file_actions_addclose(&fa, 1);
    posix_spawn_file_actions_addclose(&fa, 2);
  } else {
    if (how.broken_stdout) {
      // Close-on-exec keeps the child from inheriting the read end, which would otherwise count as
      // a reader and keep the pipe from breaking.
      if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const std::string bin = harnolt_bin();
  std::vector<std::string> args;
  if (how.shell.empty()) args = {bin};
  else args = {"/bin/sh", "-c", how.shell + "; exec \"$0\"", bin};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_fd);
  if (pipe_fds[0] >= 0) {
    close(pipe_fds[0]);  // nobody reads: every write to standard output meets a broken pipe
    close(pipe_fds[1]);
  }
  if (rc != 0) throw std::runtime_error("spawn");
  int ws = 0;
  bool killed = false;
  // waitpid returns 0 while the child runs. The count adds up sleeps, not clock time: 60 s means
  // 12000 polls of 5 ms, and the real wait can be somewhat longer.
  for (int waited_ms = 0; waitpid(pid, &ws, WNOHANG) == 0; waited_ms += 5) {
    if (waited_ms >= how.timeout_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      killed = true;
      break;
    }
    usleep(5000);
  }
  RunResult r;
  r.out = slurp(out);
  r.err = slurp(err);
  // The child may exit by itself between the last poll and the kill; checking killed still reports
  // that run as -1. Output written before a kill is kept.
  r.status = !killed && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

namespace {

RunResult run_with(const fs::path &cwd, const std::string &input, const std::vector<std::string> &args) {
  // Streams go through files beside the working folder, so the program sees
  // a plain pipe-less input and nothing can block.
  TempRoot io;
  const fs::path in = io.path("stdin"), out = io.path("stdout"), err = io.path("stderr");
  io.write("stdin", input);

  const int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) throw std::runtime_error("open stdin");
  const pid_t pid = start_harnolt(cwd, in_fd, out, err, args);
  close(in_fd);
  int ws = 0;
  // Waits with no time limit, unlike the run that takes a RunSetup.
  waitpid(pid, &ws, 0);

  RunResult r;
  r.out = slurp(out);
  r.err = slurp(err);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

}  // namespace

RunResult run_harnolt(const fs::path &cwd, const std::string &input) { return run_with(cwd, input, {}); }

RunResult run_harnolt_args(const fs::path &cwd, const std::vector<std::string> &args) {
  return run_with(cwd, "", args);
}

// Puts the low byte first and drops bits above 16: 70000 is 0x11170, giving bytes 70 11.
std::string cells16(const std::vector<unsigned> &v) {
  std::string s;
  for (unsigned x : v) {
    s += static_cast<char>(x & 0xFF);
    s += static_cast<char>((x >> 8) & 0xFF);
  }
  return s;
}

std::string cells32(const std::vector<int> &v) {
  std::string s;
  for (int x : v) {
    // Going through unsigned gives negative values their two's complement bytes: -2 becomes FE FF
    // FF FF.
    auto u = static_cast<unsigned>(x);
    for (int b = 0; b < 4; ++b) s += static_cast<char>((u >> (8 * b)) & 0xFF);
  }
  return s;
}
