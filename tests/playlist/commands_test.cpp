// The queue commands through the real dispatcher, with the events they broadcast
// and the saves they ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

#include "support/app_fixture.hpp"

using namespace quelp;
using namespace quelp::playlist;
using quelp::testing::call;
using quelp::testing::Recorder;
using quelp::testing::test_app;
using Json = nlohmann::ordered_json;
using namespace std::string_literals;

namespace {

// Handed to every Recorder in these tests; the checks on event counts and names are about these
// four.
const std::vector<std::string> kEvents = {"playlist:changed", "playlist:current", "playlist:play",
                                          "playlist:rejected"};

// Path, title and duration all follow the index: entry 2 is "/muzyka/2.flac", "Utwór 2", 62
// seconds. A mix-up of entries therefore shows in any of the three fields.
std::vector<Entry> entries(std::size_t n) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({"/muzyka/" + std::to_string(i) + ".flac", "Utwór " + std::to_string(i), 60.0 + i});
  return out;
}

// The queue and modes a case starts from. Without a current index there are entries, perhaps, but
// none is selected.
struct Start {
  std::size_t n;
  std::optional<std::size_t> current;
  bool shuffle = false, repeat = false;
};

// Puts the app into a known state before a case. The settings are reset first, so a mode switched
// on by an earlier row does not leak into this one, and the queue is then replaced as a whole.
void prepare(quelp::testing::TestApp& t, const Start& s, std::uint64_t seed) {
  auto& settings = t.app->state<state::Settings>();
  quelp::testing::reset_settings(settings);
  state::put(settings.shuffle, s.shuffle);
  state::put(settings.repeat, s.repeat);
  auto& q = t.app->state<Playlist>();
  q.restore(entries(s.n), s.current);
  // The seed is captured by value because the queue keeps calling this after prepare() has
  // returned. A constant seed makes the shuffle rows repeatable.
  q.set_seed_source([seed] { return seed; });
}

// The expected payload of "playlist:current". Both keys are always there: without a current entry
// they are null, and an index past the end keeps its number but gets a null path.
Json current_payload(const std::vector<Entry>& list, std::optional<std::size_t> current) {
  Json j = Json::object();
  j["current"] = current ? Json(*current) : Json();
  j["path"] = (current && *current < list.size()) ? Json(list[*current].path) : Json();
  return j;
}

}  // namespace

