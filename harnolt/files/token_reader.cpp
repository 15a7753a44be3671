/*
 * Serves integers, words and single bytes from one buffer, filled from a descriptor or once from a
 * given text. The read methods look at the next byte through peek, which calls fill only when buf_
 * is used up, and move pos_ on when they accept it. End of input and a failed read both set eof_,
 * after which fill leaves the descriptor alone.
 */
#include "files/token_reader.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

TokenReader::TokenReader(int fd) : fd_(fd) {}

TokenReader TokenReader::from_text(std::string input) {
  TokenReader r(-1);
  r.buf_ = std::move(input);
  r.eof_ = true;
  return r;
}

bool TokenReader::fill() {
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
    eof_ = true;  // end of input, or an input that cannot be read: both end the reading
    return false;
  }
}

int TokenReader::peek() {
  if (pos_ == buf_.size() && !fill()) return -1;
  // Without the cast a byte 0xFF could come out as -1 and pass for the end of input.
  return static_cast<unsigned char>(buf_[pos_]);
}

int TokenReader::get() {
  int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

ReadStatus TokenReader::read_int(int &value) {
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
      // One past INT_MAX is let through because the sign is applied later: -2147483648 fits,
      // 2147483648 is refused below. Once the flag is set v stops growing, however many digits
      // follow.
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

ReadStatus TokenReader::read_word(std::string &word) {
  int c = peek();
  while (c >= 0 && is_blank(c)) {
    ++pos_;
    c = peek();
  }
  if (c < 0) return ReadStatus::End;
  word.clear();
  while (c >= 0 && !is_blank(c)) {
    if (word.size() < kMaxWord) word.push_back(static_cast<char>(c));
    ++pos_;
    c = peek();
  }
  return ReadStatus::Ok;
}

// With "\nab\n" left after an answer, the line end goes, 'a' is taken and "b\n" stays. Only bytes
// already buffered count: fill is not called, so this does not wait.
bool TokenReader::take_key_typed_ahead() {
  buf_.erase(0, pos_);
  pos_ = 0;
  const std::size_t nl = buf_.find('\n');
  buf_.erase(0, nl == std::string::npos ? buf_.size() : nl + 1);
  if (buf_.empty()) return false;
  ++pos_;
  return true;
}
