// Reading a small file whole, where the name may hold anything the user or another
// program put there. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quelp_shared {

// The whole of a regular file of at most `limit` bytes; nothing for a larger file,
// one that grows past the limit while it is read, anything but a regular file or
// a read error. Never blocks on a FIFO or device in the file's place.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace quelp_shared
