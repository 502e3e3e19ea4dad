// The sample ring between the decoder thread (its only producer) and the output
// callback (its only consumer): a lock-free queue of interleaved f32 samples. The
// producer never waits inside it; the consumer never waits, locks or allocates.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace quelp::audio::ring {

namespace detail {
struct State {
  explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), data(new float[capacity]) {}
  const std::size_t capacity;
  std::unique_ptr<float[]> data;
  alignas(64) std::atomic<std::size_t> written{0};  // samples ever pushed (producer)
  alignas(64) std::atomic<std::size_t> read{0};     // samples ever popped (consumer)
};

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
  explicit operator bool() const { return bool(s_); }

 private:
  std::shared_ptr<detail::State> s_;
};

class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  // Samples waiting now.
  std::size_t size() const {
    return s_->written.load(std::memory_order_acquire) - s_->read.load(std::memory_order_relaxed);
  }
  // Pops up to out.size() samples; answers how many.
  std::size_t pop(std::span<float> out) {
    const std::size_t r = s_->read.load(std::memory_order_relaxed);
    const std::size_t w = s_->written.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), w - r);
    if (n == 0) return 0;
    detail::copy_out(*s_, r, out.data(), n);
    s_->read.store(r + n, std::memory_order_release);
    return n;
  }
  // Drops everything waiting, re-reading the producer's position until it stops moving.
  void clear() {
    for (;;) {
      const std::size_t w = s_->written.load(std::memory_order_acquire);
      s_->read.store(w, std::memory_order_release);
      if (s_->written.load(std::memory_order_acquire) == w) return;
    }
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
