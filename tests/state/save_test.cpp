// Saving: what a save gathers, the debounce of `save_soon` and the exit path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "library/library.hpp"
#include "state/apply.hpp"
#include "state/budget.hpp"
#include "state/persisted.hpp"
#include "support/nodes.hpp"
#include "support/app_fixture.hpp"
#include "util/log.hpp"

using namespace quelp;
using namespace quelp::state;
using namespace std::chrono_literals;
using quelp::testing::read_text;
using quelp::testing::settle_saves;
using quelp::testing::state_file;
using quelp::testing::test_app;
using quelp::testing::write_text;
namespace fs = std::filesystem;

namespace {

fs::path golden(const char* name) { return fs::path(QUELP_SOURCE_DIR) / "tests/state/golden" / name; }

// A clean start: no file, defaults everywhere, no save on the way.
quelp::testing::TestApp& fresh() {
  auto& t = test_app();
  settle_saves();
  EXIT_STATE_SAVED = false;
  STATE_RESTORED = true;
  quelp::testing::reset_settings(t.app->state<Settings>());
  t.app->state<playlist::Playlist>().restore({}, std::nullopt);
  std::error_code ec;
  fs::remove_all(t.app->dirs().config, ec);
  return t;
}

// Waits until `saves_written` passes `count`, at most `limit`.
bool written_beyond(std::uint64_t count, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (saves_written() > count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return saves_written() > count;
}

}  // namespace

TEST(Save, AFirstSaveWritesEveryKeyInOrderWithItsDefault) {
  auto& t = fresh();
  save(*t.app);
  EXPECT_EQ(read_text(state_file(*t.app)), read_text(golden("first_save.json")));
  EXPECT_FALSE(fs::exists(state_file(*t.app).string() + ".tmp"));
}

TEST(Save, TakesQueueAndSettingsLiveAndKeepsWhatNoModuleHolds) {
  auto& t = fresh();
  write_text(state_file(*t.app), read_text(golden("every_key.json")));
  auto& s = t.app->state<Settings>();
  put(s.visual, std::uint8_t(3));
  put(s.grip, std::uint8_t(140));
  if (auto l = s.lang.lock()) *l = "en";
  if (auto l = s.kind.lock()) *l = "plasma";
  t.app->state<playlist::Playlist>().restore({{"/nowy.ogg", "Nowy", 2.5, playlist::Source::Local}}, 0);
  save(*t.app);

  auto before = *from_text(read_text(golden("every_key.json")));
  auto after = from_text(read_text(state_file(*t.app)));
  ASSERT_TRUE(after.has_value()) << after.error();
  // From the running program.
  EXPECT_EQ(after->entries, (std::vector<playlist::Entry>{{"/nowy.ogg", "Nowy", 2.5, playlist::Source::Local}}));
  EXPECT_EQ(after->current, 0u);
  EXPECT_EQ(after->visual, 3);
  EXPECT_EQ(after->grip, 140);
  EXPECT_EQ(after->lang, "en");
  EXPECT_EQ(after->screen, "plasma");
  EXPECT_FALSE(after->shuffle);
  // No window, library, skin store or engine in this run: their stored values stay.
  EXPECT_EQ(after->main, before.main);
  EXPECT_EQ(after->lyrics, before.lyrics);
  EXPECT_EQ(after->tube, before.tube);
  EXPECT_EQ(after->eq_open, before.eq_open);
  EXPECT_EQ(after->library, before.library);
  EXPECT_EQ(after->active, before.active);
  EXPECT_EQ(after->skin, before.skin);
  EXPECT_EQ(after->volume, before.volume);
  EXPECT_EQ(after->eq_bands, before.eq_bands);
}

// Settings as a record holds them, so a save of them writes the record's values.
void settings_from(Settings& s, const Persisted& p) {
  put(s.countdown, p.countdown);
  put(s.shuffle, p.shuffle);
  put(s.repeat, p.repeat);
  put(s.visual, p.visual);
  put(s.peaks, p.peaks);
  put(s.echo, p.echo);
  put(s.falloff, p.falloff);
  put(s.skip_silence, p.skip_silence);
  put(s.level_match, p.level_match);
  put(s.crt, p.crt);
  put(s.vis, p.vis);
  put(s.grip, p.grip);
  put(s.round, p.round);
  if (auto l = s.kind.lock()) *l = *p.screen;
  if (auto l = s.lang.lock()) *l = p.lang;
}

TEST(Save, EveryValueNoModuleGivesIsKeptByteForByte) {
  // Without a library module the stored library stays; with one, the module's
  // lists replace it. Everything else that nothing in this run holds (windows,
  // engine, skin) comes from the file either way.
  const std::vector<library::Node> lists = {{7, "default", {{"/l.mp3", "L", 3.0, playlist::Source::Local}}, {}},
                                            {8, "Inna", {}, {}}};
  for (bool with_library : {false, true}) {
    SCOPED_TRACE(with_library ? "library module" : "no library module");
    auto& t = with_library ? test_app("library") : fresh();
    if (with_library) {
      if (!t.app->try_state<library::Library>()) t.app->manage(std::make_shared<library::Library>());
      t.app->state<library::Library>().restore(lists, 8, {});
      std::error_code ec;
      fs::remove_all(t.app->dirs().config, ec);
    }
    const auto before = *from_text(read_text(golden("every_key.json")));
    write_text(state_file(*t.app), read_text(golden("every_key.json")));
    settings_from(t.app->state<Settings>(), before);
    const std::vector<playlist::Entry> queue = {{"/nowy.ogg", "Nowy", 2.5, playlist::Source::Local}};
    t.app->state<playlist::Playlist>().restore(queue, 0);
    save(*t.app);

    Persisted expected = before;
    expected.entries = queue;
    expected.current = 0;
    if (with_library) {
      expected.library = lists;
      expected.library[1].entries = queue;  // the active list holds a copy of the queue
      expected.active = 8;
    }
    EXPECT_EQ(read_text(state_file(*t.app)), to_text(expected));
  }
}

TEST(SaveRead, LeavingTheListsOutReadsEveryOtherKeyTheSame) {
  auto whole = read_text(golden("every_key.json"));
  auto all = from_text(whole);
  ASSERT_TRUE(all.has_value());
  Persisted expected = *all;
  expected.entries.clear();
  expected.library.clear();
  auto skipped = from_text(whole, Lists::Skip);
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(*skipped, expected);

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"brackets and quotes inside strings",
       R"({"entries":[{"path":"/a]}\"[{\\","title":"}","duration":1,"source":"local"}],"volume":0.5})", true},
      {"lists of the wrong type are not looked into", R"({"entries":5,"library":"x","volume":0.5})", true},
      {"a list twice", R"({"entries":[],"volume":0.5,"entries":[]})", false},
      {"another key twice", R"({"volume":0.5,"entries":[],"volume":0.6})", false},
      {"a bracket left open", R"({"entries":[[],"volume":0.5})", false},
      {"mismatched brackets", R"({"entries":[{]},"volume":0.5})", false},
      {"an unclosed string", R"({"entries":["a],"volume":0.5})", false},
      {"a wrong type elsewhere", R"({"entries":[],"volume":"loud"})", false},
      {"not an object", R"([{"volume":0.5}])", false},
      {"trailing text", R"({"entries":[],"volume":0.5} x)", false},
      {"nested past the limit", "{\"entries\":" + std::string(300, '[') + std::string(300, ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_text(c.text, Lists::Skip);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
      EXPECT_TRUE(r->entries.empty());
      EXPECT_FLOAT_EQ(r->volume, 0.5f);
    } else {
      // The same verdict and message as a whole read, where a whole read fails.
      auto full = from_text(c.text);
      if (!full) {
        EXPECT_EQ(r.error(), full.error());
      }
    }
  }
}

