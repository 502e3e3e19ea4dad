// The sample ring, with the producer taking back what the consumer has not taken
// while the consumer pops on another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "audio/ring.hpp"

namespace quelp::audio {
namespace {

// Frames of (index, generation): the producer pushes index i of the current
// generation, and after each cut starts a new generation at the index the ring
// now ends. The consumer must see every index once, in order, and never a sample
// of a generation that a later cut had taken back: for each cut of generation g
// ending at e, every index at or past e that the consumer took is of generation g
// or later.
TEST(Ring, ACutNeverTakesBackWhatTheConsumerTook) {
  constexpr std::size_t kFrames = 400000;
  auto [producer, consumer] = ring::make(2 * 512);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> count{0};
  std::vector<std::pair<float, float>> taken;
  taken.reserve(kFrames);
  std::thread reader([&, consumer = std::move(consumer)]() mutable {
    std::mt19937 random(3);
    std::vector<float> out(2 * 64);
    while (taken.size() < kFrames && !done.load()) {
      const std::size_t want = 2 * (1 + random() % 64);
      const std::size_t n = consumer.pop(std::span<float>(out.data(), want));
      ASSERT_EQ(n % 2, 0u);
      for (std::size_t i = 0; i < n; i += 2) taken.emplace_back(out[i], out[i + 1]);
      count.store(taken.size());
      if (n == 0) std::this_thread::yield();
    }
  });

  struct Cut {
    std::size_t end;
    float generation;
  };
  std::vector<Cut> cuts;
  std::mt19937 random(5);
  std::size_t next = 0;
  float generation = 0;
  while (next < kFrames + 1024) {
    const float frame[2] = {float(next), generation};
    if (producer.push(std::span<const float>(frame, 2)) == 2) {
      ++next;
    } else {
      std::this_thread::yield();
    }
    if (random() % 97 == 0) {
      const std::size_t consumed = producer.consumed() / 2;
      const std::size_t at = consumed + random() % (next - consumed + 1);
      const std::size_t end = producer.cut(at * 2);
      ASSERT_EQ(end % 2, 0u);
      ASSERT_GE(end / 2, at);
      next = end / 2;
      generation += 1;
      cuts.push_back({next, generation});
    }
    if (count.load() >= kFrames) break;
  }
  done = true;
  reader.join();

  ASSERT_GT(cuts.size(), 100u);
  for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i].first, float(i)) << "gap or repeat";
  // The newest generation each index must have at least.
  std::vector<float> least(taken.size() + 1, 0.0f);
  for (const Cut& cut : cuts)
    if (cut.end < least.size()) least[cut.end] = std::max(least[cut.end], cut.generation);
  for (std::size_t i = 1; i < least.size(); ++i) least[i] = std::max(least[i], least[i - 1]);
  for (std::size_t i = 0; i < taken.size(); ++i)
    ASSERT_GE(taken[i].second, least[i]) << "index " << i << " was taken back after the consumer took it";
}

}  // namespace
}  // namespace quelp::audio
