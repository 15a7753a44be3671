// Reading answers: the "%d" and "%s" rules, what stays unread, the key wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "dialogue/console.h"

namespace {

// Runs reads over the console: 'i' a number, 'w' a word, 'k' the key wait.
// Each read gives "n:<value>", "w:<value>", "NaN" (not a number) or "End".
std::vector<std::string> reads(Console &con, const std::string &ops) {
  std::vector<std::string> got;
  for (char op : ops) {
    if (op == 'k') {
      con.key_wait();
      continue;
    }
    ReadStatus st;
    std::string text;
    if (op == 'i') {
      int v = -999;
      st = con.read_int(v);
      text = "n:" + std::to_string(v);
    } else {
      st = con.read_word(text);
      text = "w:" + text;
    }
    got.push_back(st == ReadStatus::Ok ? text : st == ReadStatus::End ? "End" : "NaN");
  }
  return got;
}

struct ReadCase {
  const char *what;
  std::string input;
  std::string ops;
  std::vector<std::string> expected;
};

const std::vector<ReadCase> read_cases = {
    {"answers typed ahead on one line", "12 34\n", "iii", {"n:12", "n:34", "End"}},
    {"blanks, tabs and line ends skipped", " \t\n\r\n  7\n", "i", {"n:7"}},
    {"signs", "-7 +5 -0", "iii", {"n:-7", "n:5", "n:0"}},
    {"the character after a number stays unread", "-7x y", "iww", {"n:-7", "w:x", "w:y"}},
    {"a word that is no number is consumed", "abc 3", "ii", {"NaN", "n:3"}},
    {"a sign alone is no number", "- 4 +x 5", "iii", {"NaN", "n:4", "NaN"}},
    {"digits then letters: the letters are the next answer", "12abc 5", "iii", {"n:12", "NaN", "n:5"}},
    {"the 32-bit limits", "2147483647 -2147483648", "ii", {"n:2147483647", "n:-2147483648"}},
    {"beyond 32 bits is no number", "2147483648 -2147483649 99999999999999999999 1", "iiii",
     {"NaN", "NaN", "NaN", "n:1"}},
    {"end of input while waiting", "", "iw", {"End", "End"}},
    {"only blanks left is the end too", "  \n\t", "w", {"End"}},
    {"a word ends at a blank, which stays unread", "site1 hill\n0\n", "wwi", {"w:site1", "w:hill", "n:0"}},
    {"a word ends at a line end", "a\tb\nc", "www", {"w:a", "w:b", "w:c"}},
    {"a long word is kept whole", std::string(600, 'x'), "w", {"w:" + std::string(600, 'x')}},
    {"the key wait takes one byte", "1\nab 2", "ikwi", {"n:1", "w:ab", "n:2"}},
    {"the key wait takes a blank too", "1 \nab", "ikw", {"n:1", "w:ab"}},
    {"the key wait returns at the end of input", "3", "ikki", {"n:3", "End"}},
};

}  // namespace

TEST(ConsoleReads, FollowTheScanfRules) {
  for (const ReadCase &c : read_cases) {
    Console con = Console::from_text(c.input, stdout, stderr);
    EXPECT_EQ(reads(con, c.ops), c.expected) << c.what;
  }
}

TEST(ConsoleReads, SameRulesThroughAPipeInSmallPieces) {
  // Input from a pipe arrives in pieces; a token may straddle two of them.
  std::string input;
  std::vector<std::string> expected;
  for (int k = 0; k < 3000; ++k) {
    input += std::to_string(k * 7919 - 10000000) + (k % 3 ? " " : "\n");
    expected.push_back("n:" + std::to_string(k * 7919 - 10000000));
  }
  input += "word";
  expected.push_back("w:word");
  expected.push_back("End");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_LT(input.size(), 65536u);  // fits in the pipe, so one write does not block
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  Console con(fds[0], stdout, stderr);
  EXPECT_EQ(reads(con, std::string(3000, 'i') + "wi"), expected);
  close(fds[0]);
}

TEST(ConsoleOutput, PrintsBytesAsGivenAndAtOnce) {
  char *buf = nullptr;
  std::size_t len = 0;
  std::FILE *out = open_memstream(&buf, &len);
  Console con = Console::from_text("", out, stderr);
  const std::string text("\tN\xFAmero de l\xEDneas   ? \r    ", 26);
  con.print(text);
  // Nothing waits in a buffer: the prompt is out before the answer is read.
  EXPECT_EQ(std::string(buf, len), text);
  std::fclose(out);
  std::free(buf);
}
