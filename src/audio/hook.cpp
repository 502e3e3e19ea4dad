/*
 * Keeps a list of voices, each a hook with its current gain, and mixes them while a change of hook
 * fades. An empty hook stands for the decoded input, which is the sole voice at the start.
 */
#include "audio/hook.hpp"

#include <algorithm>

namespace quelp::audio::hook {

HookTransition::HookTransition() { voices_.emplace_back(nullptr, 1.0f); }

void HookTransition::process(const HookPtr& hook, std::uint64_t position, std::size_t channels, std::uint32_t rate,
                             std::span<float> samples) {
  if (channels == 0) return;
  if (hook != current_) {
    current_ = hook;
    length_ = remaining_ = std::max<std::size_t>(rate / 50, 1);
    // A hook that returns in mid-fade is still listed and ramps on from its present gain, without
    // a jump.
    const bool known = std::any_of(voices_.begin(), voices_.end(), [&](const auto& v) { return v.first == hook; });
    if (!known) voices_.emplace_back(hook, 0.0f);
  }
  if (remaining_ == 0) {
    if (current_) current_->process(position, channels, samples);
    return;
  }
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return;  // the fade starts with the next block that has frames

  input_.assign(samples.begin(), samples.end());
  std::fill(samples.begin(), samples.end(), 0.0f);
  const std::size_t step = std::min(remaining_, frames);
  const float remaining = float(remaining_);
  for (auto& [voice, gain] : voices_) {
    scratch_.assign(input_.begin(), input_.end());
    if (voice) voice->process(position, channels, scratch_);
    const float target = voice == current_ ? 1.0f : 0.0f;
    const float g0 = gain;
    const std::size_t n = std::min(samples.size(), scratch_.size());
    for (std::size_t i = 0; i < n; ++i) {
      // At 44100 Hz a fade lasts 882 frames. A first block of 512 ends at 512/882 = 0.58; the next
      // ramps from there over the 370 left, then holds the target.
      const float t = std::min(float(i / channels + 1) / remaining, 1.0f);
      samples[i] += (g0 + t * (target - g0)) * scratch_[i];
    }
    gain = g0 + (target - g0) * float(step) / remaining;
  }
  remaining_ -= step;
  std::erase_if(voices_, [](const auto& v) { return !(v.second > 0.0f); });
}

}  // namespace quelp::audio::hook
