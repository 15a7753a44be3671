// The dialogue at a terminal, typed the way a person types: each answer only
// once its prompt is on the screen, Enter at the end of the line, and a single
// key for the key wait.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Generous: the waits end as soon as the screen shows what they wait for.
constexpr auto kPatience = std::chrono::seconds(30);

// The program on a pseudo-terminal of its own, with everything it prints.
class Terminal {
 public:
  explicit Terminal(const fs::path &cwd) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("pty");
    const std::string slave = ptsname(master_);
    const std::string bin = fs::absolute(HARNOLT_BIN).string();
    const std::string dir = cwd.string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // A session of its own with the terminal as its controlling one, as a
      // shell would start it.
      setsid();
      const int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) _exit(127);
      ioctl(fd, TIOCSCTTY, 0);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
      close(master_);
      if (chdir(dir.c_str()) != 0) _exit(127);
      char *argv[] = {const_cast<char *>(bin.c_str()), nullptr};
      execv(bin.c_str(), argv);
      _exit(127);
    }
  }

  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }

  // Reads until what came after the last wait ends with text; false when
  // the program stops or the wait runs out first.
  bool wait_for(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (out_.size() < seen_ + text.size() || out_.compare(out_.size() - text.size(), text.size(), text) != 0) {
      if (!read_some(deadline)) return false;
    }
    seen_ = out_.size();
    return true;
  }

  // Waits until the program has the terminal stop gathering a line: it is
  // waiting for one key.
  bool wait_for_key_mode() const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool line_mode_with_echo() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
  }

  void type(const std::string &keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) throw std::runtime_error("type");
  }

  // Reads to the end of the program's output; its exit status, or -1.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (read_some(deadline)) {
    }
    int ws = 0;
    // The output ends when the program closes the terminal; it exits then.
    if (waitpid(pid_, &ws, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  const std::string &screen() const { return out_; }
  // What the screen got since the last wait.
  std::string since_last_wait() const { return out_.substr(seen_); }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buf[4096];
      const ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) return false;  // EIO: the program has closed the terminal
      out_.append(buf, static_cast<std::size_t>(got));
      return true;
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  std::size_t seen_ = 0;
};

// A terminal ends every line with a carriage return and a line feed.
std::string on_screen(const std::string &text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

const std::string kMenu = "\n\n\t1 ====> Francais\n\t2 ====> Espanol\n\t3 ====> English\n\t";
const std::string kFolder = "\n\n\tName of the File Folder located in the Directory C:\\images :  ";
const std::string kName = "\n\tName of Digital Elevation Model [DEM] (without extension _m2.raw or _m4.raw) ? ";
const std::string kFormat = "\n\tDEM Format :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t";

TEST(Terminal, PersonTypesACompleteRun) {
  TempRoot root;
  root.write("images/site1/hill_m2.raw", cells16(std::vector<unsigned>(12, 300)));
  root.write("images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n25\n");
  Terminal t(root.dir());

  // Each prompt, then what the person types at it (Enter sends a carriage
  // return), then what the screen shows of it.
  struct Exchange {
    std::string prompt;
    const char *keys;
  };
  const std::vector<Exchange> dialogue = {
      {kMenu, "3\r"},
      {kFolder, "site1\r"},
      {kName, "hill\r"},
      {kFormat, "0\r"},
      {"\n\tTHE DIGITAL ELEVATION MODEL HAS :  \n\t            3 LINES\n\t        AND 4 COLUMNS\n"
       "\n\tResulting image : \n\t\t0 -----> Use of the generic name hill ? \n\t\t1 -----> Creation of a new File ? ",
       "1\r"},
      {"\n\tName of the image to be created (without any extension) ? ", "view\r"},
      // Row and column typed together: the column prompt comes at once.
      {"\n\n\tCoordinates of the chosen point : \n\t\tLine [i] ? ", "1 2\r"},
      {"\t\tColumn [j] ? "
       "\n\n\tThis program generates a binary image"
       "\n\twhere the visibility appears as a black zone (gray tone 1)"
       "\n\tBackground value :\n\t\t0 ====> black (gray tone 0)"
       "\n\t\t1 ====> white (gray tone 255)\n\t\t",
       "1\r"},
  };
  std::string expected;
  for (const Exchange &e : dialogue) {
    ASSERT_TRUE(t.wait_for(on_screen(e.prompt))) << t.screen();
    t.type(e.keys);
    std::string echo = e.keys;
    echo.back() = '\n';
    expected += e.prompt + echo;
  }
  ASSERT_EQ(t.finish(), 0) << t.screen();

  const std::string screen = t.screen();
  const std::size_t menu = screen.find(on_screen(kMenu));
  ASSERT_NE(menu, std::string::npos);
  EXPECT_EQ(screen.substr(menu), on_screen(expected + "\n\n\tTreatment \n\n"));
  EXPECT_EQ(root.read("images/site1/view_harnolt.raw"), "\1\1\xFF\1\xFF\1\1\1\1\1\1\1");
}

// Types the answers that name a DEM raster that is not there, up to the key
// wait that follows its message.
void reach_key_wait(Terminal &t) {
  ASSERT_TRUE(t.wait_for(on_screen(kMenu)));
  t.type("3\r");
  ASSERT_TRUE(t.wait_for(on_screen(kFolder)));
  t.type("site1\r");
  ASSERT_TRUE(t.wait_for(on_screen(kName)));
  t.type("nothere\r");
  ASSERT_TRUE(t.wait_for(on_screen(kFormat)));
  t.type("0\r");
  ASSERT_TRUE(t.wait_for(on_screen("0\n\n\tFile images/site1/nothere_m2.raw unknown\n"))) << t.screen();
  // The run is not over before a key is pressed, and Enter already typed
  // with the format answer does not count as that key.
  ASSERT_TRUE(t.wait_for_key_mode()) << t.screen();
}

TEST(Terminal, MissingRasterWaitsForOneKeyWithoutEcho) {
  TempRoot root;
  Terminal t(root.dir());
  reach_key_wait(t);
  t.type("q");
  EXPECT_EQ(t.finish(), 1);
  EXPECT_EQ(t.since_last_wait(), "") << "the key is not echoed, nothing follows the message";
  EXPECT_TRUE(t.line_mode_with_echo()) << "the terminal is given back as it was";
  EXPECT_EQ(root.files(), std::vector<std::string>{});
}

TEST(Terminal, InterruptDuringTheKeyWaitGivesTheTerminalBack) {
  TempRoot root;
  Terminal t(root.dir());
  reach_key_wait(t);
  t.type("\x03");  // Ctrl-C
  EXPECT_EQ(t.finish(), -1);  // ended by the signal
  EXPECT_TRUE(t.line_mode_with_echo()) << "echo and line mode are back";
  EXPECT_EQ(root.files(), std::vector<std::string>{});
}

}  // namespace
