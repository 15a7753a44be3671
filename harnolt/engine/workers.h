// Work shared among threads: the calling thread and up to threads - 1
// helpers run the same function, which claims its pieces of work itself, so
// the work gets done on however many threads do start.
#ifndef HARNOLT_ENGINE_WORKERS_H
#define HARNOLT_ENGINE_WORKERS_H

#include <system_error>
#include <thread>
#include <vector>

namespace engine {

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

}  // namespace engine

#endif
