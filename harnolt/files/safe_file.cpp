#include "files/safe_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

// The temporary files and folders alive now, where a signal handler can
// reach them: a list that only grows, its nodes allocated outside any
// handler and never freed, each one marked dead when its temporary is gone
// and taken again for a later one. A handler reads only live nodes, through
// atomics that need no lock.
enum NodeState : int { kFree = 0, kLive = 1, kWriting = 2 };

struct Node {
  std::atomic<Node *> next{nullptr};
  std::atomic<int> state{kWriting};
  bool folder = false;
  std::size_t capacity = 0;
  char *path = nullptr;
};

std::atomic<Node *> registry{nullptr};

void remember(const std::string &path, bool folder = false) {
  for (Node *n = registry.load(std::memory_order_acquire); n != nullptr; n = n->next.load(std::memory_order_acquire)) {
    int expected = kFree;
    if (n->capacity > path.size() && n->state.compare_exchange_strong(expected, kWriting)) {
      std::memcpy(n->path, path.c_str(), path.size() + 1);
      n->folder = folder;
      n->state.store(kLive, std::memory_order_release);
      return;
    }
  }
  Node *n = new Node;
  n->capacity = path.size() + 1;
  n->path = new char[n->capacity];
  std::memcpy(n->path, path.c_str(), path.size() + 1);
  n->folder = folder;
  Node *head = registry.load(std::memory_order_relaxed);
  do n->next.store(head, std::memory_order_relaxed);
  while (!registry.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
  n->state.store(kLive, std::memory_order_release);
}

void forget(const std::string &path) {
  for (Node *n = registry.load(std::memory_order_acquire); n != nullptr; n = n->next.load(std::memory_order_acquire))
    if (n->state.load(std::memory_order_acquire) == kLive && path == n->path) {
      int expected = kLive;
      n->state.compare_exchange_strong(expected, kFree);
    }
}

// Empties a folder of its files and removes it, with system calls only: a
// signal handler's way to read a folder.
void remove_folder_now(const char *folder) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      const long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
        at += d->d_reclen;
        if (d->d_type != DT_DIR) unlinkat(fd, d->d_name, 0);  // a subfolder holds what must outlive a crash
      }
    }
    close(fd);
  }
  rmdir(folder);
}

void remove_temporaries_now() {
  // Files first, then folders, whose files may have been listed on their own.
  for (int pass = 0; pass < 2; ++pass)
    for (Node *n = registry.load(std::memory_order_acquire); n != nullptr;
         n = n->next.load(std::memory_order_acquire))
      if (n->state.load(std::memory_order_acquire) == kLive && n->folder == (pass == 1)) {
        if (n->folder) remove_folder_now(n->path);
        else unlink(n->path);
      }
}

termios saved_mode;
volatile std::sig_atomic_t raw_fd = -1;

// Steps that must not be cut by the clean-up of a signal (a set of files
// being renamed into place, a temporary made and registered) run as
// critical steps: the thread's own signals wait until the step is over, and
// a handler on another thread waits for it too before it removes anything;
// a step that would start once a handler is at work never starts.
std::atomic<int> critical_steps{0};
std::atomic<bool> ending{false};

class Critical {
 public:
  Critical() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
    ++critical_steps;
    if (ending) {
      // The process is ending by a signal on another thread: wait for it.
      --critical_steps;
      for (;;) pause();
    }
  }
  ~Critical() {
    --critical_steps;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  Critical(const Critical &) = delete;
  Critical &operator=(const Critical &) = delete;

 private:
  sigset_t old_;
};

