// The skin commands, activation, the broadcast to every window and the glass of
// windows built later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "skin_fixtures.hpp"
#include "state/neighbours.hpp"
#include "state/persisted.hpp"

using namespace quelp;
using namespace quelp::testing;

namespace {

// A skin with glass, whose values the first test follows into the window calls: the tint's last
// pair, 80, is the alpha, 128 in decimal, and "8px" becomes the radius 8.
const char* kGlassSkin = R"({"name": "Czerwona", "tokens": {"accent": "red"},
  "glass": {"effect": "mica", "tint": "#ff000080", "tokens": {"window-radius": "8px", "window-fill": "transparent"}}})";

// Runs the skin commands against a test application, with a recorder in place of the shell that
// applies glass to windows. The skins are reset before each test, and the recorder is taken out
// again afterwards, once pending saves have settled.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_skins(t);
    recorder = std::make_shared<RecordingShell>(*t.app, std::vector<std::string>{"main", "playlist"});
    skins::set_glass_shell(recorder);
  }
  void TearDown() override {
    settle_saves();
    skins::set_glass_shell(nullptr);
  }
  // The id as it stands in the saved state, not in memory. Saves are written with a delay, so they
  // have to settle before the load.
  std::optional<std::string> saved_skin() {
    settle_saves();
    return state::load(*t.app).skin;
  }
  TestApp& t = skins_app();
  std::shared_ptr<RecordingShell> recorder;
};

// Follows one skin_set through its outcomes: the answer, a glass call per window, a single event
// carrying the same value as the answer, and the saved id.
TEST_F(Commands, SetGlassSkinReachesEveryWindowAndLaterOnes) {
  put_skin(t, "czerwona", kGlassSkin);
  Recorder events(*t.app, {"skin:changed"});
  auto r = call(t, "skin_set", {{"id", "disk:czerwona"}});
  ASSERT_TRUE(r.value) << r.value.error();
  EXPECT_EQ((*r.value)["glass"], (Json{{"window-fill", "transparent"}, {"window-radius", "8px"}}));
  // take also empties the recorder, so each later take shows just the calls made since.
  auto calls = recorder->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "main");
  EXPECT_EQ(calls[1].first, "playlist");
  ASSERT_TRUE(calls[0].second);
  EXPECT_EQ(calls[0].second->effects, (std::array<std::string, 2>{"hudWindow", "micaDark"}));
  EXPECT_EQ(calls[0].second->radius, 8);
  EXPECT_EQ(calls[0].second->colour, (std::array<std::uint8_t, 4>{255, 0, 0, 128}));
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, *r.value);
  EXPECT_EQ(saved_skin(), "disk:czerwona");

  // This window is not among the recorder's two, so it stands for one built after the skin was
  // set. glass_window gives it the stored glass, in one call.
  shell::Window later(*t.app, shell::WindowConfig{.label = "eq"});
  skins::glass_window(*t.app, later);
  calls = recorder->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, t.app->state<skins::Skins>().stored_glass());

  // The classic skin clears every window; windows built afterwards get no call.
  ASSERT_TRUE(call(t, "skin_set", {{"id", "builtin:classic"}}).value);
  calls = recorder->take();
  ASSERT_EQ(calls.size(), 2u);
  // An empty second half of the call means the window's glass is cleared.
  EXPECT_FALSE(calls[0].second);
  EXPECT_FALSE(calls[1].second);
  skins::glass_window(*t.app, later);
  EXPECT_TRUE(recorder->take().empty());
}

// The id is checked before anything is touched: a refused set leaves the active skin, the pages
// and the windows' glass as they were.
TEST_F(Commands, SetUnknownSkinChangesNothing) {
  Recorder events(*t.app, {"skin:changed"});
  auto r = call(t, "skin_set", {{"id", "disk:nie-ma"}});
  ASSERT_FALSE(r.value);
  EXPECT_EQ(r.value.error(), "nie ma takiej skórki");
  EXPECT_EQ(t.app->state<skins::Skins>().active_id(), "builtin:classic");
  EXPECT_TRUE(events.take().empty());
  EXPECT_TRUE(recorder->take().empty());
}

