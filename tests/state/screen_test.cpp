// The screen control: the kind commands through the real dispatcher, the
// hung-visuals.json reader and writer on real files, and the watchdog's check
// with an injected clock and a fake screen window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include "state/screen.hpp"
#include "support/app_fixture.hpp"
#include "support/nodes.hpp"

using namespace quelp;
using namespace quelp::state;
using namespace std::chrono_literals;
using quelp::testing::call;
using quelp::testing::read_text;
using quelp::testing::Recorder;
using quelp::testing::test_app;
using quelp::testing::write_text;
using Json = nlohmann::ordered_json;
using Events = std::vector<std::pair<std::string, Json>>;

namespace {

// The names each Recorder here is given. A take() is compared with an exact list, so a missing
// event, an extra one of these two or a different order fails the test.
const std::vector<std::string> kEvents = {"screen:kind", "tube:hung"};

std::filesystem::path blocked_path(quelp::testing::TestApp& t) { return *blocked_file(*t.app); }

// A fresh start: default settings with the given kind, and no blocked list.
quelp::testing::TestApp& fresh(const std::string& kind = "random", bool vis = false) {
  auto& t = test_app();
  // The reset has to come before the two stores below, which it would otherwise undo.
  quelp::testing::reset_settings(t.app->state<Settings>());
  if (auto l = t.app->state<Settings>().kind.lock()) *l = kind;
  put(t.app->state<Settings>().vis, vis);
  std::error_code ec;
  // remove_all rather than remove, since some tests leave a folder at this path. The error code
  // form reports a failure without throwing.
  std::filesystem::remove_all(blocked_path(t), ec);
  return t;
}

// Goes through blocked_json, so the file carries the version that the reader accepts. Call it
// after fresh(), which deletes the file.
void block(quelp::testing::TestApp& t, const std::vector<std::string>& kinds) {
  write_text(blocked_path(t), blocked_json(kinds));
}

// A screen window whose state the test sets, and a clock it moves.
struct FakeScreen {
  // The first value is visible, the second minimised. The default is a window on show, which is
  // the state in which silence counts.
  std::optional<TubeLook> look = TubeLook{true, false};
  BeatClock::time_point now = BeatClock::time_point{} + 1000s;
  int destroyed = 0;
  Beat beat;

  // The callbacks hold `this` and w.beat points into this object, so the FakeScreen must outlive
  // the Watch and stay where it is. In return, later changes to `look` and `now` reach a Watch
  // made earlier.
  Watch watch() {
    Watch w;
    w.now = [this] { return now; };
    w.look = [this] { return look; };
    w.destroy = [this] { ++destroyed; };
    w.beat = &beat;
    return w;
  }
  // An empty result means that no silence is being timed. The guard is dereferenced unchecked, so
  // call this only while the beat is not poisoned.
  std::optional<BeatClock::time_point> last_beat() {
    auto l = beat.lock();
    return *l;
  }
};

}  // namespace

// A refused name is not an error: the reply succeeds and carries the kind still in force. For "a
// b" that is "bars", with no event and no save request. An accepted name comes back itself, with
// one event and one save request.
TEST(ScreenKind, SetAcceptsValidUnblockedNamesAndRefusesTheRest) {
  const std::string longest(64, 'x');
  const std::string allowed = "Az09-_" + std::string(58, 'q');  // 64 bytes of every allowed class
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {"", false},
      {std::string(65, 'a'), false},
      {"a b", false},
      {"\xc3\xa9", false},  // é
      {"eclipse\n", false},
      {longest, true},
      {allowed, true},
      {"blackHole", false},  // on the blocked list
      {"blackhole", true},   // the comparison is byte for byte
      {"random", true},      // listed by an older file, never refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto& t = fresh("bars");
    block(t, {"blackHole", "random"});
    Recorder rec(*t.app, kEvents);
    // The counter runs on from case to case, so only the difference is compared.
    const auto saves = save_requests();
    auto reply = call(t, "screen_kind_set", {{"value", c.value}});
    ASSERT_TRUE(reply.value.has_value()) << reply.value.error();
    const std::string in_force = c.accepted ? c.value : "bars";
    EXPECT_EQ(*reply.value, Json(in_force));
    EXPECT_EQ(*call(t, "screen_kind").value, Json(in_force));
    EXPECT_EQ(rec.take(), (c.accepted ? Events{{"screen:kind", c.value}} : Events{}));
    EXPECT_EQ(save_requests(), saves + (c.accepted ? 1 : 0));
  }
}

