// The console layer: prompts shown at once, answers read the way "%d" and "%s"
// read them, and the key wait.
#ifndef HARNOLT_CONSOLE_H
#define HARNOLT_CONSOLE_H

#include <cstdio>
#include <string>
#include <string_view>

enum class ReadStatus {
  Ok,         // a value was read
  NotNumber,  // a "%d" read met a word that is no 32-bit decimal integer; the word is consumed
  End,        // the input ended before a token began
};

// Input is read through a buffer of our own over a file descriptor, so that
// the key wait and the reads share one stream: an answer typed ahead stays
// for the next read, as with scanf.
class Console {
 public:
  // in_fd: where answers come from; out: dialogue; err: new messages.
  Console(int in_fd, std::FILE *out, std::FILE *err);
  // A console whose whole input is the given text (for tests).
  static Console from_text(std::string input, std::FILE *out, std::FILE *err);

  void print(std::string_view text);  // byte for byte, flushed at once
  void error(std::string_view text);  // standard error, flushed at once

  // Blanks, tabs and line ends are skipped; an optional sign and digits make
  // the number; the first other character stays unread.
  ReadStatus read_int(int &value);
  // Skips blanks, then takes everything up to the next blank, which stays unread.
  ReadStatus read_word(std::string &word);
  // One key press, not echoed, on a terminal; one byte of the input otherwise.
  // Returns at once at the end of the input.
  void key_wait();

  std::FILE *out() const { return out_; }

 private:
  int peek();
  int get();
  bool fill();

  int fd_;
  std::FILE *out_;
  std::FILE *err_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Gives the terminal back its mode if a key wait holds it; safe in a signal
// handler.
void restore_terminal();

#endif
