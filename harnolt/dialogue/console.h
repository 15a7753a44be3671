// The console layer: prompts shown at once, answers read the way "%d" and "%s"
// read them, and the key wait.
#ifndef HARNOLT_DIALOGUE_CONSOLE_H
#define HARNOLT_DIALOGUE_CONSOLE_H

#include <cstdio>
#include <string>
#include <string_view>

#include "files/token_reader.h"

// Answers and the key wait share one buffered stream over the input, so an
// answer typed ahead stays for the next read, as with scanf.
class Console {
 public:
  // in_fd: where answers come from; out: dialogue; err: new messages.
  Console(int in_fd, std::FILE *out, std::FILE *err);
  // A console whose whole input is the given text (for tests).
  static Console from_text(std::string input, std::FILE *out, std::FILE *err);

  void print(std::string_view text);  // byte for byte, flushed at once
  void error(std::string_view text);  // standard error, flushed at once

  ReadStatus read_int(int &value) { return in_.read_int(value); }
  ReadStatus read_word(std::string &word) { return in_.read_word(word); }
  // One key press, not echoed, on a terminal; one byte of the input otherwise.
  // Returns at once at the end of the input.
  void key_wait();

 private:
  Console(TokenReader in, std::FILE *out, std::FILE *err);

  TokenReader in_;
  std::FILE *out_;
  std::FILE *err_;
};

#endif