TEST(QueueCommands, EveryCommandOverSmallQueuesInEveryMode) {
  auto& t = test_app();
  // What a command must leave behind. None: no event and no save. Jump: "playlist:current", then
  // "playlist:play" if an entry is to be played, and one save. Changed: one "playlist:changed" and
  // one save.
  enum Kind { None, Jump, Changed };
  struct Case {
    const char* name;
    Start setup;
    const char* command;
    Json args;
    Kind kind;
    std::optional<std::size_t> current_after;  // index into the queue after the command
    std::vector<std::size_t> kept;             // indices of the initial entries left, in order
    // Left empty for a jump without a target, such as next on the last entry without repeat; the
    // current index then stays where it was.
    std::optional<std::size_t> played;         // index into the initial entries
    std::uint64_t seed = 1;
  };
  const std::vector<std::size_t> all3 = {0, 1, 2};
  // The index follows the entry, not the place: removing 0 while 1 is current leaves 0 current, as
  // the same entry has moved down. Removing the current entry leaves none. An index out of range
  // is no error: select still counts as a jump and remove as a change, with the queue as it was.
  const Case cases[] = {
      // empty queue
      {"view/empty", {0, {}}, "playlist_view", {}, None, {}, {}, {}},
      {"next/empty", {0, {}}, "playlist_next", {}, Jump, {}, {}, {}},
      {"next/empty/shuffle+repeat", {0, {}, true, true}, "playlist_next", {}, Jump, {}, {}, {}},
      {"previous/empty/repeat", {0, {}, false, true}, "playlist_previous", {}, Jump, {}, {}, {}},
      {"select/empty", {0, {}}, "playlist_select", {{"index", 0}}, Jump, {}, {}, {}},
      {"remove/empty", {0, {}}, "playlist_remove", {{"index", 0}}, Changed, {}, {}, {}},
      {"clear/empty", {0, {}}, "playlist_clear", {}, Changed, {}, {}, {}},
      // one entry
      {"next/one/no current", {1, {}}, "playlist_next", {}, Jump, 0, {0}, 0},
      {"previous/one/no current", {1, {}}, "playlist_previous", {}, Jump, 0, {0}, 0},
      {"next/one/last", {1, 0}, "playlist_next", {}, Jump, 0, {0}, {}},
      {"next/one/last/repeat", {1, 0, false, true}, "playlist_next", {}, Jump, 0, {0}, 0},
      {"previous/one/first/repeat", {1, 0, false, true}, "playlist_previous", {}, Jump, 0, {0}, 0},
      {"next/one/shuffle picks the current one", {1, 0, true, false}, "playlist_next", {}, Jump, 0, {0}, 0},
      {"select/one", {1, {}}, "playlist_select", {{"index", 0}}, Jump, 0, {0}, 0},
      {"select/one/past the end", {1, {}}, "playlist_select", {{"index", 1}}, Jump, {}, {0}, {}},
      {"remove/one/current", {1, 0}, "playlist_remove", {{"index", 0}}, Changed, {}, {}, {}},
      {"clear/one", {1, 0}, "playlist_clear", {}, Changed, {}, {}, {}},
      {"view/one", {1, 0}, "playlist_view", {}, None, 0, {0}, {}},
      // three entries
      {"next/three", {3, 1}, "playlist_next", {}, Jump, 2, all3, 2},
      {"previous/three", {3, 1}, "playlist_previous", {}, Jump, 0, all3, 0},
      {"next/three/no current", {3, {}}, "playlist_next", {}, Jump, 0, all3, 0},
      {"previous/three/no current", {3, {}}, "playlist_previous", {}, Jump, 0, all3, 0},
      {"next/three/last", {3, 2}, "playlist_next", {}, Jump, 2, all3, {}},
      {"next/three/last/repeat", {3, 2, false, true}, "playlist_next", {}, Jump, 0, all3, 0},
      {"previous/three/first", {3, 0}, "playlist_previous", {}, Jump, 0, all3, {}},
      {"previous/three/first/repeat", {3, 0, false, true}, "playlist_previous", {}, Jump, 2, all3, 2},
      {"next/three/shuffle", {3, 1, true, false}, "playlist_next", {}, Jump, 2, all3, 2, 1},
      {"previous/three/shuffle+repeat", {3, 2, true, true}, "playlist_previous", {}, Jump, 1, all3, 1, 1},
      {"next/three/shuffle/no current", {3, {}, true, false}, "playlist_next", {}, Jump, 2, all3, 2,
       1700000000123456789ull},
      {"select/three/again", {3, 1}, "playlist_select", {{"index", 1}}, Jump, 1, all3, 1},
      {"select/three/other", {3, 1}, "playlist_select", {{"index", 0}}, Jump, 0, all3, 0},
      {"select/three/equal to size", {3, 1}, "playlist_select", {{"index", 3}}, Jump, 1, all3, {}},
      {"remove/three/current", {3, 1}, "playlist_remove", {{"index", 1}}, Changed, {}, {0, 2}, {}},
      {"remove/three/before current", {3, 1}, "playlist_remove", {{"index", 0}}, Changed, 0, {1, 2}, {}},
      {"remove/three/after current", {3, 1}, "playlist_remove", {{"index", 2}}, Changed, 1, {0, 1}, {}},
      {"remove/three/out of range", {3, 1}, "playlist_remove", {{"index", 7}}, Changed, 1, all3, {}},
      {"clear/three", {3, 2, true, true}, "playlist_clear", {}, Changed, {}, {}, {}},
      {"view/three", {3, 2}, "playlist_view", {}, None, 2, all3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(t, c.setup, c.seed);
    // A separate copy of the starting entries, since the queue itself may lose some of them to the
    // command.
    const auto initial = entries(c.setup.n);
    // Made after prepare(), so events from setting up the queue are not taken for the command's
    // own. The save count below is read here for the same reason.
    Recorder rec(*t.app, kEvents);
    const auto saves = state::save_requests();

    auto reply = call(t, c.command, c.args);
    // An unknown command and a failed one are told apart: this checks that the dispatcher found
    // the name, the next line that the command succeeded.
    ASSERT_TRUE(reply.known);
    ASSERT_TRUE(reply.value.has_value()) << reply.value.error();

    View want;
    // Built from the initial entries by index, so the order of those left is checked along with
    // which ones they are.
    for (auto i : c.kept) want.entries.push_back(initial[i]);
    want.current = c.current_after;
    EXPECT_EQ(*reply.value, to_json(want));
    // The reply and the stored queue are compared separately, as a command could answer correctly
    // without having changed the state, or the other way round.
    EXPECT_EQ(t.app->state<Playlist>().view(), want);

    auto events = rec.take();
    switch (c.kind) {
      case None:
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(state::save_requests(), saves);
        break;
      case Changed:
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "playlist:changed");
        // Listeners get the same JSON as the caller, so either can be used to redraw the queue.
        EXPECT_EQ(events[0].second, *reply.value);
        EXPECT_EQ(state::save_requests(), saves + 1);
        break;
      case Jump:
        // The exact count shows that nothing is played without a target, and it guards the read of
        // events[1] below.
        ASSERT_EQ(events.size(), c.played ? 2u : 1u);
        EXPECT_EQ(events[0].first, "playlist:current");
        // The current event carries the index after the command, also when the jump went nowhere.
        EXPECT_EQ(events[0].second, current_payload(want.entries, c.current_after));
        if (c.played) {
          EXPECT_EQ(events[1].first, "playlist:play");
          EXPECT_EQ(events[1].second, to_json(initial[*c.played]));
        }
        // A jump asks for a save also when there is no target.
        EXPECT_EQ(state::save_requests(), saves + 1);
        break;
    }
  }
  // Takes the last row's constant seed away again, so the shuffle is not left tied to it.
  t.app->state<Playlist>().set_seed_source(nullptr);
}

