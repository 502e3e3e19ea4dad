// One opened track on one output device, and `start`, which opens it. Used only by
// the thread quelp-audio (engine.cpp) and by tests that drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/decode.hpp"
#include "audio/device.hpp"
#include "audio/views.hpp"
#include "util/result.hpp"

namespace quelp::audio {

struct Shared;

struct Session {
  decode::CommandSender commands;      // to the track's decoder thread
  std::string path;                    // kept for reopening on another device
  std::optional<std::string> device;   // the device's name at opening; none when it could not be read
  std::unique_ptr<device::Stream> stream;
  std::thread decoder;
  bool running = false;                // the stream is started (not paused), as far as we know

  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept;
  // Drops the stream (no more callbacks) and the command sender (which ends the
  // decoder thread); a decoder thread not joined by shut_down is let go.
  ~Session();

  void pause_stream();
  bool resume_stream();
  // Seeks the decoder to a source frame and waits (at most 300 ms) until the ring
  // was flushed; the stream runs meanwhile and is paused again unless keep_playing.
  // `abandon`, asked every few milliseconds of the wait, answers true when the track
  // is about to close anyway: the wait ends there, and the stream is left as it is.
  void seek(std::uint64_t frame, bool keep_playing, const std::function<bool()>& abandon = {});
  // Stops the decoder thread and joins it; the stream is dropped with the Session.
  void shut_down();

 private:
  void release();
};

// `QUELP_OUTPUT_RATE` as a wanted rate: digits with one optional leading "+", at
// most 4294967295; anything else is none.
std::optional<std::uint32_t> parse_output_rate(const char* text);

// `start`'s text when no default output device opens.
inline constexpr const char* kNoDefaultDevice = "brak domyślnego urządzenia wyjściowego";

// Why `start` failed: its text, and whether the output device was at fault (no
// default device, its configurations, or its stream) rather than the file or the
// program (the file cannot be opened or decoded, the converter or the decoder
// thread cannot be made).
struct StartError {
  std::string text;
  bool output = false;
};

// Opens `path` on the host's default output device, resets `shared` for it and
// answers a paused Session with the file's TrackInfo. `fresh` is false when the
// same track moves to another device (the load number, level gain and silent
// tail are kept, and no scan starts).
std::expected<std::pair<Session, TrackInfo>, StartError> start(const device::Host& host,
                                                               const std::shared_ptr<Shared>& shared,
                                                               const std::string& path, bool fresh);

}  // namespace quelp::audio