// A save reads the old file in pieces of 64 KiB and drops the lists on the way:
// whatever falls on a piece's edge, every other key reads as from the whole text.
TEST(SaveRead, TheOldFileReadInPiecesKeepsEveryKeyWhateverFallsOnAnEdge) {
  constexpr std::size_t kPiece = 1 << 16;
  const auto base = *from_text(read_text(golden("every_key.json")));
  auto record = [&](std::size_t pad) {
    Persisted p = base;
    p.entries = {{"/q/" + std::string(pad, 'x'), "Q", 1.0, playlist::Source::Local},
                 {"/q/\"[{\\", "}]", 2.0, playlist::Source::Local}};
    p.library = {{1, "L\"{", {{"/l/a\"]}.ogg", "\\", 3.0, playlist::Source::Local}}, {}}};
    p.volume = 0.25f;
    return p;
  };
  Persisted expected = record(0);
  expected.entries.clear();
  expected.library.clear();
  const std::string plain = to_text(record(0));
  const std::size_t lib = plain.find("\"library\"");
  const std::size_t escape = plain.find("a\\\"]", lib) + 1;
  const std::size_t comma = plain.find("\n  \"current\"") - 1;
  struct Case {
    const char* name;
    std::size_t at;  // the first byte of a piece
    char before;     // the last byte of the piece before
  } cases[] = {
      {"inside the library key", lib + 4, 'b'},
      {"between a backslash and the quote it escapes", escape + 1, '\\'},
      {"on the comma after the queue", comma, ']'},
      {"on the closing brace", plain.size() - 1, '\n'},
  };
  auto& t = fresh();
  const auto path = state_file(*t.app);
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.at, kPiece);
    const std::string text = to_text(record(kPiece - c.at));
    ASSERT_EQ(text[kPiece - 1], c.before);
    write_text(path, text);
    auto read = read_file(path, Lists::Skip);
    EXPECT_FALSE(read.keep);
    EXPECT_EQ(read.record, expected);
    EXPECT_FALSE(fs::exists(path.parent_path() / "state.json.broken"));
  }
}