// Each row is refused while its arguments are read, before the queue is touched. The rows cover a
// negative number, wrong types, null, a missing key, and a key that differs in case alone, which
// counts as missing.
TEST(QueueCommands, InvalidArgumentsAnswerTheTextAndChangeNothing) {
  auto& t = test_app();
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"playlist_select", {{"index", -1}},
       "invalid args `index` for command `playlist_select`: invalid value: integer `-1`, expected usize"},
      {"playlist_select", {{"index", "1"}},
       "invalid args `index` for command `playlist_select`: invalid type: string \"1\", expected usize"},
      {"playlist_select", {{"index", 1.5}},
       "invalid args `index` for command `playlist_select`: invalid type: floating point `1.5`, expected usize"},
      {"playlist_select", {{"index", nullptr}},
       "invalid args `index` for command `playlist_select`: invalid type: null, expected usize"},
      {"playlist_select", Json::object(),
       "invalid args `index` for command `playlist_select`: command playlist_select missing required key index"},
      {"playlist_remove", {{"Index", 0}},
       "invalid args `index` for command `playlist_remove`: command playlist_remove missing required key index"},
      {"playlist_remove", {{"index", true}},
       "invalid args `index` for command `playlist_remove`: invalid type: boolean `true`, expected usize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Every row starts from three entries with the second current, a queue on which index 0 or 1
    // would have had a visible effect.
    prepare(t, {3, 1}, 1);
    const auto before = t.app->state<Playlist>().view();
    Recorder rec(*t.app, kEvents);
    const auto saves = state::save_requests();
    auto reply = call(t, c.command, c.args);
    // The command is known although it fails, so the error is about the arguments and not the
    // name.
    ASSERT_TRUE(reply.known);
    ASSERT_FALSE(reply.value.has_value());
    EXPECT_EQ(reply.value.error(), c.error);
    EXPECT_EQ(t.app->state<Playlist>().view(), before);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(state::save_requests(), saves);
  }
}

