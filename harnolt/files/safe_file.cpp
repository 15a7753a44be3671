#include "files/safe_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary files alive now, in storage a signal handler may read.
constexpr int kSlots = 8;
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
  // A short name of its own in the same folder: any final name the file
  // system accepts, even one near its length limit, can have a temporary.
  const std::size_t slash = final_path.rfind('/');
  name = (slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1)) + ".part-XXXXXX";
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

namespace {

// The folder of a path, for its lock.
std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Holds an exclusive lock on a folder, and the signals that would end the
// program, for the lifetime of the object.
class PairCommit {
 public:
  explicit PairCommit(const std::string &folder) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~PairCommit() {
    if (fd_ >= 0) close(fd_);  // gives the lock back
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  PairCommit(const PairCommit &) = delete;
  PairCommit &operator=(const PairCommit &) = delete;

 private:
  int fd_ = -1;
  sigset_t old_;
};

}  // namespace

bool commit_pair(std::string &tmp_first, const std::string &final_first, std::string &tmp_second,
                 const std::string &final_second, bool &second_failed) {
  second_failed = false;
  PairCommit hold(folder_of(final_first));
  // The earlier first file stays reachable under a name of its own until the
  // second is in place, so that a failed second rename can put it back.
  std::string backup;
  struct stat st {};
  if (lstat(final_first.c_str(), &st) == 0) {
    const std::string dir = folder_of(final_first);
    backup = (dir == "." ? std::string() : dir) + ".part-XXXXXX";
    const int fd = mkstemp(backup.data());
    if (fd < 0) return false;
    close(fd);
    // link() will not replace the name just made, so rename the old file's
    // second link over it.
    std::string hold_name = backup + "-old";
    if (link(final_first.c_str(), hold_name.c_str()) != 0 || std::rename(hold_name.c_str(), backup.c_str()) != 0) {
      unlink(hold_name.c_str());
      unlink(backup.c_str());
      return false;
    }
  }
  if (std::rename(tmp_first.c_str(), final_first.c_str()) != 0) {
    if (!backup.empty()) unlink(backup.c_str());
    return false;
  }
  forget(tmp_first);
  tmp_first.clear();
  if (std::rename(tmp_second.c_str(), final_second.c_str()) != 0) {
    second_failed = true;
    // Put the earlier first file back, or take the new one away: the pair
    // under the final names stays the one that was there.
    if (!backup.empty()) std::rename(backup.c_str(), final_first.c_str());
    else unlink(final_first.c_str());
    return false;
  }
  forget(tmp_second);
  tmp_second.clear();
  if (!backup.empty()) unlink(backup.c_str());
  return true;
}

void survive_broken_pipes_and_size_limits() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      const int got = open("/dev/null", O_RDWR);
      if (got >= 0 && got != fd) close(got);
    }
}
