// youtube.json and the account commands that need no provider.
#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <future>

#include "support/nodes.hpp"
#include "util/log.hpp"
#include "youtube_fixture.hpp"

namespace quelp::testing {
namespace {

class Account : public YoutubeTest {};

TEST_F(Account, FirstStartHasNoFileAndAnEmptyStatus) {
  yt().load(app);
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_EQ(status().dump(),
            R"({"configured":true,"connected":false,"channel":null,"busy":false,"loading":false,"lists":[],)"
            R"("pinned":[],"loaded":null,"progress":{"active":false,"stage":"","done":0,"total":0},"error":null})");
}

TEST_F(Account, NoClientAtAllIsNotConfiguredAndConnectSaysSo) {
  ::setenv("QUELP_TEST_YT_CLIENT_ID", "", 1);
  auto s = status();
  EXPECT_EQ(s["configured"], false);
  auto r = call(t, "youtube_connect");
  ASSERT_TRUE(r.value);
  EXPECT_EQ((*r.value)["error"], "program nie ma wbudowanego klienta — wpisz własny");
  EXPECT_EQ((*r.value)["busy"], false);
  EXPECT_EQ(count_requests("GET /o/oauth2"), 0u);
}

TEST_F(Account, ConfigureWritesTheTrimmedClientOwnerOnly) {
  // A file and a stale temporary left wider than the owner.
  write_text(account_file(), "{}");
  ::chmod(account_file().c_str(), 0644);
  auto tmp = account_file();
  tmp += ".tmp";
  write_text(tmp, "stale");
  ::chmod(tmp.c_str(), 0666);
  auto r = call(t, "youtube_configure", {{"clientId", "  abc \n"}, {"clientSecret", ""}});
  ASSERT_TRUE(r.value);
  EXPECT_EQ((*r.value)["error"], nullptr);
  EXPECT_EQ(read_text(account_file()),
            "{\n  \"client_id\": \"abc\",\n  \"client_secret\": \"\",\n  \"refresh_token\": null,\n"
            "  \"channel\": null,\n  \"lists\": [],\n  \"pinned\": []\n}");
  EXPECT_EQ(mode_of(account_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  auto c = yt().creds();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "abc");
  EXPECT_EQ(c->secret, "");
  // Empty values return to the built-in client.
  call(t, "youtube_configure", {{"clientId", " "}, {"clientSecret", " "}});
  EXPECT_EQ(yt().creds()->id, "test-client");
}

TEST_F(Account, SeededFiles) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    std::size_t pinned;
    bool connected;
  } cases[] = {
      {"only pinned", R"({"pinned":[{"id":"PLx","title":"Moja","count":3}]})", true, 1, false},
      {"unknown keys", R"({"refresh_token":"rt-1","channel":"K","extra":{"a":[1]},"lists":[]})", true, 0, true},
      {"list without count", R"({"pinned":[{"id":"PLx","title":"Moja"}]})", false, 0, false},
      {"repeated key", R"({"pinned":[],"refresh_token":"a","refresh_token":"b"})", false, 0, false},
      {"repeated deep key", R"({"pinned":[{"id":"a","id":"b","title":"t","count":1}]})", false, 0, false},
      {"null client id", R"({"client_id":null})", false, 0, false},
      {"negative count", R"({"lists":[{"id":"a","title":"t","count":-1}]})", false, 0, false},
      {"not json", "{\"refresh_token\": \"secret-token\",", false, 0, false},
      {"invalid UTF-8", "{\"channel\":\"\xC3\x28\"}", false, 0, false},
      {"array", "[]", false, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<yt::Youtube>();
    auto& fresh = *owner;
    app.manage(owner);
    write_text(account_file(), c.text);
    ::chmod(account_file().c_str(), 0644);
    fresh.load(app);
    auto s = fresh.status();
    EXPECT_EQ(s.pinned.size(), c.pinned);
    EXPECT_EQ(s.connected, c.connected);
    EXPECT_EQ(fresh.creds()->id, "test-client");
    if (!c.accepted) {
      // The reader's message names no input.
      auto parsed = yt::parse_stored(c.text);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().find("secret-token"), std::string::npos) << parsed.error();
      EXPECT_EQ(parsed.error().find("refresh_token\":"), std::string::npos) << parsed.error();
    }
    // A refused file was set aside whole, owner only; the first save writes a new
    // one, owner only, and leaves the set-aside as it is.
    const auto aside = account_file().string() + ".broken";
    EXPECT_EQ(std::filesystem::exists(aside), !c.accepted);
    fresh.save(app);
    EXPECT_EQ(mode_of(account_file()), 0600u);
    auto again = yt::parse_stored(read_text(account_file()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->pinned.size(), c.pinned);
    if (!c.accepted) {
      EXPECT_EQ(read_text(aside), c.text);
      EXPECT_EQ(mode_of(aside), 0600u);
      std::filesystem::remove(aside);
    }
    app.manage(std::make_shared<yt::Youtube>());
  }
}

// The account file a start refuses holds the user's grant, client and pinned
// lists: it is set aside whole and owner-only before any save, and the saves
// that follow leave it alone; each refused start adds one. A file that is read,
// and a FIFO (no file at all), are not set aside.
TEST_F(Account, ARefusedFileIsSetAsideBeforeAnySaveCanReplaceIt) {
  const auto path = account_file();
  const std::string good =
      R"({"client_id":"own","client_secret":"s","refresh_token":"rt-secret","channel":"K","lists":[],)"
      R"("pinned":[{"id":"PLx","title":"Moja","count":3}]})";
  auto padded = [&](std::size_t size) {
    std::string text = good;
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"one byte past the cap", padded(yt::kMaxAccountFile + 1), true},
      {"a count of the wrong type", R"({"refresh_token":"rt","pinned":[{"id":"a","title":"t","count":"3"}]})", true},
      {"cut in half", good.substr(0, good.size() / 2), true},
      {"a key given twice", R"({"refresh_token":"a","refresh_token":"b"})", true},
      {"a lone surrogate", R"({"refresh_token":"rt","channel":"\ud800"})", true},
      {"valid", good, false},
      {"exactly the cap", padded(yt::kMaxAccountFile), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path.string() + ".broken");
    std::filesystem::remove(path.string() + ".broken.2");
    write_text(path, c.text);
    ::chmod(path.c_str(), 0644);
    for (int start = 1; start <= 2; ++start) {
      auto owner = std::make_shared<yt::Youtube>();
      app.manage(owner);
      owner->load(app);
      const auto aside = path.string() + (start == 1 ? ".broken" : ".broken.2");
      if (c.refused) {
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(read_text(aside) == c.text);  // (not printed: up to 16 MiB)
        EXPECT_EQ(mode_of(aside), 0600u);
        EXPECT_TRUE(owner->status().pinned.empty());
      } else {
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".broken"));
        EXPECT_EQ(owner->status().pinned.size(), 1u);
      }
      auto r = call(t, "youtube_configure", {{"clientId", "mine"}, {"clientSecret", ""}});
      ASSERT_TRUE(r.value);
      EXPECT_EQ((*r.value)["error"], nullptr);
      auto saved = yt::parse_stored(read_text(path));
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->client_id, "mine");
      EXPECT_EQ(saved->pinned.size(), c.refused ? 0u : 1u);
      if (c.refused) {
        EXPECT_TRUE(read_text(aside) == c.text);
      }
      if (!c.refused) break;
      write_text(path, c.text);  // the same damage at the next start
    }
  }
  std::filesystem::remove(path.string() + ".broken");
  std::filesystem::remove(path.string() + ".broken.2");

  // A FIFO is no file of the account: left as it is, and no save replaces it.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto owner = std::make_shared<yt::Youtube>();
  app.manage(owner);
  owner->load(app);
  auto r = call(t, "youtube_configure", {{"clientId", "mine"}, {"clientSecret", ""}});
  ASSERT_TRUE(r.value);
  EXPECT_NE((*r.value)["error"].get<std::string>().find("to nie jest zwykły plik"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".broken"));
  std::filesystem::remove(path);
  app.manage(std::make_shared<yt::Youtube>());
}