TEST(QueueCommands, APoisonedQueueAnswersEmptyWithoutEventsOrSaves) {
  // Asks for an app under its own name, because the queue is still poisoned when this test ends.
  auto& t = test_app("poisoned");
  auto& q = t.app->state<Playlist>();
  // The queue is filled before it is poisoned; otherwise an empty answer could simply be its true
  // content.
  q.restore(entries(3), 1);
  q.guarded().poison_for_test();
  const Json empty = to_json(View{});
  // With three entries, index 0 is valid and each of these would normally succeed, so the empty
  // answers come from the poisoning and not from bad arguments.
  for (const auto& [command, args] : std::vector<std::pair<const char*, Json>>{
           {"playlist_view", {}},
           {"playlist_select", {{"index", 0}}},
           {"playlist_next", {}},
           {"playlist_previous", {}},
           {"playlist_remove", {{"index", 0}}},
           {"playlist_clear", {}}}) {
    SCOPED_TRACE(command);
    Recorder rec(*t.app, kEvents);
    const auto saves = state::save_requests();
    auto reply = call(t, command, args);
    // A poisoned queue is not reported as an error: the caller gets a normal reply holding an
    // empty view.
    ASSERT_TRUE(reply.value.has_value());
    EXPECT_EQ(*reply.value, empty);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(state::save_requests(), saves);
  }
  Recorder rec(*t.app, kEvents);
  // Unlike the commands, a direct announcement still sends its event, with the empty view as
  // payload.
  announce_view(*t.app);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, empty);
}

TEST(QueueEvents, RejectedFilesAreReportedOnlyWhenThereAreSome) {
  auto& t = test_app();
  Recorder rec(*t.app, kEvents);
  report_rejected(*t.app, 0);
  EXPECT_TRUE(rec.take().empty());
  report_rejected(*t.app, 3);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  // The payload is the bare number of files, not an object.
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"playlist:rejected", 3}));
}

