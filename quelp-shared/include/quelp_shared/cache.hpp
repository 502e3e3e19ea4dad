// The stems cache: one key directory per track and engine, with meta.json and the
// raw stereo s16le stem files. Both the player and the add-on name files through
// these functions so that they agree.
#pragma once

#include "quelp_shared/stem.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelp_shared::cache {

struct Analysis {
  std::string engine;
  std::string path;
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  std::vector<StemDef> stems;
  std::uint64_t created = 0;
  std::uint64_t bytes = 0;
  std::string generation;
  bool operator==(const Analysis&) const = default;
};

// The largest meta.json that `load` reads; a larger one counts as no analysis.
inline constexpr std::size_t kMaxMetaBytes = 4 << 20;

// Empty, or one plain path component.
bool valid_generation(std::string_view generation);

std::optional<Analysis> read_analysis(std::string_view text);
std::string write_analysis(const Analysis& analysis);

// The text the key is the hash of; exposed so tests can check it against sha256sum.
std::optional<std::string> key_text(const std::filesystem::path& track, std::string_view engine);
std::optional<std::string> key(const std::filesystem::path& track, std::string_view engine);

std::optional<Analysis> load(const std::filesystem::path& cache_dir, std::string_view key);
std::filesystem::path stem_path(const std::filesystem::path& cache_dir, std::string_view key,
                                std::string_view generation, std::size_t index);
std::uint64_t size(const std::filesystem::path& dir);
void clear(const std::filesystem::path& cache_dir, std::optional<std::string_view> key);

}  // namespace quelp_shared::cache