TEST(Save, ABrokenOldFileIsSetAsideBeforeTheNewOneIsWritten) {
  auto& t = fresh();
  write_text(state_file(*t.app), "{\"volume\": ");
  save(*t.app);
  EXPECT_EQ(read_text(t.app->dirs().config / "state.json.broken"), "{\"volume\": ");
  EXPECT_TRUE(from_text(read_text(state_file(*t.app))).has_value());
}

// The warnings of the state's log target while it lives.
struct StateLog {
  std::shared_ptr<spdlog::logger> logger = quelp::log::target(kTarget);
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  StateLog() {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    logger->sinks().push_back(sink);
  }
  ~StateLog() { logger->sinks().pop_back(); }
  bool has(std::string_view part) {
    for (const auto& line : sink->last_formatted())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

namespace {

// `n` entries of 1 MiB each: a path of half of it, titled with its own name, as
// the background re-titling titles a file that is not there.
std::vector<playlist::Entry> mib_entries(int n, char first = 'a') {
  std::vector<playlist::Entry> out;
  for (int i = 0; i < n; ++i) {
    std::string name(512 << 10, char(first + i % 26));
    out.push_back({name, name, 1.0, playlist::Source::Local});
  }
  return out;
}

quelp::testing::TestApp& library_app() {
  auto& t = test_app("library");
  if (!t.app->try_state<library::Library>()) t.app->manage(std::make_shared<library::Library>());
  settle_saves();
  EXIT_STATE_SAVED = false;
  STATE_RESTORED = true;
  std::error_code ec;
  fs::remove_all(t.app->dirs().config, ec);
  t.app->state<playlist::Playlist>().restore({}, std::nullopt);
  return t;
}

}  // namespace

// Activating a list stores it twice (as itself and as the queue): an activation
// that would take the file past what the next start reads is refused with the
// reason, and the changes after it are saved; one that fits is activated.
TEST(Save, AnActivationThatWouldPassTheBoundIsRefusedAndLaterChangesAreSaved) {
  struct Case {
    int mib;  // the inactive list's size
    bool refused;
  };
  for (const Case c : {Case{66, true}, Case{40, false}}) {
    SCOPED_TRACE(c.mib);
    auto& t = library_app();
    t.app->state<library::Library>().restore({{1, "Wszystko", mib_entries(c.mib), {}}, {2, "Pusta", {}, {}}}, 2, {});
    save(*t.app);
    const auto path = state_file(*t.app);
    ASSERT_LT(read_text(path).size(), kStateFileLimit);

    auto r = quelp::testing::call(t, "library_activate", {{"id", 1}});
    if (c.refused) {
      ASSERT_FALSE(r.value.has_value());
      EXPECT_EQ(r.value.error(), too_large_text(*t.app));
      EXPECT_EQ(t.app->state<library::Library>().active(), 2u);
      EXPECT_TRUE(t.app->state<playlist::Playlist>().view().entries.empty());
    } else {
      ASSERT_TRUE(r.value.has_value()) << r.value.error();
      EXPECT_EQ(t.app->state<playlist::Playlist>().view().entries.size(), std::size_t(c.mib));
    }
    // A change that fits is saved either way.
    ASSERT_TRUE(quelp::testing::call(t, "library_create", {{"name", "Nowa"}}).value);
    settle_saves();
    save(*t.app);
    auto back = read_file(path);
    EXPECT_FALSE(fs::exists(t.app->dirs().config / "state.json.broken"));
    ASSERT_EQ(back.record.library.size(), 3u);
    EXPECT_EQ(back.record.library[2].name, "Nowa");
    EXPECT_EQ(back.record.active, c.refused ? 2u : 1u);
    EXPECT_EQ(back.record.entries.size(), c.refused ? 0u : std::size_t(c.mib));
  }
}

// A state past the bound that no command refused (two changes racing) keeps the
// last file, which still starts with every list, and tells the pages once.
TEST(Save, ASaveLargerThanTheNextStartReadsKeepsTheLastFileAndTellsThePagesOnce) {
  auto& t = library_app();
  t.app->state<library::Library>().restore({{1, "Wszystko", mib_entries(66), {}}, {2, "Pusta", {}, {}}}, 2, {});
  save(*t.app);
  const auto path = state_file(*t.app);
  const auto good = read_text(path);

  StateLog log;
  quelp::testing::Recorder told(*t.app, {"state:too-large"});
  t.app->state<library::Library>().restore(
      {{1, "Wszystko", mib_entries(66), {}}, {2, "Druga", mib_entries(66, 'b'), {}}}, std::nullopt, {});
  save(*t.app);
  save(*t.app);
  EXPECT_TRUE(read_text(path) == good);  // (not printed: 66 MiB)
  EXPECT_TRUE(log.has("zostaje ostatni zapisany stan"));
  EXPECT_EQ(told.take().size(), 1u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  auto back = read_file(path);
  ASSERT_EQ(back.record.library.size(), 2u);
  EXPECT_EQ(back.record.library[0].entries.size(), 66u);

  // Once the lists are small again, saves write again.
  t.app->state<library::Library>().restore({{3, "Mała", {{"/m.ogg", "M", 1.0, playlist::Source::Local}}, {}}}, 3, {});
  t.app->state<playlist::Playlist>().restore({{"/m.ogg", "M", 1.0, playlist::Source::Local}}, 0);
  save(*t.app);
  EXPECT_EQ(load_file(path).library[0].name, "Mała");
  EXPECT_TRUE(told.take().empty());
}

// A state file kept elsewhere behind a link stays a link through saves, and a
// broken file behind it is set aside beside it, so the next save writes through
// the link again.
TEST(Save, AStateFileThatIsALinkStaysOneThroughSavesAndSetAsides) {
  auto& t = fresh();
  const auto dotfiles = t.root / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(t.app->dirs().config);
  const auto target = dotfiles / "quelp-state.json";
  const auto link = state_file(*t.app);
  write_text(target, read_text(golden("every_key.json")));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, link);

  if (auto l = t.app->state<Settings>().lang.lock()) *l = "en";
  save(*t.app);
  ASSERT_TRUE(fs::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file the link names keeps its mode
  auto saved = from_text(read_text(target));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->lang, "en");

  write_text(target, "zepsuty");
  save(*t.app);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(dotfiles / "quelp-state.json.broken"), "zepsuty");
  EXPECT_FALSE(fs::exists(t.app->dirs().config / "state.json.broken"));
  saved = from_text(read_text(target));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->lang, "en");
  fs::remove_all(dotfiles);
}

