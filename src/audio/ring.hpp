// The sample ring between the decoder thread (its only producer) and the output
// callback (its only consumer): a lock-free queue of interleaved f32 samples. The
// consumer never waits, locks or allocates. The producer may take back what the
// consumer has not reached yet (`Producer::cut`), for which it waits at most for
// one pop in progress to end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <utility>

namespace quelp::audio::ring {

namespace detail {
struct State {
  explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), data(new float[capacity]) {}
  const std::size_t capacity;
  std::unique_ptr<float[]> data;
  alignas(64) std::atomic<std::size_t> written{0};  // samples ever pushed and not taken back (producer)
  // While the producer takes samples back: the consumer reads no further than this.
  std::atomic<std::size_t> limit{std::numeric_limits<std::size_t>::max()};
  alignas(64) std::atomic<std::size_t> read{0};     // samples ever popped (consumer)
  std::atomic<std::uint64_t> pops{0};               // odd while the consumer moves `read`
};

// The end the consumer may read up to. Inside a pop: `limit` is read before
// `written`, so a cut either waits for this pop or is seen by it.
inline std::size_t readable_end(const State& s) {
  const std::size_t limit = s.limit.load(std::memory_order_seq_cst);
  return std::min(s.written.load(std::memory_order_acquire), limit);
}

// Copies `n` samples between the ring at `offset` (wrapping) and a flat buffer.
inline void copy_in(State& s, std::size_t offset, const float* src, std::size_t n) {
  const std::size_t at = offset % s.capacity;
  const std::size_t first = std::min(n, s.capacity - at);
  std::memcpy(s.data.get() + at, src, first * sizeof(float));
  std::memcpy(s.data.get(), src + first, (n - first) * sizeof(float));
}
inline void copy_out(const State& s, std::size_t offset, float* dst, std::size_t n) {
  const std::size_t at = offset % s.capacity;
  const std::size_t first = std::min(n, s.capacity - at);
  std::memcpy(dst, s.data.get() + at, first * sizeof(float));
  std::memcpy(dst + first, s.data.get(), (n - first) * sizeof(float));
}
}  // namespace detail

class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  // Pushes as many samples of `in` as there is room for; answers how many.
  std::size_t push(std::span<const float> in) {
    const std::size_t w = s_->written.load(std::memory_order_relaxed);
    const std::size_t r = s_->read.load(std::memory_order_acquire);
    const std::size_t n = std::min(in.size(), s_->capacity - (w - r));
    if (n == 0) return 0;
    detail::copy_in(*s_, w, in.data(), n);
    s_->written.store(w + n, std::memory_order_release);
    return n;
  }
  std::size_t size() const {
    return s_->written.load(std::memory_order_relaxed) - s_->read.load(std::memory_order_acquire);
  }
  std::size_t room() const { return s_->capacity - size(); }
  std::size_t capacity() const { return s_->capacity; }
  // Samples ever pushed and not taken back: the index of the next sample pushed.
  std::size_t written() const { return s_->written.load(std::memory_order_relaxed); }
  // Samples the consumer has taken so far.
  std::size_t consumed() const { return s_->read.load(std::memory_order_acquire); }
  // Takes back every sample from index `at` (at most written()) that the consumer
  // has not taken yet. Answers where the ring now ends: `at`, or the consumer's
  // position when it was already past `at`. Producer thread only.
  std::size_t cut(std::size_t at) {
    detail::State& s = *s_;
    at = std::min(at, written());
    s.limit.store(at, std::memory_order_seq_cst);
    // A pop that began before the limit was set may still read up to the old end.
    const std::uint64_t pops = s.pops.load(std::memory_order_seq_cst);
    if (pops & 1)
      while (s.pops.load(std::memory_order_acquire) == pops) std::this_thread::yield();
    const std::size_t end = std::max(at, s.read.load(std::memory_order_acquire));
    s.written.store(end, std::memory_order_release);
    s.limit.store(std::numeric_limits<std::size_t>::max(), std::memory_order_release);
    return end;
  }
  explicit operator bool() const { return bool(s_); }

 private:
  std::shared_ptr<detail::State> s_;
};

class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  // Samples waiting now (a pop may find fewer, when the producer takes some back).
  std::size_t size() const {
    const std::size_t end = detail::readable_end(*s_);
    const std::size_t r = s_->read.load(std::memory_order_relaxed);
    return end > r ? end - r : 0;
  }
  // Pops up to out.size() samples; answers how many.
  std::size_t pop(std::span<float> out) {
    detail::State& s = *s_;
    s.pops.fetch_add(1, std::memory_order_seq_cst);
    const std::size_t r = s.read.load(std::memory_order_relaxed);
    const std::size_t end = detail::readable_end(s);
    const std::size_t n = end > r ? std::min(out.size(), end - r) : 0;
    if (n > 0) {
      detail::copy_out(s, r, out.data(), n);
      s.read.store(r + n, std::memory_order_release);
    }
    s.pops.fetch_add(1, std::memory_order_release);
    return n;
  }
  // Drops everything waiting, re-reading the producer's position until it stops moving.
  void clear() {
    detail::State& s = *s_;
    s.pops.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      const std::size_t end = detail::readable_end(s);
      if (end > s.read.load(std::memory_order_relaxed)) s.read.store(end, std::memory_order_release);
      if (detail::readable_end(s) == end) break;
    }
    s.pops.fetch_add(1, std::memory_order_release);
  }
  std::size_t capacity() const { return s_->capacity; }
  explicit operator bool() const { return bool(s_); }

 private:
  std::shared_ptr<detail::State> s_;
};

// A ring of `capacity` samples.
inline std::pair<Producer, Consumer> make(std::size_t capacity) {
  auto s = std::make_shared<detail::State>(capacity);
  return {Producer(s), Consumer(s)};
}

}  // namespace quelp::audio::ring
