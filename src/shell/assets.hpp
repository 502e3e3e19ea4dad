// The front end built into the executable: every file Vite produced, stored
// brotli-compressed and keyed by its path ("/index.html"). Served from memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelp::shell {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  std::span<const std::uint8_t> compressed;
  std::size_t size;       // decompressed size in bytes
};

// The generated table (tools/embed_assets).
std::span<const Asset> embedded_assets();

// Looks an asset up by its path; "/" means "/index.html".
const Asset* find_asset(std::string_view path);

// The decompressed bytes of an asset; nothing when the data is damaged.
std::optional<std::string> asset_bytes(const Asset& asset);

}  // namespace quelp::shell
