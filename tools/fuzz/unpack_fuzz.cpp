// The package unpacker on any bytes, into a fresh temporary folder: it never
// crashes, and nothing appears beside the staging folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/plugins.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = [] {
    std::string t = (fs::temp_directory_path() / "quelp-unpack-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) abort();
    return fs::path(t);
  }();
  const fs::path parent = base / "plugins";
  fs::create_directories(parent);
  const fs::path staging = parent / ".new-fuzz-00000000";
  (void)quelp::plugins::unpack(std::string_view(reinterpret_cast<const char*>(data), size), staging);
  for (auto& e : fs::directory_iterator(parent))
    if (e.path() != staging) __builtin_trap();
  for (auto& e : fs::directory_iterator(base))
    if (e.path() != parent) __builtin_trap();
  fs::remove_all(staging);
  return 0;
}
