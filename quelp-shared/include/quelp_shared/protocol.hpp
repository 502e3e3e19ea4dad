// The wire format between the player and the stem-separation add-on: one request
// line from the player, event lines back, and the plain line "cancel".
#pragma once

#include "quelp_shared/cache.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quelp_shared::protocol {

inline constexpr std::string_view kCancelLine = "cancel\n";

struct InfoRequest {
  std::filesystem::path data_dir;
};
struct AnalyzeRequest {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::string key;
  std::string source;
  std::filesystem::path input;
  std::uint32_t sample_rate = 0;
};
struct SplitRequest {
  std::filesystem::path cache_dir;
  std::string key;
  std::string id;
};
struct MergeRequest {
  std::filesystem::path cache_dir;
  std::string key;
  std::string id;
};
using Request = std::variant<InfoRequest, AnalyzeRequest, SplitRequest, MergeRequest>;

struct Info {
  std::string engine;
  bool supported = false;
  std::uint64_t missing_bytes = 0;
  bool operator==(const Info&) const = default;
};

struct InfoEvent {
  Info info;
};
struct PhaseEvent {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
// No analysis: the add-on stopped because of a cancel.
struct DoneEvent {
  std::optional<cache::Analysis> analysis;
};
struct ErrorEvent {
  std::string message;
};
using Event = std::variant<InfoEvent, PhaseEvent, DoneEvent, ErrorEvent>;

// One compact line ending in a line feed; fails only for a path that is not UTF-8.
std::expected<std::string, std::string> write_request(const Request& request);
// The add-on's side. `line` is without its line feed; a trailing CR is dropped.
std::optional<Request> read_request(std::string_view line);

std::optional<Event> read_event(std::string_view line);
// The add-on's side of events.
std::string write_event(const Event& event);

}  // namespace quelp_shared::protocol