TEST_F(Commands, RemoveRefusals) {
  skins::all(*t.app);  // writes README.txt
  // Two refusals by the id alone. Without the "disk:" prefix the skin cannot be removed at all;
  // with it, the rest must be a plain folder name: not empty, no leading dot, no slash or
  // backslash, no "..".
  std::pair<std::string, std::string> cases[] = {
      {"builtin:classic", "tej skórki nie można usunąć"},
      {"nic", "tej skórki nie można usunąć"},
      {"disk:", "nieprawidłowa skórka"},
      {"disk:.x", "nieprawidłowa skórka"},
      {"disk:a/b", "nieprawidłowa skórka"},
      {"disk:a\\b", "nieprawidłowa skórka"},
      {"disk:a..b", "nieprawidłowa skórka"},
  };
  for (auto& [id, want] : cases) EXPECT_EQ(call(t, "skin_remove", {{"id", id}}).value.error(), want) << id;
  // These names are well formed, so the refusal comes from the removal itself: one is a file, the
  // other does not exist. Just the start of the message is compared, since the reason follows it.
  for (auto id : {"disk:README.txt", "disk:nie-ma"}) {
    auto r = call(t, "skin_remove", {{"id", id}});
    ASSERT_FALSE(r.value) << id;
    EXPECT_TRUE(r.value.error().starts_with("nie mogę usunąć skórki: ")) << r.value.error();
  }
  EXPECT_TRUE(fs::exists(skins_dir(t) / "README.txt"));
}

TEST_F(Commands, RemovingTheActiveSkinRestoresTheClassicOne) {
  put_skin(t, "czerwona", kGlassSkin);
  put_skin(t, "inna", skin_json("Inna"));
  ASSERT_TRUE(call(t, "skin_set", {{"id", "disk:czerwona"}}).value);
  // Drops the glass calls of the skin_set above, so the empty take further down speaks for the
  // removal alone.
  recorder->take();
  Recorder events(*t.app, {"skin:changed", "skin:listed"});

  // Removing a skin that is not active changes the list only: no skin:changed and no glass call.
  ASSERT_TRUE(call(t, "skin_remove", {{"id", "disk:inna"}}).value);
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "skin:listed");
  EXPECT_TRUE(recorder->take().empty());

  ASSERT_TRUE(call(t, "skin_remove", {{"id", "disk:czerwona"}}).value);
  sent = events.take();
  // The order matters here: the switch to the classic skin is announced before the new list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "skin:changed");
  EXPECT_EQ(sent[0].second["id"], "builtin:classic");
  EXPECT_EQ(sent[1].first, "skin:listed");
  EXPECT_FALSE(fs::exists(skins_dir(t) / "czerwona"));
  EXPECT_EQ(saved_skin(), "builtin:classic");
}

// A skin whose folder is a link to a folder elsewhere: listed and applied like
// any other, and removing it removes the link alone. A link to a file is no skin.
TEST_F(Commands, RemovingALinkedSkinRemovesOnlyTheLink) {
  const fs::path elsewhere = make_temp_dir("linked-skin");
  write_text(elsewhere / "skin.json", skin_json("Daleka"));
  write_text(elsewhere / "notes.txt", "the user's own");
  skins::all(*t.app);  // makes the skins folder
  fs::create_directory_symlink(elsewhere, skins_dir(t) / "daleka");
  fs::create_symlink(elsewhere / "notes.txt", skins_dir(t) / "plik");
  ASSERT_TRUE(call(t, "skin_set", {{"id", "disk:daleka"}}).value);

  // The refused link must still be there afterwards, and the active linked skin is not affected by
  // the refusal.
  auto refused = call(t, "skin_remove", {{"id", "disk:plik"}});
  ASSERT_FALSE(refused.value);
  EXPECT_TRUE(refused.value.error().starts_with("nie mogę usunąć skórki: ")) << refused.value.error();
  EXPECT_TRUE(fs::is_symlink(skins_dir(t) / "plik"));

  auto r = call(t, "skin_remove", {{"id", "disk:daleka"}});
  ASSERT_TRUE(r.value) << r.value.error();
  std::error_code ec;
  // symlink_status looks at the link itself. A plain exists follows it, and would also report a
  // link left dangling as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skins_dir(t) / "daleka", ec)));
  EXPECT_EQ(read_text(elsewhere / "skin.json"), skin_json("Daleka"));
  EXPECT_EQ(read_text(elsewhere / "notes.txt"), "the user's own");
  EXPECT_EQ(t.app->state<skins::Skins>().active_id(), "builtin:classic");
  fs::remove(skins_dir(t) / "plik");
  // The linked folder lies outside the skins folder, so the test removes it itself.
  fs::remove_all(elsewhere);
}

