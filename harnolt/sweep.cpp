// The sweep: every cell outside the observation row and column is a target.
// Workers claim rows one at a time in increasing order; the marks of the walks
// form a union, so the grid does not depend on which worker walks which row.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "texts.h"
#include "visibility.h"

namespace {

class Sweep {
 public:
  Sweep(RunState &rs, Console &con) : rs_(rs), con_(con), alti1_(rs.itab[rs.i_start][rs.j_start]) {}

  // One worker: claims rows until none is left; adds its handled cells.
  void work() {
    std::uint64_t handled = 0;
    for (int i; (i = claim_row()) >= 0;) handled += walk_row(i);
    std::lock_guard<std::mutex> hold(lock_);
    handled_ += handled;
  }

  std::uint64_t handled() const { return handled_; }

 private:
  // The next row, or -1 when all are claimed. Its progress line is printed
  // under the lock, so the lines come once each, in increasing order, and
  // before any target of their row is walked.
  int claim_row() {
    std::lock_guard<std::mutex> hold(lock_);
    if (next_row_ >= rs_.nb_lig) return -1;
    const int i = next_row_++;
    if (i > 0 && i % 100 == 0) say(con_, rs_.idiom, txt::progress, {std::to_string(i)});
    return i;
  }

  // The walks toward the targets of row i; returns the cells they handled.
  std::uint64_t walk_row(int i) const {
    const int is = rs_.i_start, js = rs_.j_start;
    if (i == is) return 0;
    // Squares and the elevation difference in 64 bits: a 32-bit DEM may hold
    // elevations whose difference overflows 32 bits.
    const std::int64_t idif = i - is, idif2 = idif * idif;
    int *const itab_row = rs_.itab[i];
    std::uint64_t handled = 0;
    for (int j = 0; j < rs_.nb_col; ++j) {
      if (j == js) continue;
      const std::int64_t jdif = j - js;
      const double dist = std::sqrt(static_cast<double>(idif2 + jdif * jdif));
      const std::int64_t dif_alt = static_cast<std::int64_t>(itab_row[j]) - alti1_;
      const double pas = static_cast<double>(dif_alt) / dist;
      const LastCell last = sight_line::walk(is, js, i, j, pas, rs_.itab, rs_.tab);
      handled += static_cast<std::uint64_t>(std::max(std::abs(last.i - is), std::abs(last.j - js))) + 1;
    }
    return handled;
  }

  RunState &rs_;
  Console &con_;
  const int alti1_;
  std::mutex lock_;
  int next_row_ = 0;
  std::uint64_t handled_ = 0;
};

}  // namespace

unsigned sweep_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void treatment(RunState &rs, Console &con) { treatment(rs, con, sweep_thread_count()); }

std::uint64_t treatment(RunState &rs, Console &con, unsigned threads) {
  say(con, rs.idiom, txt::sweep_heading);
  for (int i = 0; i < rs.nb_lig; ++i) std::fill(rs.tab[i], rs.tab[i] + rs.nb_col, 0);
  // The observation block; row 0 and column 0 are left out, the last row and
  // column are not.
  for (int i = rs.i_start - 1; i <= rs.i_start + 1; ++i)
    for (int j = rs.j_start - 1; j <= rs.j_start + 1; ++j)
      if (i > 0 && i < rs.nb_lig && j > 0 && j < rs.nb_col) rs.tab[i][j] = 1;

  Sweep sweep(rs, con);
  std::vector<std::thread> helpers;
  // The calling thread is a worker too. A helper that cannot be started
  // leaves its share to the others.
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back([&sweep] { sweep.work(); });
    } catch (const std::system_error &) {
      break;
    }
  }
  sweep.work();
  for (std::thread &t : helpers) t.join();
  return sweep.handled();
}
