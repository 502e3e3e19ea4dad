// The lyrics readers on any bytes: the time stamp, LRC and SRT parsers and the
// LRCLIB reply reader answer or refuse, never crash, and keep their limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lyrics/lyrics.hpp"
#include "lyrics/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quelp::lyrics::parse_time(text);
  if (auto doc = quelp::lyrics::parsed(text, "file", "k", "a", "t")) {
    if (doc->lines.empty() || doc->lines.size() > quelp::lyrics::kMaxLines) __builtin_trap();
    for (std::size_t i = 1; i < doc->lines.size(); ++i)
      if (doc->synced && *doc->lines[i].at < *doc->lines[i - 1].at) __builtin_trap();
    (void)quelp::lyrics::to_json(*doc).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  auto srt = quelp::lyrics::parse_srt(text);
  for (std::size_t i = 1; i < srt.size(); ++i)
    if (*srt[i].at < *srt[i - 1].at) __builtin_trap();
  (void)quelp::lyrics::read_reply(text);
  return 0;
}
