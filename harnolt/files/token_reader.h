// Words and decimal integers read the way "%s" and "%d" read them, through a
// buffer of our own over a file descriptor, so that a key wait and the reads
// can share one stream: an answer typed ahead stays for the next read.
#ifndef HARNOLT_FILES_TOKEN_READER_H
#define HARNOLT_FILES_TOKEN_READER_H

#include <cstddef>
#include <string>

enum class ReadStatus {
  Ok,         // a value was read
  NotNumber,  // a "%d" read met a word that is no 32-bit decimal integer; the word is consumed
  End,        // the input ended before a token began
};

class TokenReader {
 public:
  explicit TokenReader(int fd);
  // A reader whose whole input is the given text.
  static TokenReader from_text(std::string input);

  // Blanks, tabs and line ends are skipped; an optional sign and digits make
  // the number; the first other character stays unread.
  ReadStatus read_int(int &value);
  // Skips blanks, then takes everything up to the next blank, which stays
  // unread. A word keeps its first kMaxWord characters; the rest of a longer
  // one is read and dropped, never stored, so an endless answer costs no
  // memory.
  ReadStatus read_word(std::string &word);
  // Longer than any path the system takes (PATH_MAX is 4096 with its end).
  static constexpr std::size_t kMaxWord = 4095;

  int fd() const { return fd_; }
  // For a reader over a text: the offset of the first character not read.
  std::size_t offset() const { return pos_; }
  // One byte of the input, or -1 at its end.
  int get();
  // Drops what is left of the line already read, its line end included. Then
  // takes one byte if more was typed ahead, and says whether it did.
  bool take_key_typed_ahead();

 private:
  int peek();
  bool fill();
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

#endif
