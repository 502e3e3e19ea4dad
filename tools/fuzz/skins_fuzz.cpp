// skin.json and skin packages on any bytes: the reader and the ZIP collector never
// crash, and what they pass on keeps the package and token rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "skins/skins.hpp"

using namespace quelp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The low bit of the first byte chooses the ZIP or the JSON reader, so one corpus covers both.
  if (data[0] & 1) {
    auto files = skins::from_zip_reader(rest);
    if (!files) return 0;
    if (files->empty() || files->size() > skins::MAX_SKIN_FILES) __builtin_trap();
    std::uint64_t total = 0;
    int json = 0;
    for (auto& [name, bytes] : *files) {
      if (name.find('/') != std::string::npos || name.empty()) __builtin_trap();
      // skin.json is exempt from the image size limit, but its bytes still count towards the
      // total.
      if (name == "skin.json") ++json;
      else if (!skins::is_image(name) || bytes.size() > skins::MAX_SKIN_IMAGE) __builtin_trap();
      total += bytes.size();
    }
    if (json != 1 || total > skins::MAX_SKIN_TOTAL) __builtin_trap();
    return 0;
  }
  auto file = skins::parse_detailed(rest);
  if (!file) return 0;
  // The glass section is optional; a null pointer stands for its absence and is skipped.
  for (const auto* map : {&file->tokens, file->glass ? &file->glass->tokens : nullptr}) {
    if (!map) continue;
    for (auto& [k, v] : skins::clean(*map)) {
      std::string lower = v;
      // Only ASCII letters are lowered, so that URL( is caught like url(; the forbidden characters
      // and the 600-byte limit are checked on the value as returned.
      for (auto& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower.find("url(") != std::string::npos || lower.find("image-set(") != std::string::npos ||
          v.find_first_of(";{}<>\\@") != std::string::npos || v.size() > 600 || k.size() > 40)
        __builtin_trap();
    }
  }
  // These results are dropped: the calls only have to survive whatever the parser accepted.
  if (file->glass) (void)skins::window_glass(*file->glass);
  (void)skins::folder_name(file->name);
  return 0;
}
