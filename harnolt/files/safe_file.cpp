#include "files/safe_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary files alive now, in storage a signal handler may read.
constexpr int kSlots = 4;
char slot_path[kSlots][4096];
volatile std::sig_atomic_t slot_used[kSlots];

termios saved_mode;
volatile std::sig_atomic_t raw_fd = -1;

void remember(const std::string &path) {
  if (path.size() >= sizeof slot_path[0]) return;
  for (int k = 0; k < kSlots; ++k)
    if (!slot_used[k]) {
      std::memcpy(slot_path[k], path.c_str(), path.size() + 1);
      slot_used[k] = 1;
      return;
    }
}

void forget(const std::string &path) {
  for (int k = 0; k < kSlots; ++k)
    if (slot_used[k] && path == slot_path[k]) slot_used[k] = 0;
}

extern "C" void restore_remove_and_die(int sig) {
  restore_terminal();
  for (int k = 0; k < kSlots; ++k)
    if (slot_used[k]) unlink(slot_path[k]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Makes the temporary file beside final_path; its descriptor, or -1.
int make_beside(const std::string &final_path, std::string &name) {
  // A folder in the way of the final name would only show when the finished
  // file is put in place; find out before any work is done.
  struct stat st {};
  if (stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  name = final_path + ".part-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return -1;
  // mkstemp makes the file private; the finished file gets the usual mode.
  fchmod(fd, creation_mode());
  return fd;
}

}  // namespace

std::FILE *create_beside(const std::string &final_path, std::string &tmp_path, const char *mode) {
  std::string name;
  const int fd = make_beside(final_path, name);
  if (fd < 0) return nullptr;
  std::FILE *f = fdopen(fd, mode);
  if (f == nullptr) {
    const int e = errno;
    close(fd);
    std::remove(name.c_str());
    errno = e;
    return nullptr;
  }
  tmp_path = name;
  remember(tmp_path);
  return f;
}

bool reserve_beside(const std::string &final_path, std::string &tmp_path) {
  std::string name;
  const int fd = make_beside(final_path, name);
  if (fd < 0) return false;
  close(fd);
  tmp_path = name;
  remember(tmp_path);
  return true;
}

bool finish_file(std::FILE *&f) {
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  f = nullptr;
  return ok;
}

bool commit_file(std::string &tmp_path, const std::string &final_path) {
  if (std::rename(tmp_path.c_str(), final_path.c_str()) != 0) return false;
  forget(tmp_path);
  tmp_path.clear();
  return true;
}

void discard_file(std::string &tmp_path) {
  if (tmp_path.empty()) return;
  std::remove(tmp_path.c_str());
  forget(tmp_path);
  tmp_path.clear();
}

void note_raw_terminal(int fd, const termios &saved) {
  saved_mode = saved;
  raw_fd = fd;
}

void forget_raw_terminal() { raw_fd = -1; }

void restore_terminal() {
  if (raw_fd >= 0) tcsetattr(raw_fd, TCSANOW, &saved_mode);
}

void restore_terminal_and_remove_temporaries_on_signal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, restore_remove_and_die);
}
