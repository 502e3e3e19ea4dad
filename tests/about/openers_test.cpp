// The desktop openers against a fake default program: a desktop entry of the test's
// own, the default for https, mailto and folders, that writes what it was given to
// a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "about/about.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
using quelp::testing::call;
using quelp::testing::test_app;
using Json = nlohmann::ordered_json;

namespace {

// Everything lies under the fixture's root: the script and its log in `opener`, the desktop entry
// in `data/applications` and the defaults in `config/mimeapps.list`. The last two follow the XDG
// layout, so they take effect where the data and config homes point at those folders.
struct FakeOpener {
  std::filesystem::path dir, log;

  FakeOpener() {
    auto& t = test_app();
    dir = t.root / "opener";
    log = dir / "opened.txt";
    std::filesystem::create_directories(dir);
    auto script = dir / "fake-opener.sh";
    // The script appends its first argument as one line, so an extra opening shows up as an extra
    // line. The temporary stream closes at the end of the statement, which leaves the script
    // complete before anything runs it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    auto apps = t.root / "data" / "applications";
    std::filesystem::create_directories(apps);
    // The file name is the entry's desktop id, so mimeapps.list below has to use exactly this
    // name. %u passes a single address, the script's $1.
    std::ofstream(apps / "quelp-fake-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n";
    std::filesystem::create_directories(t.root / "config");
    std::ofstream(t.root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=quelp-fake-opener.desktop\n"
           "x-scheme-handler/mailto=quelp-fake-opener.desktop\ninode/directory=quelp-fake-opener.desktop\n";
  }

  // The lines the opener wrote so far, waiting for `count` of them.
  std::vector<std::string> opened(std::size_t count) const {
    // The opener is a process of its own and may write after the command has answered, hence the
    // polling every 20 ms. At the deadline the lines found so far are returned, so a failed
    // comparison shows them. A count of 0 is met on the first pass and does not wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    do {
      // Each pass reads the file again from the start, so earlier lines must go or they would be
      // counted twice. A file that does not exist yet gives no lines.
      lines.clear();
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return lines;
  }

  // Removing a log that was never written is no error, so this also works before the first
  // opening.
  void clear() const { std::filesystem::remove(log); }
};

// Installed on first use and shared from then on. A test that may open something calls this first,
// so the fake defaults are in place before the command looks for a program.
const FakeOpener& opener() {
  static FakeOpener f;
  return f;
}

}  // namespace

// Only the exact text "en" selects an English page. "EN", "de", an empty string and a missing
// language all lead to the Polish one, while the site and the e-mail address are the same in every
// case.
TEST(AboutOpen, OpensEachTargetInEachLanguage) {
  const auto& fake = opener();
  auto& t = test_app();
  struct Case {
    const char* target;
    Json lang;  // null: not sent
    std::string want;
  };
  const std::string site = QUELP_TEST_SITE_URL;
  const std::vector<Case> cases = {
      {"site", "pl", site},
      {"site", "en", site},
      {"email", Json(), std::string("mailto:") + QUELP_TEST_CONTACT_EMAIL},
      {"terms", "pl", QUELP_TEST_TERMS_URL_PL},
      {"terms", "en", QUELP_TEST_TERMS_URL_EN},
      {"terms", "EN", QUELP_TEST_TERMS_URL_PL},
      {"privacy", Json(), QUELP_TEST_PRIVACY_URL_PL},
      {"privacy", "en", QUELP_TEST_PRIVACY_URL_EN},
      {"skins", "de", QUELP_TEST_SKINS_URL_PL},
      {"skins", "en", QUELP_TEST_SKINS_URL_EN},
      {"visuals", "pl", QUELP_TEST_VISUALS_URL_PL},
      {"visuals", "en", QUELP_TEST_VISUALS_URL_EN},
      {"addons", "", QUELP_TEST_ADDONS_URL_PL},
      {"addons", "en", QUELP_TEST_ADDONS_URL_EN},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case, so the comparison below sees this opening alone and not
    // the one before.
    fake.clear();
    Json args{{"target", c.target}};
    // The key is left out altogether, because a missing language is what the case stands for, not
    // a null one.
    if (!c.lang.is_null()) args["lang"] = c.lang;
    auto r = call(t, "about_open", args);
    // Stops the test here, since the value read on the next line does not exist after an error.
    ASSERT_TRUE(r.value) << c.target << " " << c.lang.dump() << ": " << r.value.error();
    EXPECT_EQ(*r.value, Json());
    EXPECT_EQ(fake.opened(1), std::vector<std::string>{c.want}) << c.target << " " << c.lang.dump();
  }
}

TEST(AboutOpen, RefusesUnknownTargetsAndBadArguments) {
  // Called for its effect alone: should a refused target open after all, it would reach the fake
  // and not a real browser.
  opener();
  auto& t = test_app();
  // Target names match exactly: another case, a trailing space or an empty text makes them
  // unknown.
  for (const char* target : {"Site", "SITE", "", "site ", "home"}) {
    auto r = call(t, "about_open", {{"target", target}});
    ASSERT_FALSE(r.value) << target;
    EXPECT_EQ(r.value.error(), "nieznany odnośnik") << target;
  }
  EXPECT_EQ(call(t, "about_open", {{"target", 5}}).value.error(),
            "invalid args `target` for command `about_open`: invalid type: integer `5`, expected a string");
  // The target is a valid one here, so the language is the only thing left to complain about.
  EXPECT_EQ(call(t, "about_open", {{"target", "site"}, {"lang", true}}).value.error(),
            "invalid args `lang` for command `about_open`: invalid type: boolean `true`, expected a string");
}

// Trailing and doubled slashes do not count as components, so "/music/" has the parent "/". A bare
// name has an empty parent, which is a different answer from none at all, as "/", "//" and ""
// give; reveal words its errors by that difference.
TEST(Reveal, ParentIsThePathWithoutItsLastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  for (const auto& c : std::vector<Case>{{"/music/a.mp3", "/music"},
                                         {"/music/", "/"},
                                         {"/music//a.mp3", "/music"},
                                         {"/a.wav", "/"},
                                         {"a.wav", ""},
                                         {"dir/a.wav", "dir"},
                                         {"/", std::nullopt},
                                         {"//", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(about::parent_of(c.path), c.parent) << c.path;
  }
}

TEST(Reveal, OpensTheFolderOfAPathOrSaysWhyNot) {
  const auto& fake = opener();
  auto& t = test_app();
  // The space and the accented letter make a quoting or percent-encoding slip visible in the
  // logged path.
  auto music = t.root / "muzyka z odstępem";
  std::filesystem::create_directories(music);
  std::ofstream(music / "plik.flac") << "x";
  // GIO hands a file:// address to a program's %u as the local path.
  auto uri_of = [](const std::filesystem::path& p) { return p.string(); };
  struct Case {
    std::string path;
    std::string error;   // empty: opens `opens`
    std::string opens;
  };
  const std::string cannot = "nie mogę otworzyć katalogu: ";
  // "/" and an empty path have no parent, while "a.wav" has an empty one, and each gets its own
  // message. The last two cases fail on disk: the folder is missing, or what should be the folder
  // is a file.
  const std::vector<Case> cases = {
      // The file itself need not exist; its folder must.
      {(music / "plik.flac").string(), "", uri_of(music)},
      {(music / "brak.flac").string(), "", uri_of(music)},
      {"/", "plik nie ma katalogu nadrzędnego", ""},
      {"", "plik nie ma katalogu nadrzędnego", ""},
      {"a.wav", cannot + "ścieżka nie ma części katalogu", ""},
      {(t.root / "nie ma" / "a.wav").string(), cannot + (t.root / "nie ma").string() + " nie istnieje", ""},
      {(music / "plik.flac" / "x.wav").string(), cannot + (music / "plik.flac").string() + " nie jest katalogiem", ""},
  };
  for (const auto& c : cases) {
    fake.clear();
    auto r = call(t, "reveal", {{"path", c.path}});
    // An expected error also means that the log is not looked at here; that check follows once
    // after the loop.
    if (c.error.empty()) {
      ASSERT_TRUE(r.value) << c.path << ": " << r.value.error();
      EXPECT_EQ(fake.opened(1), std::vector<std::string>{c.opens}) << c.path;
    } else {
      ASSERT_FALSE(r.value) << c.path;
      EXPECT_EQ(r.value.error(), c.error) << c.path;
    }
  }
  // Nothing was opened for the refused ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The refused cases come last and each cleared the log, so a line found now could only come from
  // one of them. opened(0) reads just once, which is why the pause before it is needed to catch a
  // late write.
  EXPECT_TRUE(fake.opened(0).empty());
}

TEST(Reveal, RefusesAPathOfTheWrongType) {
  auto& t = test_app();
  EXPECT_EQ(call(t, "reveal", {{"path", 5}}).value.error(),
            "invalid args `path` for command `reveal`: invalid type: integer `5`, expected a string");
  // An empty object lacks the key, which is reported differently from a key with a value of the
  // wrong type.
  EXPECT_EQ(call(t, "reveal", Json::object()).value.error(),
            "invalid args `path` for command `reveal`: command reveal missing required key path");
}
