// state.json: everything the player remembers between runs, its in-memory record
// `Persisted`, and reading it (`load`). Writing is in save.hpp.
//
// `load` never fails: a missing file gives the defaults silently; one that cannot
// be read or understood is set aside as state.json.broken (with a warning) before
// the defaults are used; earlier set-asides are kept, the new one numbered
// (state.json.broken.2, ...), up to the newest ten (set_aside.hpp). A device, a
// FIFO or a socket there is left alone. The queue and the lists are read straight
// into their records, never as a whole document tree. There is no cache: every
// call reads the file again. Values that fit their JSON type but not
// their range are read unchanged; applying them corrects the ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/node.hpp"
#include "playlist/playlist.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace quelp::state {

// Outer position of the main window, physical screen pixels.
struct MainLayout {
  std::int32_t x = 0, y = 0;
  bool operator==(const MainLayout&) const = default;
};

// Outer position of a window minus that of the main window, physical pixels.
struct Offset {
  std::int32_t dx = 0, dy = 0;
  bool operator==(const Offset&) const = default;
};

// Offset, inner size (physical pixels) and whether the window was shown.
struct PlaylistLayout {
  std::int32_t dx = 0, dy = 0;
  std::uint32_t width = 0, height = 0;
  bool visible = false;
  bool operator==(const PlaylistLayout&) const = default;
};
// The same five keys, for the library, screen and video-site windows.
using LibraryLayout = PlaylistLayout;

// One field per key of state.json, in the order they are written.
struct Persisted {
  std::vector<playlist::Entry> entries;
  std::optional<std::uint64_t> current;
  float volume = 1.0f;
  float balance = 0.5f;
  bool countdown = false;
  bool shuffle = false;
  bool repeat = false;
  std::uint8_t visual = 0;
  bool peaks = true;
  bool echo = true;
  std::uint8_t falloff = 1;
  std::optional<MainLayout> main;
  std::optional<PlaylistLayout> playlist;
  std::optional<Offset> about;
  std::vector<library::Node> library;
  std::optional<std::uint64_t> active;
  std::optional<LibraryLayout> shelf;  // window `library`
  std::optional<LibraryLayout> tube;   // the screen window
  bool skip_silence = true;
  bool level_match = false;
  bool crt = false;
  bool vis = false;
  std::optional<std::string> screen;  // visual kind of the screen window
  std::uint8_t grip = 100;
  bool round = false;
  std::string lang = "pl";
  bool eq_on = false;
  float eq_preamp = 0.0f;
  std::vector<float> eq_bands = std::vector<float>(10, 0.0f);
  std::vector<float> eq_frequencies;
  std::vector<float> eq_qualities;
  std::optional<Offset> eq;  // window `equalizer`
  bool eq_open = false;
  std::optional<Offset> turntable;
  bool turntable_open = false;
  std::optional<PlaylistLayout> lyrics;
  std::optional<LibraryLayout> youtube_web;  // window `youtube-web`
  std::optional<std::string> skin;
  // Read only: the numeric visual kind of older files; never written.
  std::uint8_t kind = 0;
  // Written only: the active list holds the queue, and its entries are written
  // from `entries` (a save does not copy a long queue twice). Never read.
  bool active_is_queue = false;

  bool operator==(const Persisted&) const = default;
};

// The text form: two-space indentation, keys in the order above, `kind` left out,
// floats in their shortest form, no line break at the end.
std::string to_text(const Persisted& p);
// The same text handed to `sink` piece by piece (about a megabyte at a time), so
// it never exists whole; stops at the first piece the sink refuses and answers
// false then.
bool stream_text(const Persisted& p, const std::function<bool(std::string_view)>& sink);
// Parses a whole file. Keys that are absent take their "missing" values (an
// absent `eq_bands` is empty, not ten zeros); unknown keys are skipped. The error
// says what failed and where.
// With Lists::Skip the queue (`entries`) and the library (`library`) are left
// out unread, for a save that gathers both itself: their values are only checked
// for closed strings and brackets, a second occurrence of either key still fails,
// and every other key is read exactly as with Lists::Read.
enum class Lists { Read, Skip };
Result<Persisted> from_text(std::string_view text, Lists lists = Lists::Read);

// The most of state.json the reader takes (an entry costs some 100 to 200 bytes,
// so this is over half a million entries over the queue and all the lists). A
// larger file is set aside unread, as one that cannot be read, so it can never
// take the memory of the start; and a save that would write more keeps the last
// file instead, so the program never writes what its next start refuses.
inline constexpr std::uint64_t kStateFileLimit = std::uint64_t(128) << 20;

// The configuration directory joined with "state.json", the directory created
// first; nothing when it cannot be determined or created.
std::optional<std::filesystem::path> file(shell::App& app);
// What reading the file found. `keep` is set when a file is there that could be
// neither read nor set aside: a save must not replace it, or the user's state
// would be lost without a trace. A file that cannot be read (no permission, an
// I/O error) is set aside as state.json.broken like one that cannot be
// understood.
struct Loaded {
  Persisted record;
  bool keep = false;
};
// Reads the file at `path` with the fallbacks above; with Lists::Skip it is read
// in pieces and never held whole. Any thread; takes no lock.
Loaded read_file(const std::filesystem::path& path, Lists lists = Lists::Read);
Persisted load_file(const std::filesystem::path& path);
Loaded read_state(shell::App& app);
Persisted load(shell::App& app);

}  // namespace quelp::state