TEST(Save, AFailedWriteLeavesTheOldFileIntact) {
  auto& t = fresh();
  write_text(state_file(*t.app), read_text(golden("every_key.json")));
  // A folder with something in it at the temporary name is never removed.
  write_text(fs::path(state_file(*t.app).string() + ".tmp") / "inside", "x");
  const auto written = saves_written();
  save(*t.app);
  EXPECT_EQ(saves_written(), written);
  EXPECT_EQ(read_text(state_file(*t.app)), read_text(golden("every_key.json")));
  fs::remove_all(state_file(*t.app).string() + ".tmp");
}

TEST(Layouts, WindowsThatExistAreMeasuredTheOthersKeepTheirStoredLayout) {
  Persisted previous = *from_text(read_text(golden("every_key.json")));
  struct Case {
    const char* name;
    WindowStates windows;
    std::function<void(const Persisted&)> check;
  };
  const WindowState main{100, 50, 440, 195, true, false};
  const Case cases[] = {
      {"no main window: everything stored stays",
       {{"playlist", {0, 0, 1, 1, true, false}}},
       [&](const Persisted& p) {
         EXPECT_EQ(p.main, previous.main);
         EXPECT_EQ(p.playlist, previous.playlist);
         EXPECT_EQ(p.about, previous.about);
       }},
      {"only the main window: offsets and layouts stay, the anchor moves",
       {{"main", main}},
       [&](const Persisted& p) {
         EXPECT_EQ(p.main, (MainLayout{100, 50}));
         EXPECT_EQ(p.playlist, previous.playlist);
         EXPECT_EQ(p.lyrics, previous.lyrics);  // never opened in this run: visible flag kept too
         EXPECT_EQ(p.eq_open, previous.eq_open);
         EXPECT_EQ(p.turntable_open, previous.turntable_open);
       }},
      {"a hidden playlist window is saved where it is, not visible",
       {{"main", main}, {"playlist", {100, 245, 440, 280, false, false}}},
       [&](const Persisted& p) { EXPECT_EQ(p.playlist, (PlaylistLayout{0, 195, 440, 280, false})); }},
      {"offsets of fixed-size windows and the open flags",
       {{"main", main},
        {"about", {50, 100, 300, 200, false, false}},
        {"equalizer", {100, -66, 440, 116, true, false}},
        {"turntable", {-200, 50, 200, 200, false, false}}},
       [&](const Persisted& p) {
         EXPECT_EQ(p.about, (Offset{-50, 50}));
         EXPECT_EQ(p.eq, (Offset{0, -116}));
         EXPECT_EQ(p.turntable, (Offset{-300, 0}));
         EXPECT_TRUE(p.eq_open);
         EXPECT_FALSE(p.turntable_open);
       }},
      {"library, lyrics and video-site windows",
       {{"main", main},
        {"library", {540, 50, 300, 495, true, false}},
        {"lyrics", {540, 245, 360, 420, false, false}},
        {"youtube-web", {0, 0, 1024, 700, true, false}}},
       [&](const Persisted& p) {
         EXPECT_EQ(p.shelf, (LibraryLayout{440, 0, 300, 495, true}));
         EXPECT_EQ(p.lyrics, (PlaylistLayout{440, 195, 360, 420, false}));
         EXPECT_EQ(p.youtube_web, (LibraryLayout{-100, -50, 1024, 700, true}));
       }},
      {"windows built but never shown keep their stored layouts and flags",
       {{"main", main},
        {"tube", {0, 0, 420, 300, false, false, false}},
        {"equalizer", {0, 0, 440, 340, false, false, false}}},
       [&](const Persisted& p) {
         EXPECT_EQ(p.tube, previous.tube);
         EXPECT_EQ(p.eq, previous.eq);
         EXPECT_EQ(p.eq_open, previous.eq_open);
       }},
      {"hidden windows keep the offsets they were hidden at, wherever the main window went",
       {{"main", {400, 300, 440, 195, true, false}},
        {"playlist", {100, 245, 440, 280, false, false, true, Offset{0, 195}}},
        {"equalizer", {540, 50, 440, 340, false, false, true, Offset{440, 0}}},
        {"library", {540, 50, 300, 495, true, false, true, Offset{1, 1}}}},
       [&](const Persisted& p) {
         EXPECT_EQ(p.playlist, (PlaylistLayout{0, 195, 440, 280, false}));
         EXPECT_EQ(p.eq, (Offset{440, 0}));
         EXPECT_EQ(p.shelf, (LibraryLayout{140, -250, 300, 495, true}));  // shown: measured
       }},
      {"a screen window in a normal state is measured",
       {{"main", main}, {"tube", {-540, 50, 640, 360, true, false}}},
       [&](const Persisted& p) { EXPECT_EQ(p.tube, (LibraryLayout{-640, 0, 640, 360, true})); }},
      {"a full-screen screen window keeps its place and size from before",
       {{"main", main}, {"tube", {0, 0, 1920, 1080, true, true}}},
       [&](const Persisted& p) {
         ASSERT_TRUE(p.tube);
         EXPECT_EQ(p.tube->dx, previous.tube->dx);
         EXPECT_EQ(p.tube->width, previous.tube->width);
         EXPECT_EQ(p.tube->height, previous.tube->height);
         EXPECT_TRUE(p.tube->visible);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Persisted out;
    gather_layouts(c.windows, previous, out);
    c.check(out);
  }
}

namespace {
// Set-asides as earlier versions left them: every name up to .broken.100 taken.
void hundred_earlier_set_asides(const fs::path& dir) {
  write_text(dir / "state.json.broken", "y");
  for (int n = 2; n <= 100; ++n) write_text(dir / ("state.json.broken." + std::to_string(n)), "y");
}
std::size_t set_asides_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("state.json.broken")) ++n;
  return n;
}
}  // namespace

