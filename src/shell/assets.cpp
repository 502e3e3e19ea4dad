/*
 * Looks up one embedded file by path and unpacks it on demand. find_asset hands out a pointer into
 * the generated table, and asset_bytes decompresses that entry into a fresh string on each call.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quelp::shell {

const Asset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto assets = embedded_assets();
  // The generated table is sorted by path.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> asset_bytes(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // `decoded` goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // shorter than the recorded size is refused too.
  auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

}  // namespace quelp::shell