// The stored id and the skin shown may differ: skin_active answers with the classic skin, while
// the stored id stays and is written back by the next save. So the choice is not lost while its
// folder is away.
TEST_F(Commands, RestoredIdWhoseFolderIsGoneShowsClassicAndIsKept) {
  state::apply_skin(*t.app, std::string("disk:zniknela"));
  EXPECT_EQ(state::active_skin_id(*t.app), "disk:zniknela");
  auto r = call(t, "skin_active");
  ASSERT_TRUE(r.value);
  EXPECT_EQ((*r.value)["id"], "builtin:classic");
  state::save_soon(*t.app);
  EXPECT_EQ(saved_skin(), "disk:zniknela");
}

TEST_F(Commands, PoisonedStateFallsBack) {
  // An instance of its own, so the poisoned lock does not reach the application's skins or later
  // tests.
  skins::Skins s;
  try {
    // The guard must still be held when the exception passes through: its destructor running
    // during the unwinding is what poisons the state. After that set_active has no visible effect
    // and active_id gives the classic skin.
    auto l = s.active_guard().lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  s.set_active("disk:x");
  EXPECT_EQ(s.active_id(), "builtin:classic");
}

TEST_F(Commands, InstallFromFolderAndZipThenList) {
  auto dir = make_temp_dir("skin-cmd");
  write_text(dir / "f" / "skin.json", skin_json("Z katalogu"));
  // The skin sits in a folder inside the archive, not at its root.
  write_text(dir / "p.zip", make_zip({{"w/skin.json", skin_json("Z paczki")}}));
  write_text(dir / "zle.zip", "nie zip");
  auto a = call(t, "skin_install", {{"path", (dir / "f").string()}});
  ASSERT_TRUE(a.value) << a.value.error();
  // The id comes from the skin's name, not from its folder: "Z katalogu" in folder "f" becomes
  // "disk:z-katalogu".
  EXPECT_EQ((*a.value)["id"], "disk:z-katalogu");
  auto b = call(t, "skin_install", {{"path", (dir / "p.zip").string()}});
  ASSERT_TRUE(b.value) << b.value.error();
  EXPECT_EQ((*b.value)["id"], "disk:z-paczki");
  auto c = call(t, "skin_install", {{"path", (dir / "zle.zip").string()}});
  ASSERT_FALSE(c.value);
  EXPECT_TRUE(c.value.error().starts_with("to nie jest poprawna paczka ZIP: "));
  auto list = call(t, "skin_list");
  ASSERT_TRUE(list.value);
  // The classic skin and the two installed ones; the broken archive added nothing. Installing does
  // not activate, as the last check shows.
  EXPECT_EQ(list.value->size(), 3u);
  EXPECT_EQ((*list.value)[1], (Json{{"id", "disk:z-katalogu"}, {"name", "Z katalogu"}, {"author", ""}, {"builtin", false}}));
  EXPECT_EQ(t.app->state<skins::Skins>().active_id(), "builtin:classic");
  fs::remove_all(dir);
}

TEST_F(Commands, InstallRefusesWhatIsNeitherAFileNorAFolderAtOnce) {
  auto dir = make_temp_dir("skin-cmd");
  auto fifo = dir / "paczka.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Frees a reader still waiting for a writer, should the open have blocked.
  struct Unblock {
    fs::path dir, fifo;
    ~Unblock() {
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      fs::remove_all(dir);
    }
  } unblock{dir, fifo};
  // Each would trouble a plain read in its own way: opening the FIFO waits for a writer, /dev/null
  // gives no bytes and /dev/zero never ends. The same message for the three shows that the kind of
  // node decides, not the content.
  for (fs::path path : {fifo, fs::path("/dev/null"), fs::path("/dev/zero")}) {
    auto r = call(t, "skin_install", {{"path", path.string()}});
    ASSERT_FALSE(r.value) << path;
    EXPECT_EQ(r.value.error(), "nie mogę otworzyć paczki: to nie jest zwykły plik") << path;
  }
  // Just the classic skin is listed, so no refused install left a skin behind.
  EXPECT_EQ(skins::all(*t.app).size(), 1u);
}

}  // namespace
