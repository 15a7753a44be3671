#include "dialogue/console.h"

#include <cerrno>

#include <termios.h>
#include <unistd.h>

#include "files/safe_file.h"

Console::Console(int in_fd, std::FILE *out, std::FILE *err) : in_(in_fd), out_(out), err_(err) {}

Console::Console(TokenReader in, std::FILE *out, std::FILE *err) : in_(std::move(in)), out_(out), err_(err) {}

Console Console::from_text(std::string input, std::FILE *out, std::FILE *err) {
  return Console(TokenReader::from_text(std::move(input)), out, err);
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

void Console::key_wait() {
  std::fflush(out_);
  const int fd = in_.fd();
  if (fd >= 0 && isatty(fd)) {
    // At a terminal the wait is for a new key: what is left of the line
    // already typed (its line end) is not a key press.
    if (in_.take_key_typed_ahead()) return;
    termios old{};
    if (tcgetattr(fd, &old) == 0) {
      termios raw = old;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      note_raw_terminal(fd, old);
      tcsetattr(fd, TCSANOW, &raw);
      char c;
      while (::read(fd, &c, 1) < 0 && errno == EINTR) {
      }
      tcsetattr(fd, TCSANOW, &old);
      forget_raw_terminal();
      return;
    }
  }
  in_.get();
}
