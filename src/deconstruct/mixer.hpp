// The live stem mix: replaces the decoded signal of the current track with its
// cached stems, each with its own level, mute and solo.
#pragma once

#include "audio/hook.hpp"
#include "quelp_shared/stem.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelp::deconstruct::mixer {

using quelp_shared::StemDef;

// Written by window requests, read by the decoder thread without a lock.
struct Control {
  StemDef def;
  std::atomic<float> level{1.0f};
  std::atomic<bool> muted{false};
  std::atomic<bool> solo{false};
};

struct StemState {
  StemDef def;
  float level = 1.0f;
  bool muted = false;
  bool solo = false;
};

inline constexpr std::uint64_t kUnknown = UINT64_MAX;

struct Reader {
  std::vector<char> scratch;
  std::vector<char> buffer;  // the file's read buffer, 64 KiB
  std::FILE* file = nullptr;
  std::uint64_t pos = 0;
  float gain = __builtin_nanf("");
  Reader() = default;
  Reader(Reader&& o) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();
};

class StemMix final : public audio::hook::TrackHook {
 public:
  static std::expected<std::shared_ptr<StemMix>, std::string> open(const std::vector<StemDef>& stems,
                                                                   const std::vector<std::filesystem::path>& paths,
                                                                   std::uint64_t frames);
  std::string describe() const override;
  void process(std::uint64_t position, std::size_t channels, std::span<float> samples) noexcept override;
  std::optional<std::chrono::nanoseconds> max_lead() const override { return std::chrono::milliseconds(250); }

  std::vector<StemState> state() const;
  // The first control of this id, or none.
  Control* control(std::string_view id);
  std::vector<std::unique_ptr<Control>>& controls() { return controls_; }
  std::uint64_t frames() const { return frames_; }

 private:
  std::vector<std::unique_ptr<Control>> controls_;
  std::uint64_t frames_ = 0;
  std::mutex inner_;
  std::vector<Reader> readers_;
};

}  // namespace quelp::deconstruct::mixer
