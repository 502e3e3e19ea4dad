/*
 * Mixes several raw audio files into one float block. Opening pairs files and controls by index,
 * and each processing call then clears the block, adds every audible stem at its current level and
 * clamps the sum. Controls are atomics that other threads may change during a block, while file
 * positions and last gains stay under the mutex. Each reader remembers where its file stands, so
 * consecutive blocks read on without seeking.
 */
#include "deconstruct/mixer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quelp::deconstruct::mixer {

Reader::Reader(Reader&& o) noexcept
    : scratch(std::move(o.scratch)), buffer(std::move(o.buffer)), file(o.file), pos(o.pos), gain(o.gain) {
  o.file = nullptr;
}

Reader::~Reader() {
  // Runs before the members are destroyed, so the stdio buffer outlives the stream using it.
  if (file) std::fclose(file);
}

std::expected<std::shared_ptr<StemMix>, std::string> StemMix::open(const std::vector<StemDef>& stems,
                                                                   const std::vector<std::filesystem::path>& paths,
                                                                   std::uint64_t frames) {
  auto mix = std::make_shared<StemMix>();
  mix->frames_ = frames;
  mix->readers_.reserve(paths.size());
  for (const auto& p : paths) {
    Reader r;
    r.file = std::fopen(p.c_str(), "rbe");
    if (!r.file)
      return std::unexpected("nie mogę otworzyć ścieżki " + p.string() + ": " + std::strerror(errno));
    r.buffer.resize(65536);
    std::setvbuf(r.file, r.buffer.data(), _IOFBF, r.buffer.size());
    mix->readers_.push_back(std::move(r));
  }
  for (const auto& def : stems) {
    // Atomics cannot be moved; on the heap a Control also keeps its address as the vector grows.
    auto c = std::make_unique<Control>();
    c->def = def;
    mix->controls_.push_back(std::move(c));
  }
  return mix;
}

std::string StemMix::describe() const {
  return "StemMix(" + std::to_string(controls_.size()) + " stems, " + std::to_string(frames_) + " frames)";
}

Control* StemMix::control(std::string_view id) {
  for (auto& c : controls_)
    if (c->def.id == id) return c.get();
  return nullptr;
}

std::vector<StemState> StemMix::state() const {
  std::vector<StemState> out;
  for (const auto& c : controls_) out.push_back({c->def, c->level.load(), c->muted.load(), c->solo.load()});
  return out;
}

void StemMix::process(std::uint64_t position, std::size_t channels, std::span<float> samples) noexcept {
  if (channels == 0) return;
  const std::size_t F = samples.size() / channels;
  std::fill(samples.begin(), samples.end(), 0.0f);
  if (position >= frames_) return;
  bool any_solo = false;
  for (const auto& c : controls_) any_solo = any_solo || c->solo.load(std::memory_order_relaxed);

  std::lock_guard lock(inner_);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(F, frames_ - position));
  const std::size_t count = std::min(readers_.size(), controls_.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto& r = readers_[i];
    const auto& c = *controls_[i];
    float t = c.level.load(std::memory_order_relaxed);
    if (c.muted.load(std::memory_order_relaxed) || (any_solo && !c.solo.load(std::memory_order_relaxed))) t = 0.0f;
    // NaN marks a reader that has not played yet: it starts at the target level with no ramp.
    float p = std::isnan(r.gain) ? t : r.gain;
    r.gain = t;
    // A stem just silenced still has p above zero, so it is read once more to fade out. After that
    // its file is left alone, and kUnknown forces a seek when it returns.
    if (t == 0.0f && p == 0.0f) {
      r.pos = kUnknown;
      continue;
    }
    if (r.pos != position) {
      // A frame is two 16-bit samples, 4 bytes; the bound keeps position * 4 within off_t.
      if (position > static_cast<std::uint64_t>(INT64_MAX) / 4 ||
          fseeko(r.file, static_cast<off_t>(position * 4), SEEK_SET) != 0)
        continue;
      r.pos = position;
    }
    const std::size_t bytes = n * 4;
    // Grows to the largest block once; no allocation after that.
    if (r.scratch.size() < bytes) {
      try {
        r.scratch.resize(bytes);
      } catch (...) {
        continue;
      }
    }
    if (std::fread(r.scratch.data(), 1, bytes, r.file) != bytes) {
      std::clearerr(r.file);
      r.pos = kUnknown;
      continue;
    }
    r.pos += n;
    // Ramps linearly over the block against clicks: from 0 to 1 with F = 4, the gains are 0.25,
    // 0.5, 0.75, 1.
    const float step = (t - p) / static_cast<float>(std::max<std::size_t>(F, 1));
    const char* src = r.scratch.data();
    for (std::size_t j = 0; j < n; ++j) {
      std::int16_t lr[2];
      std::memcpy(lr, src + j * 4, 4);
      const float g = p + static_cast<float>(j + 1) * step;
      const float L = static_cast<float>(lr[0]) / 32768.0f, R = static_cast<float>(lr[1]) / 32768.0f;
      if (channels == 1) {
        samples[j] += (L + R) * 0.5f * g;
      } else {
        // Channels past the second keep the zeros from the fill.
        samples[j * channels] += L * g;
        samples[j * channels + 1] += R * g;
      }
    }
  }
  for (auto& s : samples) s = std::clamp(s, -1.0f, 1.0f);
}

}  // namespace quelp::deconstruct::mixer
