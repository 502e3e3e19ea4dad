// The account module against a local fake provider (tools/fake_youtube.py) and a
// fake browser registered in the test's XDG folders that fetches the sign-in
// address with curl, following the provider's redirect back to the program.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "library/library.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_server.hpp"
#include "youtube/youtube.hpp"

extern char** environ;

namespace quelp::testing {

namespace yt = quelp::youtube;

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Installs the fake browser once: a desktop file that is the default for http
// and https.
inline void install_fake_browser(const std::filesystem::path& root) {
  write_text(root / "data" / "applications" / "quelp-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\n"
             "Exec=curl -s -L --max-time 20 -o /dev/null %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_text(root / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=quelp-test-browser.desktop\n"
             "x-scheme-handler/https=quelp-test-browser.desktop\n");
}

class YoutubeTest : public ::testing::Test {
 protected:
  TestApp& t = test_app("youtube");
  shell::App& app = *t.app;
  std::filesystem::path root;  // the fake provider's folder
  FakeServer fake;
  int port = 0;

  void SetUp() override {
    install_fake_browser(t.root);
    // Earlier tests' objects stay alive: a detached worker may still be on its way out.
    static std::vector<std::shared_ptr<yt::Youtube>> kept;
    kept.push_back(std::make_shared<yt::Youtube>());
    app.manage(kept.back());
    if (!app.try_state<library::Library>()) app.manage(std::make_shared<library::Library>());
    app.state<library::Library>().restore({}, std::nullopt, {});
    app.state<playlist::Playlist>().restore({}, std::nullopt);
    std::filesystem::remove(account_file());
    root = make_temp_dir("fakeyt");
    start_fake();
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    for (const char* k :
         {"QUELP_TEST_YT_AUTH_HOST", "QUELP_TEST_YT_TOKEN_HOST", "QUELP_TEST_YT_API_HOST", "QUELP_TEST_YT_VIDEO_HOST"})
      ::setenv(k, host.c_str(), 1);
    ::setenv("QUELP_TEST_YT_CLIENT_ID", "test-client", 1);
    ::setenv("QUELP_TEST_YT_CLIENT_SECRET", "test-secret", 1);
    ::unsetenv("QUELP_TEST_YT_CONSENT_MS");
    ::unsetenv("QUELP_TEST_YT_TIMEOUT_S");
    // Only a test build lets the environment name the fake provider.
    // CI always builds the test switch in, so there a skip would hide a broken build.
    if (yt::settings().api_host != host) {
      if (std::getenv("CI")) FAIL() << "built without QUELP_TEST_CATALOGUE_ENV";
      GTEST_SKIP() << "built without QUELP_TEST_CATALOGUE_ENV";
    }
  }

  void TearDown() override {
    // No worker of this test may outlive it.
    if (app.try_state<yt::Youtube>()) {
      EXPECT_TRUE(wait_for([&] { return !yt().busy && !yt().loading && !yt().status().progress.active; }));
    }
    fake.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void start_fake() {
    fake.start("fake_youtube.py", {"serve", root.string()});
    port = fake.port();
  }

  yt::Youtube& yt() { return app.state<yt::Youtube>(); }
  std::filesystem::path account_file() { return app.dirs().config / "youtube.json"; }
  void script(const Json& j) { write_text(root / "script.json", j.dump()); }
  std::vector<std::string> requests() { return lines_of(read_text(root / "requests.log")); }
  std::size_t count_requests(std::string_view prefix) {
    std::size_t n = 0;
    for (auto& l : requests())
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  Json status() {
    auto r = call(t, "youtube_status");
    return r.value ? *r.value : Json();
  }
  bool idle() { return !yt().busy && !yt().loading && !yt().status().progress.active; }
  // Signs in through the fake browser and waits for the end.
  void sign_in() {
    auto r = call(t, "youtube_connect");
    ASSERT_TRUE(r.value);
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    ASSERT_EQ(status()["connected"], true) << status().dump();
  }
  // A signed-in account without going through the browser.
  void seed_signed_in(std::vector<yt::List> pinned = {}) {
    yt().stored.with([&](yt::Stored& s) {
      s.refresh_token = "rt-seed";
      s.channel = "Kanał";
      s.pinned = std::move(pinned);
    });
  }
};

}  // namespace quelp::testing
