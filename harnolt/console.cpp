#include "console.h"

#include <cerrno>
#include <climits>
#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's mode while a key wait holds it raw, so that an interrupt
// can give the user the terminal back as it was.
termios saved_mode;
volatile std::sig_atomic_t raw_fd = -1;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void restore_terminal() {
  if (raw_fd >= 0) tcsetattr(raw_fd, TCSANOW, &saved_mode);
}

Console::Console(int in_fd, std::FILE *out, std::FILE *err) : fd_(in_fd), out_(out), err_(err) {}

Console Console::from_text(std::string input, std::FILE *out, std::FILE *err) {
  Console c(-1, out, err);
  c.buf_ = std::move(input);
  c.eof_ = true;
  return c;
}

void Console::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Console::error(std::string_view text) {
  std::fflush(out_);  // keep the dialogue and the message in the order they were made
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

bool Console::fill() {
  if (eof_) return false;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // end of input, or an input that cannot be read: both end the dialogue
    return false;
  }
}

int Console::peek() {
  if (pos_ == buf_.size() && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

int Console::get() {
  int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

ReadStatus Console::read_int(int &value) {
  int c = peek();
  while (c >= 0 && is_blank(c)) {
    ++pos_;
    c = peek();
  }
  if (c < 0) return ReadStatus::End;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++pos_;
    c = peek();
  }
  bool digits = false, overflow = false;
  long long v = 0;
  while (c >= '0' && c <= '9') {
    digits = true;
    if (!overflow) {
      v = v * 10 + (c - '0');
      if (v > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
    ++pos_;
    c = peek();
  }
  if (negative) v = -v;
  if (!digits || overflow || v > INT_MAX) {
    // Not a number we can hold: drop the rest of the word so that asking
    // again meets fresh input instead of the same text.
    while (c >= 0 && !is_blank(c)) {
      ++pos_;
      c = peek();
    }
    return ReadStatus::NotNumber;
  }
  value = static_cast<int>(v);
  return ReadStatus::Ok;
}

ReadStatus Console::read_word(std::string &word) {
  int c = peek();
  while (c >= 0 && is_blank(c)) {
    ++pos_;
    c = peek();
  }
  if (c < 0) return ReadStatus::End;
  word.clear();
  while (c >= 0 && !is_blank(c)) {
    word.push_back(static_cast<char>(c));
    ++pos_;
    c = peek();
  }
  return ReadStatus::Ok;
}

void Console::key_wait() {
  std::fflush(out_);
  if (fd_ >= 0 && isatty(fd_)) {
    // At a terminal the wait is for a new key: what is left of the line
    // already typed (its line end) is not a key press.
    buf_.erase(0, pos_);
    pos_ = 0;
    std::size_t nl = buf_.find('\n');
    buf_.erase(0, nl == std::string::npos ? buf_.size() : nl + 1);
    if (!buf_.empty()) {
      ++pos_;  // a key typed ahead on a later line counts
      return;
    }
    termios old{};
    if (tcgetattr(fd_, &old) == 0) {
      termios raw = old;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      saved_mode = old;
      raw_fd = fd_;
      tcsetattr(fd_, TCSANOW, &raw);
      char c;
      while (::read(fd_, &c, 1) < 0 && errno == EINTR) {
      }
      tcsetattr(fd_, TCSANOW, &old);
      raw_fd = -1;
      return;
    }
  }
  get();
}