// A missing, mistyped or null `value` gives an error reply, unlike a text that is merely no
// acceptable name, which is answered with the current kind.
TEST(ScreenKind, BadArgumentsChangeNothing) {
  auto& t = fresh("bars");
  Recorder rec(*t.app, kEvents);
  for (Json args : {Json::object(), Json{{"value", 5}}, Json{{"value", nullptr}}}) {
    auto reply = call(t, "screen_kind_set", args);
    ASSERT_FALSE(reply.value.has_value());
    EXPECT_NE(reply.value.error().find("invalid args `value` for command `screen_kind_set`"), std::string::npos);
  }
  EXPECT_EQ(*call(t, "screen_kind").value, Json("bars"));
  EXPECT_TRUE(rec.take().empty());
}

// The list is matched by whole names: with "eclipse" listed, "eclipseIce" stays. Falling back to
// "random" here sends no event and asks for no save, unlike the watchdog's fallback.
TEST(ScreenKind, StartUpDropsABlockedKindSilently) {
  struct Case {
    const char* kind;
    const char* after;
  } cases[] = {{"eclipse", "random"}, {"eclipseIce", "eclipseIce"}, {"random", "random"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto& t = fresh(c.kind);
    block(t, {"bars", "eclipse"});
    Recorder rec(*t.app, kEvents);
    const auto saves = save_requests();
    drop_blocked_kind(*t.app);
    EXPECT_EQ(current_kind(*t.app), c.after);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(save_requests(), saves);
  }
}

// A wrong version, a doubled key or broken text empties the whole list, while items of `kinds`
// that are not texts are passed over and the rest keep their order. Unknown keys, key order and
// white space do not matter. The 200000 nested brackets must come back as an empty list too, not
// exhaust the stack.
TEST(BlockedFile, ReaderTakesOnlyThisVersionsTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> kinds;
  } cases[] = {
      {"as written", R"({"kinds":["bars","eclipse"],"version":"0.9.0"})", {"bars", "eclipse"}},
      {"keys in the other order, spaces", "{ \"version\" : \"0.9.0\",\n \"kinds\" : [\"a\"] }", {"a"}},
      {"another version", R"({"kinds":["bars"],"version":"0.8.9"})", {}},
      {"version as a number", R"({"kinds":["bars"],"version":0.9})", {}},
      {"no version", R"({"kinds":["bars"]})", {}},
      {"kinds not an array", R"({"kinds":"bars","version":"0.9.0"})", {}},
      {"kinds missing", R"({"version":"0.9.0"})", {}},
      {"numbers between texts", R"({"kinds":[1,"a",2.5,"b",null,{"c":1},["d"],"e"],"version":"0.9.0"})",
       {"a", "b", "e"}},
      {"unknown keys", R"({"kinds":["a"],"other":{"deep":[1,2,3]},"version":"0.9.0"})", {"a"}},
      {"a key twice", R"({"kinds":["a"],"kinds":["b"],"version":"0.9.0"})", {}},
      {"not an object", R"([["a"],"0.9.0"])", {}},
      {"trailing garbage", R"({"kinds":["a"],"version":"0.9.0"}x)", {}},
      {"cut short", R"({"kinds":["a"],"vers)", {}},
      {"empty", "", {}},
      {"binary", std::string("\x00\xff\xfe{\"kinds\x01\x80", 12), {}},
      {"deeply nested", "{\"kinds\":[" + std::string(200000, '[') + std::string(200000, ']') +
                            "],\"version\":\"0.9.0\"}",
       {}},
  };
  auto& t = fresh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same expectation is put to the parser, the file reader and the command, so the three
    // cannot drift apart.
    EXPECT_EQ(parse_blocked(c.bytes), c.kinds);
    write_text(blocked_path(t), c.bytes);
    EXPECT_EQ(read_blocked(blocked_path(t)), c.kinds);
    EXPECT_EQ(*call(t, "screen_blocked").value, Json(c.kinds));
  }
}