// When a refused file cannot even be set aside (here its set-aside name would be
// longer than a name may be, while the temporary's still fits), no save of the
// run replaces it; the same name holding a good record is written as usual.
TEST_F(Account, ARefusedFileThatCannotBeSetAsideIsNeverReplaced) {
  const auto dotfiles = t.root / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(account_file().parent_path());
  const auto target = dotfiles / (std::string(245, 'k') + ".json");  // 250 bytes: ".tmp" fits, ".broken" does not
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "a refused file" : "a good file");
    const std::string text = broken ? R"({"refresh_token":"rt-secret",)" : R"({"refresh_token":"rt-secret"})";
    write_text(target, text);
    std::filesystem::remove(account_file());
    std::filesystem::create_symlink(target, account_file());
    auto owner = std::make_shared<yt::Youtube>();
    app.manage(owner);
    owner->load(app);
    auto r = call(t, "youtube_configure", {{"clientId", "mine"}, {"clientSecret", ""}});
    ASSERT_TRUE(r.value);
    EXPECT_TRUE(std::filesystem::is_symlink(account_file()));
    if (broken) {
      EXPECT_NE((*r.value)["error"].get<std::string>().find("nie zapisuję"), std::string::npos) << (*r.value)["error"];
      EXPECT_EQ(read_text(target), text);
    } else {
      EXPECT_EQ((*r.value)["error"], nullptr);
      auto saved = yt::parse_stored(read_text(target));
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->client_id, "mine");
      EXPECT_EQ(saved->refresh_token, "rt-secret");
    }
    for (const auto& e : std::filesystem::directory_iterator(dotfiles))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
  }
  std::filesystem::remove(account_file());
  std::filesystem::remove_all(dotfiles);
  app.manage(std::make_shared<yt::Youtube>());
}

