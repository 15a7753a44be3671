// The executor's pool: helper threads started once, each waiting for a job
// with a free seat.
#include <algorithm>
#include <new>

#include "engine/walk_sweep.h"
#include "engine/workers.h"

namespace harnolt {

// The loop starts at 1 because the thread that calls run() works too: for 4 threads, at most 3
// helpers are started.
Executor::Impl::Impl(unsigned threads) {
  // A helper that cannot be started leaves the pool smaller.
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers_.emplace_back([this] { serve(); });
    } catch (const std::exception &) {
      break;
    }
  }
}

Executor::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so that a helper between testing its condition and going to sleep cannot
    // miss the wake-up.
    closing_ = true;
  }
  posted_.notify_all();
  for (std::thread &t : helpers_) t.join();
}

void Executor::Impl::serve() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    posted_.wait(hold, [this] { return closing_ || !jobs_.empty(); });
    if (closing_) return;
    Job *job = jobs_.front();
    // The last seat taken unlists the job, so each queued job has a free seat.
    if (--job->seats == 0) jobs_.pop_front();
    // Counted before the lock is released: the job lives on the stack of run(), which returns only
    // once this is back to 0.
    ++job->running;
    hold.unlock();
    std::exception_ptr failure;
    try {
      (*job->work)();
    } catch (...) {
      failure = std::current_exception();
    }
    hold.lock();
    if (failure && !job->failure) job->failure = failure;
    if (--job->running == 0) job->finished.notify_all();
  }
}

void Executor::Impl::run(unsigned n, const std::function<void()> &work) {
  // The caller fills one place itself: n = 8 on 4 threads leaves 3 seats.
  const unsigned seats = std::min(n, threads()) - 1;
  if (seats == 0) {
    work();
    return;
  }
  Job job{&work, seats, 0, nullptr, {}};
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(&job);
  }
  if (seats == 1) posted_.notify_one();
  else posted_.notify_all();
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_lock<std::mutex> hold(lock_);
  // Seats no helper took by now stay empty: the work is done.
  if (job.seats > 0) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  job.seats = 0;
  job.finished.wait(hold, [&job] { return job.running == 0; });
  // The caller's own exception goes first, then the first one a helper stored.
  if (!failure) failure = job.failure;
  hold.unlock();
  if (failure) std::rethrow_exception(failure);
}

Executor::Executor(unsigned threads) : impl_(nullptr) {
  try {
    impl_ = std::make_unique<Impl>(threads > 0 ? threads : engine::hardware_threads());
  } catch (...) {
    // Without a pool, threads() reports 1.
    impl_.reset();
  }
}

Executor::~Executor() = default;

unsigned Executor::threads() const noexcept { return impl_ ? impl_->threads() : 1; }

}  // namespace harnolt