extern "C" void restore_remove_and_die(int sig, siginfo_t *info, void *) {
  const int saved_errno = errno;
  ending = true;
  // A fault of this very thread cannot wait; a signal sent waits for the
  // critical steps of other threads, for two seconds at most.
  if (info == nullptr || info->si_code <= 0 || (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL))
    for (int k = 0; k < 2000 && critical_steps.load() > 0; ++k) {
      const timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
  restore_terminal();
  remove_temporaries_now();
  // The default action once the handler returns: a signal sent is delivered
  // again as soon as it is unblocked, a fault happens again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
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
  const Critical step;  // made and registered as one step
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
  const Critical step;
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
  struct sigaction sa {};
  sa.sa_sigaction = restore_remove_and_die;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  // The other ending signals wait while the handler removes the temporaries.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

void end_now(int status) {
  restore_terminal();
  remove_temporaries_now();
  _exit(status);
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
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~PairCommit() {
    if (fd_ >= 0) close(fd_);  // gives the lock back
  }
  PairCommit(const PairCommit &) = delete;
  PairCommit &operator=(const PairCommit &) = delete;

 private:
  Critical step_;  // first made, last gone
  int fd_ = -1;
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

// ---------------------------------------------------------------------------
// Temporary folders and sets of files.

bool make_temporary_folder(const std::string &final_path, std::string &folder) {
  struct stat st {};
  if (stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  const std::size_t slash = final_path.rfind('/');
  std::string name = (slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1)) + ".part-XXXXXX";
  // Private to the run, as mkdtemp makes it; the files in it get the usual
  // mode. Made and registered as one step.
  const Critical step;
  if (mkdtemp(name.data()) == nullptr) return false;
  folder = name;
  remember(folder, true);
  return true;
}

void discard_folder(std::string &folder) {
  if (folder.empty()) return;
  std::vector<std::string> names;
  if (files_in_folder(folder, names))
    for (const std::string &n : names) unlink((folder + "/" + n).c_str());
  rmdir((folder + "/old").c_str());
  rmdir(folder.c_str());
  forget(folder);
  folder.clear();
}

bool files_in_folder(const std::string &folder, std::vector<std::string> &names) {
  names.clear();
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return false;
  while (const dirent *e = readdir(d)) {
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

namespace {

// rename(2) that fails with EEXIST rather than replace an existing name; by
// a hard link on a file system without the flag.
int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to) {
  if (syscall(SYS_renameat2, from_dir, from, to_dir, to, 1u /* RENAME_NOREPLACE */) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  unlinkat(from_dir, from, 0);
  return 0;
}

bool exists_at(int dir, const std::string &name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Flushes one file of the folder to the disk.
int sync_at(int dir, const std::string &name) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return e;
}

// An open folder, closed at the end of its scope.
struct Dir {
  int fd;
  explicit Dir(const std::string &path) : fd(open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Dir() {
    if (fd >= 0) close(fd);
  }
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;
};

}  // namespace

SetCommit commit_set(const std::string &folder, const std::string &dest_dir, const std::vector<std::string> &names,
                     bool replace, const std::vector<std::string> &earlier_extra) {
  SetCommit r;
  const Dir from(folder), to(dest_dir);
  if (from.fd < 0 || to.fd < 0) {
    r.error = errno;
    r.which = names.empty() ? std::string() : names.front();
    return r;
  }
  // The data on the disk before any name changes: a power cut after the
  // renames must not find empty files under the final names.
  for (const std::string &n : names)
    if (const int e = sync_at(from.fd, n); e != 0) return {e, n};
  PairCommit hold(dest_dir.empty() ? "." : dest_dir);

  if (!replace) {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (const int e = rename_noreplace(from.fd, names[k].c_str(), to.fd, names[k].c_str()); e != 0) {
        // Take back what went in: those names held nothing before.
        for (std::size_t j = 0; j < k; ++j) renameat(to.fd, names[j].c_str(), from.fd, names[j].c_str());
        return {e, names[k]};
      }
    fsync(to.fd);
    return r;
  }

  // The earlier files stay reachable in a subfolder, which a crash handler
  // leaves alone, until every new file is in place.
  if (mkdirat(from.fd, "old", 0700) != 0) return {errno, names.empty() ? std::string() : names.front()};
  const Dir old(folder + "/old");
  std::vector<std::string> all = names;
  for (const std::string &n : earlier_extra)
    if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
  std::vector<char> kept(all.size(), 0), moved(all.size(), 0);
  const auto put_back = [&](std::size_t placed) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      const char *n = all[j].c_str();
      if (j < placed) {
        // A new file in place: the earlier one back over it, or the name freed.
        if (kept[j] || moved[j]) renameat(old.fd, n, to.fd, n);
        else renameat(to.fd, n, from.fd, n);
      } else if (moved[j]) {
        renameat(old.fd, n, to.fd, n);
      } else if (kept[j]) {
        unlinkat(old.fd, n, 0);
      }
    }
  };
  int e = old.fd < 0 ? errno : 0;
  std::string which;
  for (std::size_t j = 0; e == 0 && j < all.size(); ++j) {
    if (!exists_at(to.fd, all[j])) continue;
    which = all[j];
    if (linkat(to.fd, all[j].c_str(), old.fd, all[j].c_str(), 0) == 0) kept[j] = 1;
    else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == EXDEV) {
      // No hard links here: the earlier file moves aside instead.
      if (renameat(to.fd, all[j].c_str(), old.fd, all[j].c_str()) == 0) moved[j] = 1;
      else e = errno;
    } else {
      e = errno;
    }
  }
  if (e != 0) {
    put_back(0);
    unlinkat(from.fd, "old", AT_REMOVEDIR);
    return {e, which};
  }
  for (std::size_t k = 0; k < names.size(); ++k)
    if (renameat(from.fd, names[k].c_str(), to.fd, names[k].c_str()) != 0) {
      e = errno;
      put_back(k);
      unlinkat(from.fd, "old", AT_REMOVEDIR);
      return {e, names[k]};
    }
  // The earlier result's files that the new set does not have go too.
  for (std::size_t j = names.size(); j < all.size(); ++j)
    if (kept[j]) unlinkat(to.fd, all[j].c_str(), 0);
  for (std::size_t j = 0; j < all.size(); ++j)
    if (kept[j] || moved[j]) unlinkat(old.fd, all[j].c_str(), 0);
  unlinkat(from.fd, "old", AT_REMOVEDIR);
  fsync(to.fd);
  return r;
}