TEST(BlockedFile, HugeFifoAndFolderReadAsEmptyWithoutBlocking) {
  auto& t = fresh();
  const auto path = blocked_path(t);
  // Valid, ours, but past the limit: never read.
  std::string huge = R"({"kinds":["a","pad)" + std::string(kMaxBlockedBytes, 'p') + R"("],"version":"0.9.0"})";
  // The filler alone is kMaxBlockedBytes long, so the JSON around it takes the file over the
  // limit. As the text is otherwise valid, only its size can explain the empty result.
  write_text(path, huge);
  EXPECT_TRUE(read_blocked(path).empty());

  // mkfifo fails if the name is already taken.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // nobody writes to it: a blocking read would hang
  EXPECT_TRUE(read_blocked(path).empty());
  std::filesystem::remove(path);

  // This makes a folder at the list's own path, not just its parents.
  std::filesystem::create_directories(path);
  EXPECT_TRUE(read_blocked(path).empty());
  EXPECT_EQ(*call(t, "screen_blocked").value, Json::array());
}

// The exact bytes matter: `kinds` before `version`, no white space, and an empty array rather than
// a missing key when nothing is blocked.
TEST(BlockedFile, WriterBytesAndRoundTrip) {
  EXPECT_EQ(blocked_json({}), R"({"kinds":[],"version":"0.9.0"})");
  EXPECT_EQ(blocked_json({"bars", "eclipse-2_x"}), R"({"kinds":["bars","eclipse-2_x"],"version":"0.9.0"})");
  // The quote in the second name must be escaped by the writer and restored by the reader for the
  // lists to match.
  const std::vector<std::string> kinds = {"a", "b\"q", "c"};
  EXPECT_EQ(parse_blocked(blocked_json(kinds)), kinds);
}

// The limit is strict: a silence of exactly 12 s passes, one of 12 s and 1 ms closes the window.
TEST(Watchdog, TwelveSecondsOfSilenceIsNotYetAHang) {
  auto& t = fresh("bars");
  FakeScreen screen;
  const auto w = screen.watch();
  const auto start = screen.now;
  // With no beat stored, a check takes the current time as the first beat instead of treating the
  // gap as a hang.
  EXPECT_FALSE(watch_tube(*t.app, w));  // timing starts with this check
  EXPECT_EQ(screen.last_beat(), start);
  screen.now = start + 12s;
  EXPECT_FALSE(watch_tube(*t.app, w));
  EXPECT_EQ(screen.destroyed, 0);
  screen.now = start + 12s + 1ms;
  EXPECT_TRUE(watch_tube(*t.app, w));
  EXPECT_EQ(screen.destroyed, 1);
  // Closing empties the beat, so a window opened later is not judged by the old one's silence.
  EXPECT_EQ(screen.last_beat(), std::nullopt);
}

// Checks come every 2 s for a minute. The oldest beat a check meets is 8 s old, for example at i =
// 4 with the beat from the start, so the limit is never reached.
TEST(Watchdog, HeartbeatsKeepTheScreenOpen) {
  auto& t = fresh("bars");
  FakeScreen screen;
  const auto w = screen.watch();
  const auto start = screen.now;
  heartbeat(screen.beat, start);
  for (int i = 1; i <= 30; ++i) {
    screen.now = start + i * 2s;
    // The beat goes in before the check of the same moment, so at i = 5 the check sees an age of 0
    // s, not 10 s.
    if (i % 5 == 0) heartbeat(screen.beat, screen.now);  // every 10 s
    EXPECT_FALSE(watch_tube(*t.app, w)) << i;
  }
  EXPECT_EQ(screen.destroyed, 0);
}

