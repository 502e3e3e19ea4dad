// The play queue: the ordered tracks the player works through and the optional
// current one. One shared object (`Playlist`, registered third at start-up) behind
// one lock; the pages reach it through the queue commands and follow it through
// "playlist:changed", "playlist:current", "playlist:play" and "playlist:rejected".
//
// The queue never starts playback: it picks the target of a jump and announces it
// with "playlist:play"; the main window plays what is announced.
//
// Lock discipline: the queue lock is held only to read or change `Inner`, copy
// what is needed and bring the events' text up to date. It is never held while an
// event is emitted, a save is asked for or another shared object is locked.
//
// Event order: whoever changes or reads the queue to announce it holds the
// queue's order lock (`Playlist::order`) from before taking the queue lock until
// its last event is out, and the queue commands until their answer is out too
// (`answer_queue`). So the queue's events and answers leave in the order their
// views were taken, a later change is never announced before an earlier one, and
// the last "playlist:changed" is the queue as it is. The order lock is taken
// before the queue lock, never the other way round.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quelp::ipc {
class Call;
class Registry;
}

namespace quelp::playlist {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTarget = "quelp_lib::playlist";

enum class Source : std::uint8_t { Local, Youtube };

// One queue item. A YouTube entry's path is the video's watch-page address.
struct Entry {
  std::string path;
  std::string title;
  double duration = 0.0;  // seconds
  Source source = Source::Local;
  bool operator==(const Entry&) const = default;
};

// The queue as the pages see it.
struct View {
  std::vector<Entry> entries;
  std::optional<std::size_t> current;
  bool operator==(const View&) const = default;
};

// Payload of "playlist:current": the path is set only when `current` indexes an entry.
struct Current {
  std::optional<std::size_t> current;
  std::optional<std::string> path;
};

// Gives the shuffle seed; the default reads the system clock.
using SeedSource = std::function<std::uint64_t()>;

// The seed of a shuffle step taken at `now`: nanoseconds since the Unix epoch
// (wrapping), lowest bit set; before the epoch the 64-bit golden-ratio constant.
std::uint64_t seed_at(std::chrono::system_clock::time_point now);
std::uint64_t clock_seed();
// One xorshift step (13, 7, 17).
std::uint64_t xorshift(std::uint64_t x);

// The queue contents. `current` is empty or below `entries.size()`.
struct Inner {
  std::optional<std::size_t> current;
  std::vector<Entry> entries;

  // Chooses the target of a jump, makes it current and answers a copy of it;
  // nothing (and `current` unchanged) when there is no target. With shuffle the
  // delta is not used.
  std::optional<Entry> step(int delta, bool shuffle, bool repeat, const SeedSource& seed = clock_seed);
  View view() const { return View{entries, current}; }
};

class Playlist {
 public:
  Playlist() = default;

  // A copy; the empty view when the lock is poisoned. Any thread.
  View view();
  // The number of entries; 0 when the lock is poisoned. Any thread.
  std::size_t size();
  // Replaces the queue; `current` is kept only when it indexes an entry. Does not
  // announce. Does nothing when the lock is poisoned.
  void restore(std::vector<Entry> entries, std::optional<std::size_t> current);
  // Every entry whose path equals `path` byte for byte takes `title`.
  void rename(std::string_view path, const std::string& title);
  // Runs `operation` under the lock and answers the view taken right after it;
  // nothing when the lock is poisoned. Announces nothing.
  std::optional<View> with(const std::function<void(Inner&)>& operation);
  // Runs `change` under the lock and emits "playlist:changed" with the queue as it
  // is right after it, in order with every other event of the queue. With `view`
  // set, it receives that queue. False, with nothing changed or emitted, when the
  // lock is poisoned. The payload's text is kept between calls and rebuilt only
  // from the first entry that differs from the text sent last, so an append to a
  // long queue costs about the new entries. Any thread.
  bool change(shell::App& app, const std::function<void(Inner&)>& change, View* view = nullptr);
  // The queue as it is now in the compact JSON form of `to_json(View)`: the text
  // of its "playlist:changed", brought up to date the same way (so a view of a
  // long queue costs no tree and no copy of the entries), which holds the value
  // from `offset` to its end. Call it holding `order()`. Nothing when the lock is
  // poisoned; throws when the text cannot be built.
  struct ViewText {
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
  };
  std::optional<ViewText> view_text();

  // Held from before a view is taken until its events are out (see the top).
  // Recursive, so that a back-end listener of the queue's events may change it.
  std::unique_lock<std::recursive_mutex> order() { return std::unique_lock(order_); }

  // The shuffle seed of the queue commands (tests make it predictable).
  void set_seed_source(SeedSource seed);
  SeedSource seed_source();

  Guarded<Inner>& guarded() { return inner_; }

 private:
  Guarded<Inner> inner_;
  std::recursive_mutex order_;
  // Under order_: the last "playlist:changed" as the pages took it: a mark of each
  // entry it holds (enough to tell where the queue differs, without a copy of the
  // entries), and its whole text: the name, the payload's head, each entry
  // followed by its end in ends, then the payload's tail. Written over in place
  // when no page or listener holds it any more, else copied up to the first
  // change, into one of the spares (texts sent before) once the pages let go of it.
  static constexpr std::size_t kSpares = 2;
  static constexpr std::string_view kHead = "playlist:changed\n{\"entries\":[";
  struct Sent {
    std::vector<std::uint64_t> marks;
    std::shared_ptr<std::string> text;
    std::vector<std::size_t> ends;
    std::vector<std::shared_ptr<std::string>> spares;
  } sent_;
  // Under order_ and the queue lock: the text brought to the queue, from the first
  // entry that differs from the text sent last.
  void rewrite(const Inner& in);
  std::mutex seed_mutex_;
  SeedSource seed_ = clock_seed;
};

// ---- JSON forms ----
// Compact forms for answers and events (nlohmann::ordered_json, as the shell takes them);
// state.json writes the same keys indented, in their given order.
Json to_json(const Entry& e);
Json to_json(const View& v);
Json to_json(const Current& c);

std::string_view source_name(Source s);
// The strict reader of an entry: an object ("path", "title", "duration"
// required, "source" optional, unknown keys skipped) or an array of three or four
// values in that order. The error names the field or the record ("struct Entry").
Result<Entry> entry_from_json(const Json& v);
// Places a reader error inside `segment` ("path", "[3]"): errors end with the path
// of the value that failed, outermost first ("... at `entries[3].source`").
std::string within(std::string_view segment, const std::string& error);

// ---- module functions (any thread; no lock held while they emit) ----
// The common tail of select, next and previous: "playlist:current", a save, and
// "playlist:play" for a target. Call it holding the queue's order lock taken
// before `current` was read.
void announce(shell::App& app, const std::optional<Entry>& target, const Current& current);
// "playlist:changed" with the queue as it is now (the empty view when the lock is
// poisoned), in order with the queue's other events. Callers that changed the
// queue through `Playlist::change` need not call it: that announces itself.
void announce_view(shell::App& app);
// "playlist:rejected" with `count` when it is above 0.
void report_rejected(shell::App& app, std::size_t count);
// Answers `call` at once with the queue as it is now, in the text its events
// keep (`Playlist::view_text`), so a long queue costs no tree and no copy of its
// entries. Call it holding the queue's order lock from before the command read or
// changed the queue: the answer then reaches the page in its place among the
// queue's events, after every view taken before it and before every view taken
// after it. Returns what the command returns then (dropped: the call is answered).
Result<Json> answer_queue(ipc::Call& call);

// The queue commands.
void register_commands(ipc::Registry& r);

}  // namespace quelp::playlist
