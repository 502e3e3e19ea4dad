// A 32-bit float kept as its bit pattern in a lock-free 32-bit atomic.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace quelp::audio {

class AtomicF32 {
 public:
  constexpr AtomicF32(float value = 0.0f) : bits_(std::bit_cast<std::uint32_t>(value)) {}
  float load(std::memory_order order = std::memory_order_relaxed) const {
    return std::bit_cast<float>(bits_.load(order));
  }
  void store(float value, std::memory_order order = std::memory_order_relaxed) {
    bits_.store(std::bit_cast<std::uint32_t>(value), order);
  }

 private:
  std::atomic<std::uint32_t> bits_;
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
};

}  // namespace quelp::audio
