// What the player and the stem-separation add-on share about one stem, and the
// text helpers both sides need to agree on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelp_shared {

struct StemDef {
  std::string id;
  std::string kind;
  std::optional<std::string> parent;
  std::optional<std::uint32_t> hz;
  bool operator==(const StemDef&) const = default;
};

bool valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart: the bytes
// E2 82 78 give U+FFFD followed by "x".
std::string utf8_lossy(std::string_view bytes);

}  // namespace quelp_shared