// Each case runs through 200 s of silence with the visualisation on, where a hang would also write
// the list and send events. A visibility that cannot be told counts as not visible.
TEST(Watchdog, AnUnwatchedScreenIsNeverClosed) {
  struct Case {
    const char* name;
    std::optional<TubeLook> look;
  } cases[] = {
      {"no window", std::nullopt},
      {"hidden", TubeLook{false, false}},
      {"minimised", TubeLook{true, true}},
      {"hidden and minimised", TubeLook{false, true}},
      {"visibility unknown", TubeLook{std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& t = fresh("bars", true);
    Recorder rec(*t.app, kEvents);
    FakeScreen screen;
    screen.look = c.look;
    const auto w = screen.watch();
    // Stores a beat, so that the first check has something to empty.
    heartbeat(screen.beat, screen.now);
    for (int i = 0; i < 100; ++i) {
      screen.now += 2s;
      EXPECT_FALSE(watch_tube(*t.app, w));
      EXPECT_EQ(screen.last_beat(), std::nullopt);  // emptied by every such check
    }
    EXPECT_EQ(screen.destroyed, 0);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_FALSE(std::filesystem::exists(blocked_path(t)));
  }
}

// The minute spent minimised must not count as silence. Its checks keep the beat empty, so timing
// starts at the first check after the return: 12 s later is still allowed, 14 s is not.
TEST(Watchdog, ARestoredScreenGetsAFullTwelveSeconds) {
  auto& t = fresh("bars");
  FakeScreen screen;
  const auto w = screen.watch();
  heartbeat(screen.beat, screen.now);
  screen.look = TubeLook{true, true};  // minimised for a minute
  for (int i = 0; i < 30; ++i) {
    screen.now += 2s;
    EXPECT_FALSE(watch_tube(*t.app, w));
  }
  // An unknown minimised state counts as not minimised: watched from here on.
  screen.look = TubeLook{true, std::nullopt};
  const auto back = screen.now;
  EXPECT_FALSE(watch_tube(*t.app, w));
  screen.now = back + 12s;
  EXPECT_FALSE(watch_tube(*t.app, w));
  screen.now = back + 14s;
  EXPECT_TRUE(watch_tube(*t.app, w));
}

// The kind is blamed only while the visualisation is on. With it off, the kind stays and no list
// is written, yet the hang is still announced and one save requested.
TEST(Watchdog, WithTheVisualisationOffAHangOnlyClosesTheWindow) {
  auto& t = fresh("eclipse", false);
  Recorder rec(*t.app, kEvents);
  FakeScreen screen;
  const auto w = screen.watch();
  const auto saves = save_requests();
  EXPECT_FALSE(watch_tube(*t.app, w));
  screen.now += 13s;
  EXPECT_TRUE(watch_tube(*t.app, w));
  EXPECT_EQ(screen.destroyed, 1);
  EXPECT_EQ(rec.take(), (Events{{"tube:hung", "eclipse"}}));
  EXPECT_FALSE(std::filesystem::exists(blocked_path(t)));
  EXPECT_EQ(current_kind(*t.app), "eclipse");
  EXPECT_EQ(save_requests(), saves + 1);
}

// The new kind is announced before the hang, and the hang event names the kind that hung, not its
// replacement. The list keeps "bars" and gains "eclipse" behind it.
TEST(Watchdog, WithTheVisualisationOnTheHungKindIsBlockedOnce) {
  auto& t = fresh("eclipse", true);
  block(t, {"bars"});
  Recorder rec(*t.app, kEvents);
  FakeScreen screen;
  const auto w = screen.watch();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Set directly, because from the second round on the command would refuse the blocked name.
    if (auto l = t.app->state<Settings>().kind.lock()) *l = "eclipse";  // it hangs again
    const auto saves = save_requests();
    // False in the second round as well, because closing emptied the beat. Had the old one stayed,
    // it would be 12 s and 1 ms old here and count as a hang at once.
    EXPECT_FALSE(watch_tube(*t.app, w));
    screen.now += 12s + 1ms;
    EXPECT_TRUE(watch_tube(*t.app, w));
    EXPECT_EQ(rec.take(), (Events{{"screen:kind", "random"}, {"tube:hung", "eclipse"}}));
    // The same bytes after both rounds: a kind already listed is not added again.
    EXPECT_EQ(read_text(blocked_path(t)), R"({"kinds":["bars","eclipse"],"version":"0.9.0"})");
    EXPECT_EQ(current_kind(*t.app), "random");
    EXPECT_EQ(save_requests(), saves + 1);
    EXPECT_EQ(screen.last_beat(), std::nullopt);
  }
  EXPECT_EQ(screen.destroyed, 2);
  // Refused from now on.
  EXPECT_EQ(*call(t, "screen_kind_set", {{"value", "eclipse"}}).value, Json("random"));
  EXPECT_TRUE(rec.take().empty());
}

// With "random" in force there is no single kind to blame, so the list is written empty. The
// screen:kind event is sent even though the kind does not change.
TEST(Watchdog, AHangWhileRollingNeverBlocksRandom) {
  auto& t = fresh("random", true);
  // A file of another version is replaced by this version's.
  write_text(blocked_path(t), R"({"kinds":["bars"],"version":"0.8.9"})");
  Recorder rec(*t.app, kEvents);
  FakeScreen screen;
  const auto w = screen.watch();
  EXPECT_FALSE(watch_tube(*t.app, w));
  screen.now += 13s;
  EXPECT_TRUE(watch_tube(*t.app, w));
  EXPECT_EQ(rec.take(), (Events{{"screen:kind", "random"}, {"tube:hung", "random"}}));
  EXPECT_EQ(read_text(blocked_path(t)), R"({"kinds":[],"version":"0.9.0"})");
  // The fallback stays available.
  ASSERT_EQ(*call(t, "screen_kind_set", {{"value", "bars"}}).value, Json("bars"));
  EXPECT_EQ(*call(t, "screen_kind_set", {{"value", "random"}}).value, Json("random"));
  EXPECT_EQ(rec.take(), (Events{{"screen:kind", "bars"}, {"screen:kind", "random"}}));
}

// The fallback must not depend on the list being written: kind and events are the same as after a
// successful write.
TEST(Watchdog, AFailedWriteStillFallsBackToRandom) {
  auto& t = fresh("eclipse", true);
  std::filesystem::create_directories(blocked_path(t));  // the rename over it fails
  Recorder rec(*t.app, kEvents);
  FakeScreen screen;
  const auto w = screen.watch();
  EXPECT_FALSE(watch_tube(*t.app, w));
  screen.now += 13s;
  EXPECT_TRUE(watch_tube(*t.app, w));
  EXPECT_EQ(rec.take(), (Events{{"screen:kind", "random"}, {"tube:hung", "eclipse"}}));
  EXPECT_EQ(current_kind(*t.app), "random");
  EXPECT_TRUE(std::filesystem::is_directory(blocked_path(t)));
  // The block itself is not remembered.
  std::filesystem::remove_all(blocked_path(t));
  // Accepted again, since the block would have lived in the file alone.
  EXPECT_EQ(*call(t, "screen_kind_set", {{"value", "eclipse"}}).value, Json("eclipse"));
}

// A FIFO someone put in place of the list is no list: the watchdog neither
// waits on it nor replaces it, and still falls back to random.
TEST(Watchdog, AFifoInPlaceOfTheListNeitherStallsNorIsReplaced) {
  auto& t = fresh("eclipse", true);
  // mkfifo does not create missing parent folders.
  std::filesystem::create_directories(blocked_path(t).parent_path());
  ASSERT_EQ(::mkfifo(blocked_path(t).c_str(), 0600), 0);  // writing into it would wait for a reader
  // The identity is taken as well as the name, since a new file moved over the FIFO would have the
  // same path.
  const auto before = quelp::testing::node_id(blocked_path(t));
  FakeScreen screen;
  const auto w = screen.watch();
  EXPECT_FALSE(watch_tube(*t.app, w));
  screen.now += 13s;
  EXPECT_TRUE(watch_tube(*t.app, w));
  EXPECT_EQ(current_kind(*t.app), "random");
  EXPECT_EQ(quelp::testing::node_id(blocked_path(t)), before);
  EXPECT_FALSE(std::filesystem::exists(blocked_path(t).string() + ".tmp"));
  // Removed here so that no FIFO is left at the list's path.
  std::filesystem::remove(blocked_path(t));
}

// Without a readable beat there is no telling how long the silence was, so 40 s of it close
// nothing. The heartbeat must put up with the poisoned lock as well.
TEST(Watchdog, APoisonedBeatMakesItDoNothing) {
  auto& t = fresh("eclipse", true);
  Recorder rec(*t.app, kEvents);
  FakeScreen screen;
  screen.beat.poison_for_test();
  const auto w = screen.watch();
  heartbeat(screen.beat, screen.now);
  for (int i = 0; i < 20; ++i) {
    screen.now += 2s;
    EXPECT_FALSE(watch_tube(*t.app, w));
  }
  EXPECT_EQ(screen.destroyed, 0);
  EXPECT_TRUE(rec.take().empty());
}

TEST(Watchdog, RunsOnItsOwnNamedThread) {
  auto& t = test_app("watchdog");
  start_watchdog(*t.app);
  // Linux lists each thread of the process under /proc/self/task, with its name and a newline in
  // `comm`. Names are limited to 15 bytes, which is the length of the text compared here.
  auto named = [] {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto comm = read_text(std::filesystem::path("/proc/self/task") / e->d_name / "comm");
      if (comm == "quelp-screen-wa\n") found = true;
    }
    ::closedir(d);
    return found;
  };
  // The new thread may not bear its name yet when start_watchdog returns, so this polls for up to
  // 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && !named(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(named());
}