// No save can replace a folder at the state file's name, nor may one replace a
// damaged file: each is set aside at start, also where a hundred earlier
// set-asides are (the oldest of them make room), and saves go on.
TEST(Save, AFolderOrABrokenFileIsSetAsideAndSavesGoOnPastAHundredEarlierOnes) {
  for (bool folder : {true, false}) {
    for (bool hundred : {false, true}) {
      SCOPED_TRACE(std::string(folder ? "a folder" : "a broken file") + (hundred ? ", 100 set-asides there" : ""));
      auto& t = fresh();
      STATE_RESTORED = false;
      const auto dir = t.app->dirs().config;
      const auto path = state_file(*t.app);
      fs::create_directories(dir);
      if (hundred) hundred_earlier_set_asides(dir);
      if (folder)
        write_text(path / "inside", "x");
      else
        write_text(path, "{\"grip\": 300}");
      restore_at_startup(*t.app);
      ASSERT_TRUE(STATE_RESTORED.load());
      const auto aside = dir / (hundred ? "state.json.broken.101" : "state.json.broken");
      if (folder)
        EXPECT_EQ(read_text(aside / "inside"), "x");
      else
        EXPECT_EQ(read_text(aside), "{\"grip\": 300}");
      EXPECT_EQ(set_asides_in(dir), hundred ? 10u + (folder ? 1u : 0u) : 1u);
      const auto written = saves_written();
      save(*t.app);
      EXPECT_EQ(saves_written(), written + 1);
      EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
      EXPECT_TRUE(from_text(read_text(path)).has_value());
    }
  }
}

