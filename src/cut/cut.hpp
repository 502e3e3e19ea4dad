// Cutting a range of a local MP3 or FLAC file into a new file beside it, by copying
// the compressed frames that cover the range (nothing is decoded or re-encoded).
//
//   cut          checks the request, takes the clip's name, writes the clip
//   free_name    creates the clip file under the first free "{stem}_{n}.{ext}"
//   write_frames copies the frames (FLAC: behind a STREAMINFO-only header)
//   cut_playing  cuts the queue's current entry and puts the clip after it
#pragma once

#include <cstdint>
#include <string>

#include "audio/decode.hpp"
#include "playlist/playlist.hpp"
#include "util/result.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::cut {

inline constexpr const char* kTarget = "quelp_lib::cut";

// Seconds to a frame count at `rate`, truncated; negative or NaN gives 0, beyond
// the range the largest count.
std::uint64_t to_frame(double seconds, std::uint32_t rate);

// A clip file created for this cut only (nobody else's file, never through a link).
struct Clip {
  std::string path;
  int fd = -1;
};

// Creates the first "{stem}_{n}.{ext}" (n = 1..999) beside `source` that does not
// exist yet, atomically, so two cuts at once never share a name.
Result<Clip> free_name(const std::string& source);

// Copies the packets of `in`'s stream `stream` that overlap [start, end) (frames) into
// the clip; `extension` is the lower-case one ("flac" writes the header first). The
// clip's descriptor is closed by the caller.
Status write_frames(audio::decode::Input& in, int stream, const std::string& source, int clip_fd,
                    const std::string& extension, std::uint64_t start, std::uint64_t end);

// Cuts [start, end) seconds of `source`; answers the clip's path. A clip that failed
// while being written is deleted. `read` replaces read(2) under the demuxer (tests).
Result<std::string> cut(const std::string& source, double start, double end, audio::decode::ReadFn read = {});

// Inserts a clip of the entry that was at `index` after it and the run of clips
// (stems beginning with `prefix`) that follow it; answers the clip's position.
std::size_t place_clip(playlist::Inner& in, std::size_t index, const std::string& prefix, playlist::Entry clip);

// Cuts the current queue entry and inserts the clip after it and its earlier clips.
Result<playlist::View> cut_playing(shell::App& app, double start, double end);

void register_commands(ipc::Registry& r);

}  // namespace quelp::cut