// Whatever stands at youtube.json, start-up reads it at once and bounded: a FIFO
// or a folder is no account, nor a file past the cap; each is named in one
// warning and the account starts empty. The program never writes a file it
// would refuse to read.
TEST_F(Account, TheFileIsReadBoundedAndNeverWrittenPastTheBound) {
  auto logger = log::target(yt::kTarget);
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  logger->sinks().push_back(lines);
  struct Popper {
    std::shared_ptr<spdlog::logger> l;
    ~Popper() { l->sinks().pop_back(); }
  } popper{logger};
  const auto path = account_file();
  std::filesystem::create_directories(path.parent_path());
  const std::string pinned = R"({"pinned":[{"id":"PLx","title":"Moja","count":3}]})";
  auto padded = [&](std::size_t size) {
    std::string text = pinned;
    text.resize(size, ' ');  // JSON allows trailing white space
    return text;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;  // nullptr: read
    bool set_aside;
  } cases[] = {
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "to nie jest zwykły plik",
       false},
      {"a socket", [&] { ASSERT_TRUE(make_node(Node::Socket, path)); }, "to nie jest zwykły plik", false},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "Is a directory", true},
      {"one byte past the cap", [&] { write_text(path, padded(yt::kMaxAccountFile + 1)); },
       "plik jest większy niż 16 MiB", true},
      {"exactly the cap", [&] { write_text(path, padded(yt::kMaxAccountFile)); }, nullptr, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto owner = std::make_shared<yt::Youtube>();
    app.manage(owner);
    const auto before = lines->last_formatted().size();
    auto loading = std::async(std::launch::async, [&] { owner->load(app); });
    const bool answered = loading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
      // Lets a reader stuck on the FIFO go, so the test ends.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    ASSERT_TRUE(answered);
    loading.get();
    auto logged = lines->last_formatted();
    logged.erase(logged.begin(), logged.begin() + std::ptrdiff_t(before));
    if (c.why) {
      // What holds no account is only named; a folder or a file past the cap
      // is set aside, so no save can be stopped by it or replace it.
      std::string line = "nie mogę odczytać " + path.string() + ": " + c.why;
      if (c.set_aside) line += " — zaczynam od zera, stary plik w " + path.string() + ".broken";
      EXPECT_EQ(logged, std::vector<std::string>{line});
      EXPECT_EQ(std::filesystem::exists(path.string() + ".broken"), c.set_aside);
      std::filesystem::remove_all(path.string() + ".broken");
      EXPECT_TRUE(owner->status().pinned.empty());
    } else {
      EXPECT_TRUE(logged.empty()) << logged.front();
      EXPECT_EQ(owner->status().pinned.size(), 1u);
    }
  }
  std::filesystem::remove_all(path);
  app.manage(std::make_shared<yt::Youtube>());

  // A record that would not fit is not written: the file there stays as it was.
  write_text(path, pinned);
  yt().load(app);
  yt().stored.with([](yt::Stored& s) { s.channel = std::string(yt::kMaxAccountFile, 'k'); });
  EXPECT_TRUE(yt().save(app).has_value());
  EXPECT_EQ(read_text(path), pinned);
  yt().stored.with([](yt::Stored& s) { s.channel = "K"; });
  EXPECT_FALSE(yt().save(app).has_value());
  EXPECT_NE(read_text(path).find("\"channel\": \"K\""), std::string::npos);
}

