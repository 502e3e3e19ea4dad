// The track hook: how another module (the stem mixer) replaces the decoded signal
// of the current track, and the crossfade the decoder thread runs when it changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quelp::audio::hook {

// Shared by reference counting between the engine and the decoder thread; must be
// usable from any thread. Called only on the decoder thread, never under a lock of
// the engine.
class TrackHook {
 public:
  virtual ~TrackHook() = default;
  // A short description for debugging output.
  virtual std::string describe() const = 0;
  // Replaces `samples` (interleaved, `channels` of 1 or 2, whole frames) in place.
  // `position` is the source frame at which the block starts (the file's rate).
  virtual void process(std::uint64_t position, std::size_t channels, std::span<float> samples) = 0;
  // How far decoding may run ahead of playback while this hook is installed; none
  // means no limit.
  virtual std::optional<std::chrono::nanoseconds> max_lead() const = 0;
};

using HookPtr = std::shared_ptr<TrackHook>;

// Owned by the decoder thread. When the installed hook changes (compared by
// identity; two empty values are equal), the old and the new signal (no hook = the
// decoded input) are mixed with linear ramps over 20 ms of source frames, and both
// keep receiving the blocks until the fade ends.
class HookTransition {
 public:
  HookTransition();
  // `hook` is the hook installed now, `rate` the source rate in Hz, `channels` the
  // interleaving of `samples` (0 changes nothing).
  void process(const HookPtr& hook, std::uint64_t position, std::size_t channels, std::uint32_t rate,
               std::span<float> samples);

  // For tests: the voices now mixed and the frames of fade still to go.
  std::size_t voices() const { return voices_.size(); }
  std::size_t remaining() const { return remaining_; }

 private:
  std::vector<std::pair<HookPtr, float>> voices_;
  std::vector<float> scratch_;
  std::vector<float> input_;
  HookPtr current_;
  std::size_t remaining_ = 0;
  std::size_t length_ = 1;
};

}  // namespace quelp::audio::hook
