// Lyrics of the current track: the LRC and SRT parsers, and the lookup that
// tries the file's tags, a sidecar file, its own disk cache and the LRCLIB web
// service, in that order of preference (a synced local text wins at once; a
// plain one is kept as the fallback while the cache and the service are asked).
//
// The parsers are pure and take any bytes. The lookup runs on the blocking pool;
// LRCLIB requests go one at a time under the `Lyrics` lock, at least 350 ms
// apart. Files are read bounded (regular files only, never past a size limit),
// so a FIFO, a device or a growing file cannot hold a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "util/guarded.hpp"

namespace quelp::lyrics {

struct Line {
  std::optional<double> at;  // seconds from the start; none for a plain line
  std::string text;
  bool operator==(const Line&) const = default;
};

struct Document {
  std::string track_key;
  std::string artist;
  std::string title;
  std::vector<Line> lines;
  bool synced = false;
  std::string source;  // "embedded", "file", "lrclib"; empty for a status document
  std::string status;  // "ok", "empty", "youtube", "missing-tags", "not-found", "instrumental"

  static Document empty(std::string status, std::string track_key, std::string artist, std::string title);
  bool operator==(const Document&) const = default;
};

ipc::Json to_json(const Document& doc);

// Limits of the parsers.
inline constexpr std::size_t kMaxLines = 10000;   // lines examined and timed lines kept by `parsed`
inline constexpr std::size_t kMaxBlocks = 10000;  // SRT blocks examined
// Total text of the timed lines one text may give: a line with thousands of time
// tags would otherwise copy its text thousands of times.
inline constexpr std::size_t kMaxTimedText = 32u << 20;

// "[h:]m:s" with decimal numbers (a comma allowed in the seconds), seconds below
// 60; nothing for anything else.
std::optional<double> parse_time(std::string_view text);

// LRC or plain text; nothing when no line is left.
std::optional<Document> parsed(std::string_view text, std::string_view source, std::string_view track_key,
                               std::string_view artist, std::string_view title);

// SubRip cues as timed lines sorted by start time.
std::vector<Line> parse_srt(std::string_view text);

// Surrounding Unicode white space removed.
std::string_view trim(std::string_view s);

// ---- the lookup ----

// The shared state object: when the last LRCLIB request started (its lock also
// queues the requests), and the lookups under way by track: a second lookup of a
// track waits for the first one's answer instead of asking the service again.
struct Lyrics {
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_request;
  std::mutex flights_mutex;
  std::map<std::string, std::shared_future<Result<Document>>> flights;
};

// Sidecar files above this are not read (exactly this is).
inline constexpr std::uint64_t kMaxSidecarBytes = 2097152;
// LRCLIB bodies above this are not read; cache files are held to the same.
inline constexpr std::uint64_t kMaxReplyBytes = 4u << 20;
inline constexpr std::chrono::milliseconds kRequestSpacing{350};

// Where and how LRCLIB is asked. `origin` is "https://host[:port]" (or, in a
// test build, "http://127.0.0.1:PORT"), without a trailing '/'.
struct Service {
  std::string origin;
  std::string user_agent;
  long timeout_ms = 12000;  // the whole request
};
// The build's service, with the test build's environment override
// QUELP_TEST_LRCLIB_ORIGIN when it is an accepted address.
const Service& service();
// Whether `origin` may replace the built-in address: "https://..." or
// "http://127.0.0.1:PORT".
bool accepted_origin(std::string_view origin);

// "Quelp/0.9.0 ({site}; {email})"
std::string user_agent(std::string_view site, std::string_view email);

// Lower-case hex SHA-256 of the lower-cased trimmed artist, title and album and
// the duration rounded half to even, each ended by a zero byte but the last.
std::string cache_key(std::string_view artist, std::string_view title, std::string_view album, double duration);
// The duration as sent and hashed: whole seconds, an exact half to the even one.
std::string whole_seconds(double duration);
// Full Unicode lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string lower(std::string_view s);

// The cache folder "lyrics" under `cache_root`, created when missing; nothing
// when it cannot be made.
std::optional<std::filesystem::path> cache_dir(const std::filesystem::path& cache_root);
// Writes `text` to "{key}.{extension}" in `dir` through a unique temporary file,
// so a failed or concurrent write never leaves a partial file under that name.
// A failure is only logged.
void save_cache(const std::filesystem::path& dir, std::string_view key, std::string_view extension,
                std::string_view text);

// The whole of a regular file of at most `limit` bytes as valid UTF-8; nothing
// for anything else. Never blocks on a FIFO or device.
std::optional<std::string> read_text_bounded(const std::string& path, std::uint64_t limit);

// What one lookup needs besides the track.
struct Context {
  Lyrics& state;
  std::optional<std::filesystem::path> cache;  // the cache folder; none: the cache is skipped
  const Service& service;
  // Whether the track is still the one the user wants (none: always). Asked before a
  // request waits for its turn and again once it has it, so lookups queued behind a
  // slow request for tracks skipped over never reach LRCLIB. Any thread.
  std::function<bool()> wanted = {};
};

// The answer of a lookup dropped because its track stopped being current.
inline constexpr const char* kDropped = "tekst pominięty — utwór nie jest już bieżący";

// The lookup for one local file; the error is the page's text. Concurrent lookups
// of the same track (path and duration) share one run.
Result<Document> resolve(const Context& ctx, const std::string& path, double duration);
// The same with the application's state, cache and service.
Result<Document> resolve(shell::App& app, const std::string& path, double duration);

// Fills `lyrics_current`.
void register_commands(ipc::Registry& registry);

}  // namespace quelp::lyrics
