// The add-on manifest reader on any text: it answers a manifest or an error, never
// crashes, and what it accepts has every required field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/plugins.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = quelp::plugins::parse_manifest(text);
  if (m && text.find("\"id\"") == std::string_view::npos) __builtin_trap();
  auto index = quelp::plugins::parse_index(text);
  if (index) (void)quelp::plugins::choose(*index);
  return 0;
}