// The text of "playlist:changed" is kept between events and rebuilt from the first
// entry that differs, over the last text when nothing holds it any more; written in
// ASCII escapes. Whatever the edits, it must be byte for byte the whole queue
// written at once, every character intact.
TEST(QueueEvents, TheChangedTextIsTheWholeQueueWrittenAtOnceAfterEveryKindOfEdit) {
  auto& t = test_app("changed-text");
  auto& q = t.app->state<Playlist>();
  q.restore({}, std::nullopt);
  std::vector<std::string> texts;
  // The text arrives as a view into a buffer that may be written over by a later event, so it is
  // copied into a string of its own.
  auto id = t.app->listen_text("playlist:changed", [&](std::string_view text) { texts.emplace_back(text); });
  auto entry = [](const std::string& name) { return Entry{"/muzyka/" + name + ".flac", name, 1.5, Source::Local}; };
  auto many = [&](std::size_t n) {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(entry("utwór " + std::to_string(i)));
    return out;
  };
  // The order matters: each edit works on the queue the one before it left, and the indices count
  // on that. The length goes 3, 4, 7, then 6 after the removal, 306 after growing, then 1, 0 and
  // 1.
  const std::vector<std::pair<const char*, std::function<void(Inner&)>>> edits = {
      {"empty", [](Inner&) {}},
      {"append", [&](Inner& in) { in.entries = {entry("Żółć"), entry("a\"b\\c\n"), entry("🎵 nuta")}; }},
      {"append more", [&](Inner& in) { in.entries.push_back(entry("日本語")); }},
      {"odd text",
       [&](Inner& in) {
         // The s suffix keeps the bytes after the embedded zero; a plain literal turned into a
         // string would end there.
         in.entries.push_back(entry("nul\0, controls \x01\x1f, separators \u2028\u2029, <\\/>"s));
         // These bytes are not valid UTF-8, the last being the first half of a two-byte character.
         // They have to be replaced in the text, not end the writing.
         in.entries.push_back(entry("broken \xff\xfe, cut short \xc5"));
         in.entries.push_back(Entry{"https://www.youtube.com/watch?v=x", "", 0.0, Source::Youtube});
       }},
      {"odd numbers",
       [](Inner& in) {
         // Numbers whose written form is easy to get wrong: a very small one with an exponent, one
         // with more digits than a double can hold, and a zero with a sign, which compares equal
         // to plain zero.
         in.entries[0].duration = 1e-300;
         in.entries[1].duration = 123456789.123456789;
         in.entries[2].duration = -0.0;
       }},
      {"remove in the middle", [](Inner& in) { in.entries.erase(in.entries.begin() + 1); }},
      {"retitle the first", [](Inner& in) { in.entries[0].title = "Źdźbło"; }},
      // Each differs from the last text in one field only, keeping every length.
      {"source only", [](Inner& in) { in.entries[1].source = Source::Youtube; }},
      {"a byte moves from the path to the title",
       [](Inner& in) {
         // Path and title run together give "/x/abc" for both entries. A comparison that joined
         // the two fields would see no difference when the next edit moves the byte across.
         in.entries[2] = Entry{"/x/ab", "c", 2.0, Source::Local};
         in.entries[3] = Entry{"/x/abc", "", 2.0, Source::Local};
       }},
      {"and back", [](Inner& in) {
         in.entries[2] = Entry{"/x/abc", "", 2.0, Source::Local};
         in.entries[3] = Entry{"/x/ab", "c", 2.0, Source::Local};
       }},
      {"the least duration apart", [](Inner& in) { in.entries[3].duration = std::nextafter(2.0, 3.0); }},
      {"current", [](Inner& in) { in.current = 2; }},
      {"nothing", [](Inner&) {}},
      {"move", [](Inner& in) { std::swap(in.entries[0], in.entries[2]); }},
      {"grow past the text's room", [&](Inner& in) { std::ranges::copy(many(300), std::back_inserter(in.entries)); }},
      {"change the last only", [](Inner& in) { in.entries.back().title += "!"; }},
      {"shrink to one", [](Inner& in) {
         in.entries.resize(1);
         // The current index was 2, which is past the end once a single entry is left, so it is
         // moved along with the size.
         in.current = 0;
       }},
      {"clear", [](Inner& in) {
         in.entries.clear();
         in.current.reset();
       }},
      {"after a clear", [&](Inner& in) { in.entries.push_back(entry("Ęę")); }},
  };
  for (const auto& [name, edit] : edits) {
    // Emptied before each edit, so the count below is about this edit alone.
    texts.clear();
    View view;
    ASSERT_TRUE(q.change(*t.app, edit, &view)) << name;
    // One event for every edit, also for those that change nothing.
    ASSERT_EQ(texts.size(), 1u) << name;
    // The reference is written afresh from the queue: -1 puts it on one line, true escapes
    // everything outside ASCII, and replace substitutes broken UTF-8 where the default would
    // throw.
    EXPECT_EQ(texts[0], to_json(q.view()).dump(-1, ' ', true, Json::error_handler_t::replace)) << name;
    // Where char is signed, bytes above 127 are negative, so this refuses them together with raw
    // zero bytes.
    EXPECT_TRUE(std::all_of(texts[0].begin(), texts[0].end(), [](char c) { return c > 0; })) << name;
    auto parsed = json::parse_strict(texts[0]);
    ASSERT_TRUE(parsed.has_value()) << name << ": " << texts[0];
    // The view handed out by change() must already include the edit, matching what a later call to
    // view() returns.
    EXPECT_EQ(view, q.view()) << name;
  }
  // The listener refers to the local texts, so it has to be removed before that vector goes away.
  t.app->unlisten(id);
}
