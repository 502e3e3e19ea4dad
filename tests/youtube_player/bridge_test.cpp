// The player bridge as a browser sees it: curl against the running bridge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "youtube/youtube.hpp"
#include "youtube_player/player_url.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Bridge {
  std::string url;
  int port = 0;
  fs::path dir;
  Bridge() {
    auto started = quelp::youtube_player::PlayerUrl::start();
    EXPECT_TRUE(started.has_value());
    url = started->address;
    std::smatch m;
    std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"));
    port = std::stoi(m[1]);
    dir = fs::temp_directory_path() / ("quelp-bridge-" + std::to_string(getpid()) + "-" + std::to_string(port));
    fs::create_directories(dir);
  }
  ~Bridge() { fs::remove_all(dir); }

  // curl's exit code; the head in `head`, the body in `body`.
  int curl(const std::string& extra, std::string& head, std::string& body) {
    auto h = dir / "head", b = dir / "body";
    std::string cmd = "curl -s --max-time 20 -D '" + h.string() + "' -o '" + b.string() + "' " + extra + " '" + url +
                      "favicon.ico'";
    int rc = std::system(cmd.c_str());
    head = read(h);
    body = read(b);
    return rc;
  }
};

int connect_silent(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

}  // namespace

TEST(PlayerBridgeCurl, GetAndPostSeeTheSixHeaderLinesWithTheServedLength) {
  Bridge b;
  std::string head, body;
  ASSERT_EQ(b.curl("", head, body), 0);
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nReferrer-Policy: strict-origin-when-cross-origin\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\n\r\n";
  EXPECT_EQ(head, want);
  // The page carries the API host as a script literal and no placeholder.
  EXPECT_EQ(body.find("QUELP_IFRAME_HOST"), std::string::npos);
  EXPECT_EQ(body.find("QUELP_WIDGET_REFERRER"), std::string::npos);
  EXPECT_NE(body.find("const API_HOST = \"" + quelp::youtube::settings().iframe_host + "\";"), std::string::npos);

  // A POST with a body longer than any read gets the same page, not a reset.
  auto big = b.dir / "big";
  std::ofstream(big) << std::string(300 * 1024, 'x');
  std::string post_head, post_body;
  ASSERT_EQ(b.curl("-X POST --data-binary '@" + big.string() + "'", post_head, post_body), 0);
  EXPECT_EQ(post_head, want);
  EXPECT_EQ(post_body, body);
}

TEST(PlayerBridgeCurl, AClientThatSaysNothingDoesNotKeepTheNextOneWaiting) {
  Bridge b;
  int silent = connect_silent(b.port);
  std::string head, body;
  // curl gives up after 20 s; the silent client is let go after the read time-out.
  EXPECT_EQ(b.curl("", head, body), 0);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  close(silent);
}

TEST(PlayerBridgeCurl, IdleClientsDoNotHoldThePageFromTheNext) {
  Bridge b;
  // Each would hold a bridge that serves one at a time for its whole read time-out,
  // some 35 s in all: longer than curl waits.
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(connect_silent(b.port));
  std::string head, body;
  EXPECT_EQ(b.curl("", head, body), 0);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  // The idle ones get the page too once their time is up, whole.
  for (int fd : idle) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
    EXPECT_EQ(got, quelp::youtube_player::bridge_reply());
    close(fd);
  }
}

TEST(PlayerBridgeCurl, ALongRequestSentWholeGetsThePageAndAnOrderlyEnd) {
  Bridge b;
  int fd = connect_silent(b.port);
  const std::string request =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x');
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += std::size_t(n);
  }
  usleep(200'000);  // everything is on the bridge's side before the client reads
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
  EXPECT_EQ(n, 0) << "the connection was reset: " << std::strerror(errno);
  close(fd);
  EXPECT_EQ(got, quelp::youtube_player::bridge_reply());
}

TEST(PlayerPage, WritesBothSettingsAsSafeScriptLiterals) {
  auto page = quelp::youtube_player::player_page("https://api.example</script>", "https://maker.example/\"x");
  EXPECT_NE(page.find(R"(const API_HOST = "https://api.example\u003c/script>";)"), std::string::npos);
  EXPECT_NE(page.find(R"(const REFERRER = "https://maker.example/\"x";)"), std::string::npos);
}
