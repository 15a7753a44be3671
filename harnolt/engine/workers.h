// Work shared among threads: the calling thread and up to threads - 1
// helpers run the same function, which claims its pieces of work itself, so
// the work gets done on however many threads do start. The helpers come from
// a pool that outlives the call (harnolt::Executor) when one is given, else
// they are started for the call.
#ifndef HARNOLT_ENGINE_WORKERS_H
#define HARNOLT_ENGINE_WORKERS_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/viewshed.h"

namespace harnolt {

// A pool of helper threads waiting for calls. A call posts one job that up
// to n - 1 helpers may join while it lasts; the caller works on it too, so
// a call never waits for a helper to become free, and calls made from
// inside a call (or from many threads at once) cannot deadlock.
struct Executor::Impl {
  explicit Impl(unsigned threads);
  ~Impl();
  unsigned threads() const { return 1 + static_cast<unsigned>(helpers_.size()); }
  // Runs work on the calling thread and on up to n - 1 helpers; returns
  // once every thread that started it is done. The first exception thrown
  // by any of them is thrown again here.
  void run(unsigned n, const std::function<void()> &work);

 private:
  struct Job {
    const std::function<void()> *work;
    unsigned seats;    // helpers that may still join
    unsigned running;  // helpers inside work
    std::exception_ptr failure;
    std::condition_variable finished;
  };
  void serve();

  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<Job *> jobs_;
  bool closing_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace harnolt

namespace engine {

// A lock for sections of a few dozen instructions that many threads enter
// every few microseconds: waiting threads spin a while, then yield, rather
// than go to sleep in the kernel and wake up late.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire);)
      while (held_.load(std::memory_order_relaxed))
        if (++spins > 64) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The threads a computation may use: at most `threads`, from the pool when
// there is one.
struct Team {
  unsigned threads = 1;
  harnolt::Executor::Impl *pool = nullptr;
};

// Runs work on the team; the first exception of any thread is thrown again
// in the caller once all are done.
template <typename Work>
void run_on_threads(const Team &team, const Work &work) {
  const unsigned threads = std::max(1u, team.threads);
  if (team.pool != nullptr) {
    const std::function<void()> f = [&work] { work(); };
    team.pool->run(threads, f);
    return;
  }
  std::vector<std::thread> helpers;
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto guarded = [&] {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  // A helper that cannot be started leaves its share to the others.
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back(guarded);
    } catch (const std::system_error &) {
      break;
    }
  }
  guarded();
  for (std::thread &t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

template <typename Work>
void run_on_threads(unsigned threads, const Work &work) {
  run_on_threads(Team{threads, nullptr}, work);
}

// Calls work(b) for every b in [0, n), each once, on up to the team's
// threads (no more than there are b): bands of rows of a grid, say.
template <typename Work>
void in_bands(int n, const Team &team, const Work &work) {
  std::atomic<int> next{0};
  Team t = team;
  t.threads = std::min(std::max(1u, team.threads), static_cast<unsigned>(std::max(n, 1)));
  run_on_threads(t, [&] {
    for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(b);
  });
}

template <typename Work>
void in_bands(int n, unsigned threads, const Work &work) {
  in_bands(n, Team{threads, nullptr}, work);
}

// Progress reported from many threads without a lock: each thread raises
// the mark of what is done, and whichever holds the token reports every
// step from the last one reported up to the mark, so the steps come once
// each, in order, from one thread at a time, and no thread waits for the
// one reporting. A report that returns false stops the work: stopped()
// turns true for every thread.
class Reporter {
 public:
  // report(step) for steps 0, 1, ... up to the mark; none when report is empty.
  explicit Reporter(std::function<bool(std::int64_t)> report) : report_(std::move(report)) {}

  // Steps [0, mark) may be reported.
  void reach(std::int64_t mark) {
    std::int64_t m = mark_.load(std::memory_order_relaxed);
    if (m >= mark) return;  // nothing new: the thread that raised it reports it
    // In one total order with the token's release and the mark's check after
    // it below: a mark raised just as the holder lets go is seen by one of
    // the two.
    while (m < mark && !mark_.compare_exchange_weak(m, mark, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    if (report_) catch_up();
  }
  // Steps [0, mark) reported, all of them: once the workers are done, by
  // the one thread left.
  void finish(std::int64_t mark) {
    reach(mark);
    if (report_) catch_up();
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  void stop() { stop_.store(true, std::memory_order_relaxed); }

 private:
  void catch_up() {
    while (!token_.exchange(true, std::memory_order_seq_cst)) {
      const std::int64_t mark = mark_.load(std::memory_order_acquire);
      for (; reported_ < mark && !stopped(); ++reported_)
        if (!report_(reported_)) stop();
      const std::int64_t done = reported_;
      token_.store(false, std::memory_order_seq_cst);
      // A mark raised while the token was held is reported by this thread
      // unless another takes the token first.
      if (stopped() || mark_.load(std::memory_order_seq_cst) <= done) return;
    }
  }

  std::function<bool(std::int64_t)> report_;
  std::atomic<std::int64_t> mark_{0};
  std::atomic<bool> token_{false};
  std::atomic<bool> stop_{false};
  std::int64_t reported_ = 0;  // under the token
};

// Rows handed out in order and finished in any order: the first row not yet
// finished bounds those final from the top, for a writer that follows the
// run. report(top) is called, under a lock, each time that bound moves;
// nothing is kept or locked when report is empty.
class FinalTop {
 public:
  FinalTop(std::int64_t rows, std::function<void(std::int64_t top)> report)
      : rows_(rows), report_(std::move(report)), done_(report_ ? static_cast<std::size_t>(rows) : 0) {}

  void finished(std::int64_t row) {
    if (!report_) return;
    std::lock_guard<std::mutex> hold(lock_);
    done_[static_cast<std::size_t>(row)] = 1;
    const std::int64_t was = top_;
    while (top_ < rows_ && done_[static_cast<std::size_t>(top_)]) ++top_;
    if (top_ != was) report_(top_);
  }

 private:
  std::int64_t rows_;
  std::function<void(std::int64_t)> report_;
  std::vector<char> done_;
  std::mutex lock_;
  std::int64_t top_ = 0;
};

}  // namespace engine

#endif