TEST(SaveSoon, ABurstOfRequestsWritesOnceAboutASecondLater) {
  auto& t = fresh();
  const auto written = saves_written();
  const auto requests = save_requests();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    save_soon(*t.app);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(save_requests(), requests + 10);
  EXPECT_TRUE(save_pending());
  ASSERT_TRUE(written_beyond(written, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  settle_saves();
  EXPECT_EQ(saves_written(), written + 1);
  EXPECT_TRUE(fs::exists(state_file(*t.app)));
}

TEST(SaveSoon, ARequestAfterTheTimerWokeSchedulesAnotherSave) {
  auto& t = fresh();
  const auto written = saves_written();
  save_soon(*t.app);
  while (save_pending()) std::this_thread::sleep_for(5ms);
  save_soon(*t.app);  // the first save may still be running: this one comes after it
  ASSERT_TRUE(written_beyond(written + 1, 5s));
  settle_saves();
  EXPECT_EQ(saves_written(), written + 2);
}

TEST(ExitSave, WritesOnceAndLaterTriggersAndTimersWriteNothing) {
  auto& t = fresh();
  save_soon(*t.app);  // pending while the program exits
  const auto written = saves_written();
  exit_save(*t.app);
  EXPECT_EQ(saves_written(), written + 1);
  exit_save(*t.app);  // a second trigger (the shell's exit request after a close)
  settle_saves();     // the delayed save wakes after the exit save
  EXPECT_EQ(saves_written(), written + 1);
  // A direct save, as the window commands do, still writes.
  save(*t.app);
  EXPECT_EQ(saves_written(), written + 2);
  EXIT_STATE_SAVED = false;
}

// A start-up that fails before its state is restored (a setup step, the main
// window) still runs the exit path: nothing may reach the user's file.
TEST(Save, NothingIsWrittenBeforeTheSavedStateWasRestored) {
  auto& t = fresh();
  const auto user = read_text(golden("every_key.json"));
  write_text(state_file(*t.app), user);
  STATE_RESTORED = false;
  const auto written = saves_written();
  save(*t.app);
  save_soon(*t.app);
  settle_saves();
  exit_save(*t.app);
  EXPECT_EQ(saves_written(), written);
  EXPECT_EQ(read_text(state_file(*t.app)), user);
  EXPECT_FALSE(fs::exists(state_file(*t.app).string() + ".tmp"));

  // Restoring it lets saves write again, and what they write is the user's state.
  EXIT_STATE_SAVED = false;
  restore_at_startup(*t.app);
  EXPECT_TRUE(STATE_RESTORED.load());
  save(*t.app);
  EXPECT_EQ(saves_written(), written + 1);
  auto after = from_text(read_text(state_file(*t.app)));
  ASSERT_TRUE(after.has_value()) << after.error();
  // The restore's title refresh may already have re-titled the entries: compare
  // which files the queue holds.
  auto paths = [](const std::vector<playlist::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  };
  EXPECT_EQ(paths(after->entries), paths(from_text(user)->entries));
  EXPECT_EQ(after->lang, from_text(user)->lang);
  STATE_RESTORED = true;
}

namespace {

// Runs `body` in a child process as the user "nobody" (when the tests run as
// root), with the saved user id kept, so `as_root()` can look at the files
// afterwards. The child's exit code 0 is success; its stderr (the log) must
// match `regex`.
void unprivileged(const char* regex, const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 0) || ::setresuid(65534, 65534, 0))) std::_Exit(90);
        body();
      },
      ::testing::ExitedWithCode(0), regex);
}
void as_root() {
  if (::getuid() == 65534 && ::seteuid(0) != 0) std::_Exit(91);
}
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  }
}

}  // namespace

// A file this user cannot read still holds the user's state: it is set aside
// like one that cannot be understood; when even that fails, no save replaces it.
TEST(Save, AnUnreadableFileIsSetAsideOrNeverReplaced) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool aside_blocked;  // the folder may not be written, so no rename can set it aside
    const char* log;
  } cases[] = {
      {"mode 000", 65534, 0000, false, "nie mogę odczytać .*state.json.*stary plik w .*state.json.broken"},
      {"another user's file", 4321, 0600, false, "nie mogę odczytać .*state.json.*stary plik w .*state.json.broken"},
      {"cannot be set aside (a folder this user may not write)", 65534, 0000, true,
       "nie mogę go odłożyć.*nie zapiszę stanu"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files another user's";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unprivileged(c.log, [&] {
      as_root();
      auto& t = fresh();
      STATE_RESTORED = false;
      fs::permissions(t.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      const auto dir = t.app->dirs().config;
      const auto path = state_file(*t.app);
      const auto user = read_text(golden("every_key.json"));
      fs::create_directories(dir);
      write_text(path, user);
      check(::chown(dir.c_str(), 65534, 65534) == 0 && ::chown(path.c_str(), c.owner, c.owner) == 0 &&
                ::chmod(path.c_str(), c.mode) == 0,
            "set-up");
      if (c.aside_blocked) check(::chmod(dir.c_str(), 0555) == 0, "a folder nobody may write");
      struct stat before {};
      ::stat(path.c_str(), &before);
      check(::seteuid(65534) == 0, "drop");

      restore_at_startup(*t.app);
      save(*t.app);
      exit_save(*t.app);

      as_root();
      if (c.aside_blocked) {
        check(!STATE_RESTORED.load(), "saves stay off");
        struct stat now {};
        ::stat(path.c_str(), &now);
        check(now.st_ino == before.st_ino && read_text(path) == user, "the file is the user's, byte for byte");
      } else {
        check(STATE_RESTORED.load(), "saves go on");
        check(read_text(dir / "state.json.broken") == user, "set aside whole");
        check(from_text(read_text(path)).has_value(), "a fresh file is written");
      }
      std::_Exit(0);
    });
  }
}

