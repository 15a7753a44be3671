// Work shared among threads: the calling thread and up to threads - 1
// helpers run the same function, which claims its pieces of work itself, so
// the work gets done on however many threads do start.
#ifndef HARNOLT_ENGINE_WORKERS_H
#define HARNOLT_ENGINE_WORKERS_H

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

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

template <typename Work>
void run_on_threads(unsigned threads, const Work &work) {
  std::vector<std::thread> helpers;
  // A helper that cannot be started leaves its share to the others.
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back([&work] { work(); });
    } catch (const std::system_error &) {
      break;
    }
  }
  work();
  for (std::thread &t : helpers) t.join();
}

// Calls work(b) for every b in [0, n), each once, on up to `threads` threads
// (no more than there are b): bands of rows of a grid, say.
template <typename Work>
void in_bands(int n, unsigned threads, const Work &work) {
  std::atomic<int> next{0};
  run_on_threads(std::min(std::max(1u, threads), static_cast<unsigned>(std::max(n, 1))), [&] {
    for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(b);
  });
}

}  // namespace engine

#endif
