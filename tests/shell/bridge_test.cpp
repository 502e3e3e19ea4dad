/*
 * Checks the local HTTP server that hands out the player page and the table of assets built into
 * the program. The server is tested over a real loopback socket: the port is read from the address
 * it reports, and the raw bytes of each reply are compared with the expected reply. The asset
 * tests look paths up in the table, then scan the embedded scripts for the names of other files
 * and look those up too.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "shell/assets.hpp"
#include "youtube_player/player_url.hpp"

namespace {

// Sends the bytes as they are and returns what comes back until the peer closes. It relies on the
// server closing after its reply: on a connection kept open, the recv loop would not end.
std::string request(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take fewer bytes than offered, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

TEST(PlayerBridge, AnswersEveryRequestWithThePlayerPage) {
  auto url = quelp::youtube_player::PlayerUrl::start();
  ASSERT_TRUE(url.has_value()) << url.error();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url->address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")));
  int port = std::stoi(m[1]);
  const std::string want = quelp::youtube_player::bridge_reply();
  ASSERT_TRUE(want.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_NE(want.find("\r\nReferrer-Policy: strict-origin-when-cross-origin\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\n\r\n"),
            std::string::npos);
  // Method, path, version and a body of 5,000 bytes sent without a Content-Length make no
  // difference to the reply.
  for (const std::string& req : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                 std::string("GET /favicon.ico HTTP/1.1\r\n\r\n"),
                                 std::string("POST /anything HTTP/1.0\r\n\r\n") + std::string(5000, 'x')}) {
    EXPECT_EQ(request(port, req), want);
  }
  // Content-Length matches the body.
  auto head_end = want.find("\r\n\r\n");
  // 16 is the length of "Content-Length: ", so the number starts here and stoul stops at the
  // line's end. The 4 taken off below is the blank line between head and body.
  auto len_at = want.find("Content-Length: ") + 16;
  EXPECT_EQ(std::stoul(want.substr(len_at)), want.size() - head_end - 4);
}

TEST(Assets, IndexIsEmbeddedAndLookupIsExact) {
  const auto* index = quelp::shell::find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  auto bytes = quelp::shell::asset_bytes(*index);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(bytes->find("<html lang=\"pl\">"), std::string::npos);
  // "/" gives the very same table entry as the index, while a change of case or a dot segment
  // finds nothing: paths are neither folded nor normalised.
  EXPECT_EQ(quelp::shell::find_asset("/"), index);
  EXPECT_EQ(quelp::shell::find_asset("/INDEX.html"), nullptr);
  EXPECT_EQ(quelp::shell::find_asset("/../index.html"), nullptr);
  for (auto& a : quelp::shell::embedded_assets())
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(a.mime, "text/javascript") << a.path;
    }
}

// Each window's page is a module of its own, loaded on demand: every module and style
// sheet that the page or another module names must be in the table.
TEST(Assets, EveryModuleAPageNamesIsEmbedded) {
  // A path not in the table gives empty text, so a lost index fails at the search for its script
  // tag rather than on a null pointer.
  auto text_of = [](const char* path) {
    const auto* a = quelp::shell::find_asset(path);
    return a ? quelp::shell::asset_bytes(*a).value_or("") : std::string();
  };
  std::string index = text_of("/index.html");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re(<script type="module"[^>]* src="([^"]+)")re")));
  const std::string entry = m[1];
  ASSERT_NE(quelp::shell::find_asset(entry), nullptr) << entry;
  // Both counts are checked at the end, so the loop cannot pass by having found nothing to look
  // up.
  int modules = 0, named = 0;
  const std::regex relative(R"re("\./([A-Za-z0-9_.-]+\.js)")re");
  const std::regex rooted(R"re("(assets/[A-Za-z0-9_.-]+\.(?:js|css))")re");
  for (auto& a : quelp::shell::embedded_assets()) {
    if (!a.path.starts_with("/assets/") || !a.path.ends_with(".js")) continue;
    ++modules;
    std::string js = quelp::shell::asset_bytes(a).value_or("");
    // A "./" name is resolved against the folder of the module naming it: in "/assets/a.js",
    // "./b.js" becomes "/assets/b.js". A name starting with "assets/" just gets a leading slash.
    const std::string dir(a.path.substr(0, a.path.rfind('/') + 1));
    for (std::sregex_iterator it(js.begin(), js.end(), relative), end; it != end; ++it, ++named)
      EXPECT_NE(quelp::shell::find_asset(dir + (*it)[1].str()), nullptr) << a.path << " names " << (*it)[1];
    for (std::sregex_iterator it(js.begin(), js.end(), rooted), end; it != end; ++it, ++named)
      EXPECT_NE(quelp::shell::find_asset("/" + (*it)[1].str()), nullptr) << a.path << " names " << (*it)[1];
  }
  // The pages are split: the entry names the windows' modules.
  EXPECT_GT(modules, 1);
  EXPECT_GT(named, 0);
}
