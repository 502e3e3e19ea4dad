// Track metadata: the six common text tags of an audio file, read from and
// written into each file type's primary tag with TagLib, and the title a queue
// entry shows. Matroska and WebM audio (known by the extension) never reach
// TagLib: they are read from the container tags FFmpeg exposes, and not written.
//
// Every call reads the file afresh; the module keeps no state. All functions may
// run on any thread and take no lock (the blocking pool, import and cutting
// threads call them); they never block on a FIFO or device node given as a path.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "util/result.hpp"

namespace quelp::tags {

// Each text is empty when the file has no value for it.
struct Tags {
  std::string artist;
  std::string title;
  std::string album;
  std::string year;  // decimal digits
  std::string genre;
  std::string track;  // decimal digits (the container's text in the Matroska fallback)
  bool operator==(const Tags&) const = default;
};
// For test failure messages and logs: the JSON form.
void PrintTo(const Tags& tags, std::ostream* out);

// {"artist", "title", "album", "year", "genre", "track"}, every value a string.
ipc::Json to_json(const Tags& tags);
// The strict reader of a `Tags` argument: every key optional, unknown keys
// ignored, a value that is not a string refused (the error is the detail text).
Result<Tags> from_json(const ipc::Json& value);

// The tags of the file at `path`. Never fails: whatever cannot be read gives
// empty texts.
Tags read(const std::string& path);

// The title of a queue entry: "{artist} — {title}" from the trimmed fields, the
// title alone without an artist, the file stem (or the whole path) without a title.
std::string label(const Tags& tags, std::string_view path);

// The lyrics item of the file's tag (primary tag, else its first tag), as stored;
// nothing when the file cannot be read, has no tag or the tag has no lyrics.
std::optional<std::string> lyrics(const std::string& path);

// Writes the six fields into the primary tag of the file at `path` (created when
// the file has none; an empty field removes its item) and answers the file's new
// entry title. The other tags of the file that other programs read the six
// fields from, where the file has them (an MP3's ID3v1 and APE tags, a WAV's
// RIFF INFO list, the ID3v1 tag of APE, WavPack, Musepack and
// TrueAudio files, QuickTime user data), take the same values. Every other item
// and the audio bytes are kept (in an MP3 the other ID3v2 frames and the ID3v1
// comment byte for byte; elsewhere as TagLib renders them); in an MP4 or
// QuickTime file made of fragments, the fragments' offsets and indexes follow
// the movie header as it grows or shrinks. An MP3 whose ID3v2 tag is cleared
// beside an ID3v1 or APE tag keeps it, empty. The file is changed
// by writing a complete copy beside it (".quelp-tags-XXXXXX") and renaming it
// over the file, so a failed write (full disk, read-only file or folder) leaves
// it as it was; copies that an earlier run left behind in that folder are
// removed first.
// Refused before TagLib sees them: Matroska and WebM files, and files the audio
// probe finds no sound in (empty, zeros, anything else TagLib would read to its
// end and tag). Refused before anything is saved: a movie whose fragment index
// is damaged, or whose segment index takes in the movie header.
// `before_replace` runs once the copy is complete, right before it replaces the
// file (tests).
// Errors: "nie mogę otworzyć pliku: {}", "nie mogę przygotować znaczników",
// "nie mogę zapisać znaczników: {}".
Result<std::string> write(const std::string& path, const Tags& tags, const std::function<void()>& before_replace = {});

// At exit: removes the copies of the writes still running; those writes then
// fail and leave their files as they were. Any thread; later writes are refused.
void discard_unfinished_copies();

// `write`, then re-titles the queue entries of that path with the new title,
// broadcasts the queue and asks for a save. The queue is untouched on error.
Result<std::string> write_and_rename(const std::string& path, const Tags& tags, shell::App& app);

// Every queue entry of `path` takes `title`; then "playlist:changed" and a
// save. Any thread; takes the queue lock briefly.
void retitle(shell::App& app, const std::string& path, const std::string& title);

// Starts the background pass that re-titles every local queue entry whose title
// differs from `label(read(path), path)` and returns at once. Several passes may
// overlap; each repeats the same renames.
void refresh(shell::App& app);
// The pass itself on the calling thread: answers how many entries it re-titled;
// broadcasts the queue and asks for a save only when that is above 0.
std::size_t refresh_pass(shell::App& app);

// Fills `tags_read` and `tags_write`.
void register_commands(ipc::Registry& registry);

}  // namespace quelp::tags
