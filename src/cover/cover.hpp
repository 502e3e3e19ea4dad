// Cover pictures: an image file beside an audio file, found by name and handed to
// a page as a data: URL. No tags and no embedded pictures are read.
//
// Any thread, no shared state; the command runs on the blocking pool. Reads are
// bounded: only the chosen file is read, never more than `kMaxBytes`, and a FIFO
// or device node under an image name neither blocks nor is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace quelp::cover {

// Largest picture accepted (12 MiB; exactly this size is accepted).
inline constexpr std::uint64_t kMaxBytes = 12u << 20;

// The cover of the audio file at `path` as "data:{mime};base64,{bytes}", or
// nothing. The choice among the image files of the folder, best first: the one
// named like the track (ignoring case; the last listed wins), the best of the
// folder-wide names (cover, folder, front, album, albumart, albumartsmall,
// okladka, art), the only image of the folder.
std::optional<std::string> read_cover(const std::string& path);

// The MIME type for an image extension (any case): png, gif, bmp, webp, avif by
// name; jpg, jpeg and anything else "image/jpeg".
std::string_view mime_for(std::string_view extension);

// Fills `cover`.
void register_commands(ipc::Registry& registry);

}  // namespace quelp::cover
