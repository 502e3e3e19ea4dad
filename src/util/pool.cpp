/*
 * Runs queued jobs on detached threads that start on demand and leave after ten idle seconds. The
 * queue and counters are guarded by one mutex, and the destructor waits on it until the last
 * worker has gone.
 */
#include "util/pool.hpp"

#include <chrono>
#include <thread>

#include "util/threads.hpp"

namespace quelp {

Pool::Pool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

Pool::~Pool() {
  std::unique_lock l(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(l, [this] { return threads_ == 0; });
}

void Pool::submit(std::function<void()> job) {
  std::unique_lock l(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    // Counted before the lock is dropped, so submits running at once cannot pass the cap together.
    ++threads_;
    l.unlock();
    if (!spawn_detached("quelp-blocking", [this] { worker(); })) {
      std::lock_guard g(mutex_);
      --threads_;
    }
  }
}

void Pool::worker() {
  using namespace std::chrono_literals;
  std::unique_lock l(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(l, 10s, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    // Stopping does not drop work: a worker leaves only when the queue is empty.
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    l.lock();
  }
  --threads_;
  drained_.notify_all();
}

}  // namespace quelp
