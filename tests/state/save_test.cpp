// Saving: what a save gathers, the debounce of `save_soon` and the exit path.
#include <gtest/gtest.h>

#include "state/persisted.hpp"
#include "support/app_fixture.hpp"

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

TEST(Save, AFirstSaveWritesTheDocumentedFile) {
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

TEST(Save, ABrokenOldFileIsSetAsideBeforeTheNewOneIsWritten) {
  auto& t = fresh();
  write_text(state_file(*t.app), "{\"volume\": ");
  save(*t.app);
  EXPECT_EQ(read_text(t.app->dirs().config / "state.json.broken"), "{\"volume\": ");
  EXPECT_TRUE(from_text(read_text(state_file(*t.app))).has_value());
}

TEST(Save, AFailedWriteLeavesTheOldFileIntact) {
  auto& t = fresh();
  write_text(state_file(*t.app), read_text(golden("every_key.json")));
  fs::create_directory(state_file(*t.app).string() + ".tmp");
  const auto written = saves_written();
  save(*t.app);
  EXPECT_EQ(saves_written(), written);
  EXPECT_EQ(read_text(state_file(*t.app)), read_text(golden("every_key.json")));
  fs::remove(state_file(*t.app).string() + ".tmp");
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