// Whatever lies at state.json.tmp, a save ends at once, and the old file stays
// whole until the new one replaces it; nothing a link points to is touched.
TEST(Save, AStrangeTemporaryFileNeitherStallsNorRedirectsTheSave) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, const fs::path& dir)> make;
    bool written;
  } cases[] = {
      {"fifo", [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, true},
      {"link to another file",
       [](const fs::path& tmp, const fs::path& dir) {
         write_text(dir / "precious", "do not truncate");
         fs::create_symlink(dir / "precious", tmp);
       },
       true},
      {"dangling link", [](const fs::path& tmp, const fs::path& dir) { fs::create_symlink(dir / "nowhere", tmp); },
       true},
      {"empty folder", [](const fs::path& tmp, const fs::path&) { fs::create_directory(tmp); }, true},
      {"folder with a file", [](const fs::path& tmp, const fs::path&) { write_text(tmp / "inside", "x"); }, false},
      {"stale longer file",
       [](const fs::path& tmp, const fs::path&) { write_text(tmp, std::string(100000, '}')); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& t = fresh();
    const auto dir = t.app->dirs().config;
    const auto path = state_file(*t.app);
    const auto tmp = fs::path(path.string() + ".tmp");
    const auto user = read_text(golden("every_key.json"));
    write_text(path, user);
    c.make(tmp, dir);
    if (auto l = t.app->state<Settings>().lang.lock()) *l = "en";
    auto done = std::async(std::launch::async, [&] { save(*t.app); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the save hangs";
    auto text = read_text(path);
    auto now = from_text(text);
    ASSERT_TRUE(now.has_value()) << now.error();
    if (c.written) {
      EXPECT_EQ(now->lang, "en");
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    } else {
      EXPECT_EQ(text, user);
      EXPECT_TRUE(fs::exists(tmp / "inside"));
    }
    if (fs::exists(dir / "precious")) {
      EXPECT_EQ(read_text(dir / "precious"), "do not truncate");
    }
  }
}

// A full disk (here a file size limit): the write fails, the old file stays
// whole and the partial temporary file is gone.
TEST(AtomicWrite, AFailedWriteRemovesItsPartialTemporaryFile) {
  auto& t = fresh();
  const auto path = state_file(*t.app);
  fs::create_directories(path.parent_path());
  const std::string user = read_text(golden("every_key.json"));
  write_text(path, user);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = 4096;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(91);
        auto r = write_atomically(path, std::string(100000, ' '), false);
        std::fprintf(stderr, "%s\n", r ? "written" : r.error().c_str());
        std::_Exit(!r && !fs::exists(path.string() + ".tmp") && read_text(path) == user ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "File too large");
  EXPECT_EQ(read_text(path), user);
}

// A device, FIFO or socket at the state file's name (a link to one, as a link to
// /dev/null tells a program to keep nothing) is left as it is: no save of the
// run renames anything over it, and the refusal is logged once, not at every
// save. Once a file may be written again, saves land and a later refusal is told
// again. A link to a regular file is written through as always.
TEST(Save, ANodeAtTheStateFilesNameIsLeftAloneAndTheRefusalSaidOnce) {
  using quelp::testing::Node;
  struct Case {
    const char* name;
    std::optional<Node> node;  // none: a link to a regular file
    bool linked;
  } cases[] = {
      {"a link to a FIFO", Node::Fifo, true},
      {"a link to a device", Node::Device, true},
      {"a link to a socket", Node::Socket, true},
      {"a FIFO itself", Node::Fifo, false},
      {"a link to a file", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& t = fresh();
    STATE_RESTORED = false;
    const auto dir = t.app->dirs().config;
    const auto path = state_file(*t.app);
    const auto node = t.root / "elsewhere";
    const auto held = t.root / "held";
    fs::remove_all(node);
    fs::remove(held);
    fs::create_directories(dir);
    if (c.node) {
      ASSERT_TRUE(quelp::testing::make_node(*c.node, c.linked ? node : path));
    } else {
      write_text(node, read_text(golden("every_key.json")));
      // Kept by a second name, so that no file the saves write can be given its
      // inode number again once the rename lets go of it.
      fs::create_hard_link(node, held);
    }
    if (c.linked) fs::create_symlink(node, path);
    const auto at = c.linked ? node : path;
    const auto before = quelp::testing::node_id(at);

    StateLog log;
    restore_at_startup(*t.app);
    const auto written = saves_written();
    save(*t.app);
    save_soon(*t.app);
    settle_saves();
    save(*t.app);
    exit_save(*t.app);
    const std::string refusal = "nie mogę zapisać " + path.string() + ": to nie jest zwykły plik";
    std::size_t said = 0;
    for (const auto& line : log.sink->last_formatted()) said += line == refusal;
    EXPECT_EQ(fs::is_symlink(path), c.linked);
    if (c.node) {
      EXPECT_EQ(said, 1u);
      EXPECT_EQ(saves_written(), written);
      EXPECT_EQ(quelp::testing::node_id(at), before);
      EXPECT_FALSE(fs::exists(fs::symlink_status(at.string() + ".tmp")));
      // The node goes: the next save writes, and a node that comes back is told again.
      fs::remove(at);
      EXIT_STATE_SAVED = false;
      save(*t.app);
      EXPECT_EQ(saves_written(), written + 1);
      EXPECT_TRUE(from_text(read_text(path)).has_value());
      fs::remove(at);
      ASSERT_TRUE(quelp::testing::make_node(*c.node, at));
      save(*t.app);
      said = 0;
      for (const auto& line : log.sink->last_formatted()) said += line == refusal;
      EXPECT_EQ(said, 2u);
      EXPECT_EQ(saves_written(), written + 1);
    } else {
      EXPECT_EQ(said, 0u);
      EXPECT_EQ(saves_written(), written + 4);
      EXPECT_NE(quelp::testing::node_id(at), before);  // replaced by a rename, as ever
      EXPECT_TRUE(from_text(read_text(node)).has_value());
    }
    EXIT_STATE_SAVED = false;
    fs::remove(at);
    save(*t.app);  // a save that lands: the next case's refusal is news again
  }
  STATE_RESTORED = true;
}

// A save keeps what no module holds from the old file; a file as the last save
// left it is not read again, and one changed since (by another program, a
// rename onto it, a set-aside, a link pointed elsewhere) is, so its values are
// the ones kept.
TEST(Save, TheOldFileIsReadAgainOnlyWhenItChangedSinceTheLastSave) {
  // The lyrics window is never built here: its layout always comes from the file.
  auto with_lyrics = [](std::int32_t dx) {
    auto p = *from_text(read_text(golden("every_key.json")));
    p.lyrics = PlaylistLayout{dx, 5, 300, 400, false};
    return to_text(p);
  };
  auto lyrics_dx = [](const fs::path& path) { return from_text(read_text(path))->lyrics->dx; };
  struct Case {
    const char* name;
    std::function<void(const fs::path& path, const fs::path& root)> change;
    bool read;
    std::int32_t dx;  // the lyrics offset the second save keeps
  } cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, false, 11},
      {"only read by someone",
       [](const fs::path& path, const fs::path&) { EXPECT_FALSE(read_text(path).empty()); }, false, 11},
      {"replaced by a rename",
       [&](const fs::path& path, const fs::path&) {
         write_text(path.string() + ".other", with_lyrics(77));
         fs::rename(path.string() + ".other", path);
       },
       true, 77},
      {"rewritten in place, same size",
       [&](const fs::path& path, const fs::path&) {
         const auto size = fs::file_size(path);
         auto text = read_text(path);
         const auto at = text.find("\"dx\": 11", text.find("\"lyrics\""));
         ASSERT_NE(at, std::string::npos);
         text.replace(at + 6, 2, "22");
         {
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f << text;
         }
         ASSERT_EQ(fs::file_size(path), size);
         // The file system's clock may not have ticked since the save: the change
         // is a new time as a later write would give it.
         struct timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       true, 22},
      {"set aside", [](const fs::path& path, const fs::path&) { fs::rename(path, path.string() + ".broken"); }, true,
       0},
      {"the link pointed at another file",
       [&](const fs::path& path, const fs::path& root) {
         write_text(root / "other.json", with_lyrics(55));
         fs::remove(path);
         fs::create_symlink(root / "other.json", path);
       },
       true, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& t = fresh();
    const auto path = state_file(*t.app);
    fs::remove(t.root / "other.json");
    write_text(path, with_lyrics(11));
    save(*t.app);  // reads the file as it is
    ASSERT_EQ(lyrics_dx(path), 11);
    const auto reads = saves_reading_the_file();
    c.change(path, t.root);
    save(*t.app);
    EXPECT_EQ(saves_reading_the_file(), reads + (c.read ? 1 : 0));
    if (c.dx == 0)
      EXPECT_FALSE(from_text(read_text(path))->lyrics.has_value());
    else
      EXPECT_EQ(lyrics_dx(path), c.dx);
    // And the file just written is not read again.
    save(*t.app);
    EXPECT_EQ(saves_reading_the_file(), reads + (c.read ? 1 : 0));
  }
  fs::remove(test_app().root / "other.json");
}

// A file another user owns keeps its owner and group when the player may set
// them (root), and becomes the player's own when it may not; its mode stays
// either way.
TEST(AtomicWrite, TheReplacedFileKeepsItsOwnerWhereTheUserMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files another user's";
  for (bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "the player runs as nobody" : "the player runs as root");
    unprivileged("", [&] {
      as_root();
      auto& t = fresh();
      const auto dir = t.app->dirs().config;
      const auto path = state_file(*t.app);
      fs::create_directories(dir);
      fs::permissions(t.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      write_text(path, "old");
      check(::chown(dir.c_str(), 65534, 65534) == 0 && ::chown(path.c_str(), 4321, 4322) == 0 &&
                ::chmod(path.c_str(), 0640) == 0,
            "set-up");
      if (as_nobody) check(::seteuid(65534) == 0, "drop");
      check(write_atomically(path, "new", false).has_value(), "written");
      as_root();
      struct stat st {};
      check(::stat(path.c_str(), &st) == 0 && read_text(path) == "new", "the new contents");
      check((st.st_mode & 0777) == 0640, "the mode kept");
      if (as_nobody)
        check(st.st_uid == 65534, "another user's file becomes the player's");
      else
        check(st.st_uid == 4321 && st.st_gid == 4322, "owner and group kept");
      std::_Exit(0);
    });
  }
}