TEST_F(Account, ProgressCommand) {
  struct Case {
    Json args;
    const char* expect;
  } cases[] = {
      {{{"active", true}, {"stage", "nic"}, {"done", 5}, {"total", 3}},
       R"({"active":true,"stage":"waiting","done":3,"total":3})"},
      {{{"active", true}, {"stage", "titles"}, {"done", 20000}, {"total", 0}},
       R"({"active":true,"stage":"titles","done":10000,"total":0})"},
      {{{"active", false}, {"stage", "titles"}, {"done", 1}, {"total", 2}},
       R"({"active":false,"stage":"","done":0,"total":0})"},
  };
  for (auto& c : cases) {
    auto r = call(t, "youtube_progress", c.args);
    ASSERT_TRUE(r.value) << r.value.error();
    EXPECT_EQ((*r.value)["progress"].dump(), c.expect);
  }
  auto bad = call(t, "youtube_progress", {{"active", true}, {"stage", "x"}, {"done", -1}, {"total", 3}});
  EXPECT_FALSE(bad.value);
  EXPECT_FALSE(yt().status().progress.active);
}

TEST_F(Account, DisconnectKeepsClientAndPinned) {
  call(t, "youtube_configure", {{"clientId", "mine"}, {"clientSecret", "s"}});
  seed_signed_in({{"PLa", "A", 1}, {"PLb", "B", 2}});
  yt().stored.with([](yt::Stored& s) { s.lists = {{"PLc", "C", 3}}; });
  yt().loaded.with([](auto& l) { l = "PLc"; });
  Recorder events(app, {"youtube:changed"});
  auto r = call(t, "youtube_disconnect");
  ASSERT_TRUE(r.value);
  auto& s = *r.value;
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["channel"], nullptr);
  EXPECT_EQ(s["lists"].size(), 0u);
  EXPECT_EQ(s["loaded"], nullptr);
  EXPECT_EQ(s["pinned"].size(), 2u);
  EXPECT_EQ(events.take().size(), 1u);
  auto file = yt::parse_stored(read_text(account_file()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->client_id, "mine");
  EXPECT_EQ(file->pinned.size(), 2u);
  EXPECT_FALSE(file->refresh_token);
}

TEST_F(Account, UnpinIsExact) {
  seed_signed_in({{"PLabc", "A", 1}});
  call(t, "youtube_unpin", {{"id", "plabc"}});
  EXPECT_EQ(yt().status().pinned.size(), 1u);
  call(t, "youtube_unpin", {{"id", "PLabc"}});
  EXPECT_EQ(yt().status().pinned.size(), 0u);
  EXPECT_EQ(yt::parse_stored(read_text(account_file()))->pinned.size(), 0u);
}

TEST_F(Account, PinNotALink) {
  auto r = call(t, "youtube_pin", {{"url", "  https://example.org/x  "}});
  ASSERT_TRUE(r.value);
  EXPECT_EQ((*r.value)["error"], "to nie wygląda na adres playlisty ani filmu z YouTube");
  EXPECT_EQ((*r.value)["progress"]["active"], false);
}

TEST_F(Account, AWriteThatDidNotLandIsTheAnswersError) {
  // A full folder where the temporary sibling goes: youtube.json cannot be replaced.
  auto tmp = account_file();
  tmp += ".tmp";
  std::filesystem::create_directories(tmp / "taken");
  seed_signed_in({{"PLabc", "A", 1}});
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"youtube_configure", {{"clientId", "mine"}, {"clientSecret", "s"}}},
      {"youtube_unpin", {{"id", "PLabc"}}},
      {"youtube_disconnect", Json::object()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(t, c.command, c.args);
    ASSERT_TRUE(r.value) << r.value.error();
    ASSERT_TRUE((*r.value)["error"].is_string()) << r.value->dump();
    EXPECT_TRUE((*r.value)["error"].get<std::string>().starts_with("nie mogę zapisać ")) << r.value->dump();
    EXPECT_EQ(status()["error"], (*r.value)["error"]);
    EXPECT_FALSE(std::filesystem::exists(account_file()));
  }
  // Once the file can be written the next change lands and the error goes.
  std::filesystem::remove_all(tmp);
  auto r = call(t, "youtube_configure", {{"clientId", "mine"}, {"clientSecret", "s"}});
  ASSERT_TRUE(r.value);
  EXPECT_EQ((*r.value)["error"], nullptr);
  EXPECT_EQ(yt::parse_stored(read_text(account_file()))->client_id, "mine");
}

TEST_F(Account, ReloadAndLoadNeedASignIn) {
  for (auto [cmd, args] :
       {std::pair{"youtube_reload", Json::object()}, std::pair{"youtube_load", Json{{"list", "PLx"}}}}) {
    auto r = call(t, cmd, args);
    ASSERT_TRUE(r.value);
    EXPECT_EQ((*r.value)["loading"], false) << cmd;
  }
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace quelp::testing
