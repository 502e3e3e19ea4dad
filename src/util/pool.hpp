// The blocking pool: slow work (files, decoding, network, waits) runs here, never
// on the GUI thread. Threads are added while every worker is busy (up to a cap)
// and leave after a while without work, so a long wait never starves short jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quelp {

class Pool {
 public:
  explicit Pool(std::size_t max_threads = 64);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `job`; any thread. A job must not let an exception escape (callers wrap).
  void submit(std::function<void()> job);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quelp
