// Small, pure helpers over file names as the user sees them. Paths on Linux are
// bytes; these turn them into text the pages can show and compare. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelp::names {

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// Length of the well-formed UTF-8 sequence at the start of `s` (not empty), or the
// length of its longest ill-formed prefix as a negative number (at least -1).
int utf8_sequence(std::string_view s);

// The last component of `path` without its last extension, as bytes:
// "/m/song.mp3" -> "song", "/m/.hidden" -> ".hidden", "/m/a.tar.gz" -> "a.tar",
// "/m/dir/" -> "dir". Nothing when the path has no file name ("", "/", "..").
std::optional<std::string> file_stem(std::string_view path);

// The extension after the last dot of the last component (without the dot), as
// bytes; nothing when there is none (".hidden", "song", "song." gives "").
std::optional<std::string> extension(std::string_view path);

// Full Unicode lower-casing of UTF-8 text (invalid input is made valid first).
std::string lower(std::string_view text);

// `path` as it goes into a message: whole up to `limit` bytes, otherwise its
// start and its end around "…", each cut at a character boundary, so that a
// pathologically long path cannot swell an error text or a log line. The end is
// kept because it names the file.
inline constexpr std::size_t kShownPathLimit = 1024;
std::string shown_path(std::string_view path, std::size_t limit = kShownPathLimit);

// `text` without leading and trailing Unicode white space (the White_Space
// property: ASCII spaces and controls \t\n\v\f\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);

}  // namespace quelp::names
