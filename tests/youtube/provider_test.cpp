// Sign-in, tokens, the Data API and the lists into the queue, against the fake
// provider on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fmt/format.h>

#include <regex>

#include "state/budget.hpp"
#include "state/save.hpp"
#include "util/log.hpp"
#include "youtube_fixture.hpp"

namespace quelp::testing {
namespace {

class Provider : public YoutubeTest {
 protected:
  // The listener's port and our state, read from the authorization request the
  // fake browser made.
  std::pair<int, std::string> waiting_login() {
    // Polls the request log, because the authorization request arrives some time after the connect
    // call has returned. A later match overwrites an earlier one, so the latest sign-in counts.
    // The check is an EXPECT since a fatal assertion cannot be used in a function that returns a
    // value.
    std::string line;
    EXPECT_TRUE(wait_for([&] {
      for (auto& l : requests())
        if (l.starts_with("GET /o/oauth2/v2/auth")) line = l;
      return !line.empty();
    }));
    std::smatch m;
    std::regex_search(line, m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)"));
    int p = std::stoi(m[1]);
    // The leading [?&] keeps the pattern from matching the end of a longer parameter name. The
    // accepted characters need no percent-encoding, so the match can go back into a request as it
    // stands.
    std::regex_search(line, m, std::regex("[?&]state=([A-Za-z0-9_-]+)"));
    return {p, m[1]};
  }

  // A connection to the listener that sends nothing (yet).
  static int open_to(int p) {
    // The caller owns the returned descriptor and has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address both go into the structure in network byte order.
    a.sin_port = htons(std::uint16_t(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Sends raw bytes to the listener and answers what came back (empty on a close).
  static std::string send_raw(int p, const std::string& bytes, bool close_write = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // A text of its own, so that a test expecting an empty answer fails when nothing is
      // listening instead of passing by accident.
      return "no connection";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closes only the sending half: the listener sees the end of the stream after these bytes,
    // while its answer can still be read. With close_write false it has to answer from the request
    // head alone.
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    // Bounds each recv to 20 seconds, so a listener that neither answers nor closes cannot hang
    // the test run.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads until the other side closes (0) or an error or time-out (-1). One recv may return only
    // part of a page, so the pieces are joined.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    ::close(fd);
    return out;
  }

  // Takes the recorded events in order and keeps their progress part alone. The event name is
  // ignored, so the recorder passed in should listen to "youtube:changed" only, as the callers'
  // recorders do.
  std::vector<Json> changed_progress(Recorder& r) {
    std::vector<Json> out;
    for (auto& [name, payload] : r.take()) out.push_back(payload["progress"]);
    return out;
  }
};

TEST_F(Provider, FullSignIn) {
  // With 3599 seconds to live the first access token outlasts the whole sign-in, which is why no
  // refresh may show up in the log below.
  script({{"expires_in", 3599}});
  sign_in();
  auto s = status();
  EXPECT_EQ(s["channel"], "Kanał testowy");
  EXPECT_EQ(s["error"], nullptr);
  ASSERT_EQ(s["lists"].size(), 5u);  // liked, uploads and three own lists
  EXPECT_EQ(s["lists"][0]["title"], "Polubione filmy");
  EXPECT_EQ(s["lists"][1]["id"], "UUuploads0001");
  // Comparing the dumped text checks the names, the values and the order of the keys at once.
  EXPECT_EQ(s["lists"][4].dump(), R"({"id":"PLlist000_002","title":"Lista 0.2","count":2})");
  // The fake refused anything but the exact order of keys, the redirect and S256.
  EXPECT_EQ(count_requests("POST /token grant_type=authorization_code"), 1u);
  EXPECT_EQ(count_requests("POST /token grant_type=refresh_token"), 0u);
  auto file = read_text(account_file());
  // The file holds the refresh token and the client secret, so only its owner may read or write
  // it.
  EXPECT_EQ(mode_of(account_file()), 0600u);
  auto stored = yt::parse_stored(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "rt-1");
  EXPECT_EQ(stored->channel, "Kanał testowy");
  EXPECT_EQ(stored->lists.size(), 5u);
  // The keys are walked in the order the parsed object yields them and compared as a sequence, so
  // a field that is added, dropped or moved fails here.
  auto keys = Json::parse(file);
  std::vector<std::string> order;
  for (auto& [k, v] : keys.items()) order.push_back(k);
  EXPECT_EQ(order,
            (std::vector<std::string>{"client_id", "client_secret", "refresh_token", "channel", "lists", "pinned"}));
  // Everything is back after a restart.
  auto again = std::make_shared<yt::Youtube>();
  // A second account object reads what the first one saved. Comparing both statuses as dumped JSON
  // covers each field the status reports, without naming them one by one.
  again->load(app);
  EXPECT_EQ(yt::to_json(again->status()).dump(), [&] {
    auto j = yt::to_json(yt().status());
    return j.dump();
  }());
}

// A refusal comes back through the redirect as an error parameter. The sign-in ends there: no code
// exists to exchange, so no POST of either grant type may be made and no account file appears.
TEST_F(Provider, DenyShowsTheErrorAndExchangesNothing) {
  script({{"auth", "deny"}});
  call(t, "youtube_connect");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto s = status();
  EXPECT_EQ(s["error"], "zgoda nieudzielona: access_denied");
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(count_requests("POST"), 0u);
  EXPECT_FALSE(std::filesystem::exists(account_file()));
}

TEST_F(Provider, BadStateAndStrayConnectionsDoNotEndTheWait) {
  // The fake browser asks for the authorization page but never follows the redirect, which leaves
  // the test free to send its own requests. The minute of consent time set next keeps the deadline
  // out of the way.
  script({{"auth", "silent"}});
  ::setenv("QUELP_TEST_YT_CONSENT_MS", "60000", 1);
  call(t, "youtube_connect");
  // Has to follow the connect call: before it there is no listener and no state to read.
  auto [p, state] = waiting_login();
  // A second connect while waiting opens no second tab.
  auto second = call(t, "youtube_connect");
  ASSERT_TRUE(second.value);
  // The repeated call succeeds and just reports the sign-in in progress; the request count at the
  // end proves that no second one was started.
  EXPECT_EQ((*second.value)["busy"], true);
  // Nothing sent, an empty line, a favicon: closed without a page.
  EXPECT_EQ(send_raw(p, ""), "");
  EXPECT_EQ(send_raw(p, "\r\n"), "");
  EXPECT_EQ(send_raw(p, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // 9000 bytes without a line feed, and a line that is not UTF-8: dropped.
  EXPECT_EQ(send_raw(p, std::string(9000, 'a')), "");
  // The state is the right one here, so the line is dropped for its invalid bytes alone.
  EXPECT_EQ(send_raw(p, "GET /?code=\xFF\xFE&state=" + state + " HTTP/1.1\r\n\r\n"), "");
  // A state that differs in one character gets the failure page; the wait goes on.
  std::string wrong = state;
  // Swaps the last character for another valid one. Length and alphabet stay right, so only the
  // comparison with our state can turn the request down.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  auto page = send_raw(p, "GET /?code=c&state=" + wrong + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Even the failure page is sent with status 200; the outcome stands in the text of the page.
  EXPECT_NE(page.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(page.find("odpowiedź nie pasuje do zapytania"), std::string::npos);
  // Sent without closing our side: the page still comes (the head is read, not the stream).
  auto missing = send_raw(p, "GET /?code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
  EXPECT_NE(missing.find("Nie udało się"), std::string::npos);
  // Neither the wrong state nor the absent one has ended the sign-in.
  EXPECT_TRUE(yt().busy);
  // Our state with markup in the error ends the sign-in; the page shows it as text.
  auto last = send_raw(p, "GET /?error=%3Cscript%3E&state=" + state + " HTTP/1.1\r\n\r\n");
  // The error is percent-decoded once and then escaped for the page. The status checked below
  // keeps the plain "<script>", because escaping belongs to the page only.
  EXPECT_NE(last.find("zgoda nieudzielona: &lt;script&gt;"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  EXPECT_EQ(status()["error"], "zgoda nieudzielona: <script>");
  EXPECT_EQ(count_requests("GET /o/oauth2/v2/auth"), 1u);
}

// A browser may open spare connections before it sends the redirect. The listener must still read
// the real request while dozens of others stay silent.
TEST_F(Provider, IdleConnectionsDoNotHoldUpTheRedirect) {
  script({{"auth", "silent"}});
  ::setenv("QUELP_TEST_YT_CONSENT_MS", "60000", 1);
  call(t, "youtube_connect");
  auto [p, state] = waiting_login();
  // Spare sockets that never send, more than the listener keeps open at once, and
  // one that stops halfway through its line.
  std::vector<int> idle_fds;
  for (int i = 0; i < 40; ++i) idle_fds.push_back(open_to(p));
  int half = open_to(p);
  ::send(half, "GET /?code=", 11, MSG_NOSIGNAL);
  // The halfway socket joins the silent ones, so the closing check covers it too.
  idle_fds.push_back(half);
  auto page = send_raw(p, "GET /?code=c-1&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
  // The success page answers the redirect itself. It appears although the exchange fails later, so
  // it says nothing about whether the tokens arrived.
  EXPECT_NE(page.find("Gotowe"), std::string::npos) << page;
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  // The one code was exchanged (the fake knows no such code, so the sign-in fails
  // afterwards), and every other connection was closed with the listener.
  EXPECT_EQ(count_requests("POST /token grant_type=authorization_code"), 1u);
  EXPECT_EQ(status()["error"], "Google odmówił (400): unknown code");
  for (int fd : idle_fds) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // A result of 0 is an orderly close and -1 an error such as a reset. What may not happen is a
    // byte arriving, since none of these sockets made a complete request.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

// Starting a new sign-in gives up the grant held before. When nobody answers within the 800 ms,
// the account is therefore left signed out and does not fall back to the seeded grant.
TEST_F(Provider, DeadlineEndsTheWaitAndDropsTheEarlierGrant) {
  seed_signed_in();
  script({{"auth", "silent"}});
  ::setenv("QUELP_TEST_YT_CONSENT_MS", "800", 1);
  call(t, "youtube_connect");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto s = status();
  EXPECT_EQ(s["error"], "upłynął czas oczekiwania na zgodę");
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["connected"], false);
}

// Walks the code exchange through its failures. A reply with a readable reason shows that reason,
// one without shows the status number alone, and a field of the wrong type counts as absent, so
// "mistyped" ends with the same message as "no_refresh".
TEST_F(Provider, TokenEndpointFailures) {
  struct Case {
    Json script;
    const char* error;
  } cases[] = {
      {{{"token", "invalid_grant"}}, "Google odmówił (400): Bad Request"},
      {{{"token", "no_refresh"}},
       "Google nie przysłał klucza odnawiania — odbierz programowi dostęp na koncie Google i spróbuj jeszcze raz"},
      {{{"token", "html500"}}, "Google odmówił (500)"},
      {{{"token", "not_json"}}, "zła odpowiedź: line 1, column 1: not valid JSON"},
      {{{"token", "mistyped"}},
       "Google nie przysłał klucza odnawiania — odbierz programowi dostęp na koncie Google i spróbuj jeszcze raz"},
      {{{"token", "hang"}}, "brak połączenia: Timeout was reached"},
      {{{"client_id", "other"}}, "Google odmówił (401): invalid_client"},
  };
  ::setenv("QUELP_TEST_YT_TIMEOUT_S", "2", 1);
  // The cases share one account. Each of them must end signed out and without a file, which is
  // also the state the next one starts from.
  for (auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    script(c.script);
    call(t, "youtube_connect");
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    auto s = status();
    EXPECT_EQ(s["error"], c.error);
    EXPECT_EQ(s["connected"], false);
    EXPECT_FALSE(std::filesystem::exists(account_file()));
  }
}

// A token with only 30 seconds left is refreshed before use, even when it has just been issued;
// one with 3599 seconds is used as it is.
TEST_F(Provider, ShortTokensRefreshBeforeEveryRequest) {
  for (int lifetime : {30, 3599}) {
    SCOPED_TRACE(lifetime);
    // With no related lists the number of requests in a reload is fixed: one for the channel and
    // one page of playlists.
    script({{"expires_in", lifetime}, {"related", 0}});
    sign_in();
    // The log keeps growing over both rounds and already holds the requests of the sign-in, so
    // only the differences from these two counts belong to the reload.
    auto before = count_requests("POST /token grant_type=refresh_token");
    auto gets = count_requests("GET /youtube");
    call(t, "youtube_reload");
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    auto refreshes = count_requests("POST /token grant_type=refresh_token") - before;
    auto requests_made = count_requests("GET /youtube") - gets;
    EXPECT_EQ(requests_made, 2u);  // related lists and one page
    // For 30 seconds that means two refreshes for two requests, for 3599 seconds none.
    EXPECT_EQ(refreshes, lifetime == 30 ? requests_made : 0u);
    EXPECT_EQ(status()["error"], nullptr);
  }
}

// A refused refresh means the grant is gone for good. The account drops the refresh token in
// memory and in the file, but the pinned playlists stay, because they need no account.
TEST_F(Provider, ExpiredGrantOnReloadSignsOutKeepingPinned) {
  seed_signed_in({{"PLpinned01", "Moja", 0}});
  script({{"refresh", "invalid_grant"}});
  call(t, "youtube_reload");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto s = status();
  // The user sees advice to sign in again instead of the provider's own reason.
  EXPECT_EQ(s["error"], "zgoda wygasła — zaloguj się jeszcze raz");
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["pinned"].size(), 1u);
  auto file = yt::parse_stored(read_text(account_file()));
  ASSERT_TRUE(file);
  // The token has to be gone from the file as well, or a restart would bring the dead grant back.
  EXPECT_FALSE(file->refresh_token);
  EXPECT_EQ(file->pinned.size(), 1u);
}

// Unlike an expired grant, a failing Data API leaves the account connected with the lists it had.
// The reload and the list load run into the same failure and must report the same text.
TEST_F(Provider, DataApiFailures) {
  struct Case {
    const char* api;
    const char* error;
  } cases[] = {
      {"403", "Google odmówił (403)"},
      {"html", "zła odpowiedź: line 1, column 1: not valid JSON"},
      {"hang", "brak połączenia: Timeout was reached"},
      {"truncated", "brak połączenia: Transferred a partial file"},
      {"huge", "zła odpowiedź: odpowiedź większa niż 4 MiB"},
  };
  seed_signed_in({{"PLpinned01", "Moja", 0}});
  // Puts a list in place directly, so that a failed reload has something it could wrongly throw
  // away.
  yt().stored.with([](yt::Stored& s) { s.lists = {{"PLold", "Stara", 1}}; });
  for (auto& c : cases) {
    SCOPED_TRACE(c.api);
    // Only the hanging provider needs a short wait: on a busy machine a short one
    // would turn the other replies into time-outs too.
    if (std::string_view(c.api) == "hang")
      ::setenv("QUELP_TEST_YT_TIMEOUT_S", "2", 1);
    else
      ::unsetenv("QUELP_TEST_YT_TIMEOUT_S");
    script({{"api", c.api}});
    call(t, "youtube_reload");
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    EXPECT_EQ(status()["error"], c.error);
    EXPECT_EQ(status()["connected"], true);
    // The old list survives, so a reload replaces the lists only after it has succeeded.
    EXPECT_EQ(status()["lists"].size(), 1u);
    call(t, "youtube_load", {{"list", "PLold"}});
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    EXPECT_EQ(status()["error"], c.error);
    // Nothing was loaded before, and a failed load must not claim the list it was asked for.
    EXPECT_EQ(status()["loaded"], nullptr);
  }
  // A provider that is not there at all.
  ::setenv("QUELP_TEST_YT_API_HOST", "http://127.0.0.1:1", 1);
  script({});
  call(t, "youtube_reload");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  // Only the start is compared, because the rest is the reason for the failed connection and may
  // differ between systems.
  EXPECT_TRUE(status()["error"].get<std::string>().starts_with("brak połączenia: ")) << status().dump();
}

// Valid JSON with fields of the wrong types is no error: such fields count as absent. The reload
// then ends with no lists and the load with an empty queue, both without a message.
TEST_F(Provider, MistypedRepliesFallBackToDefaults) {
  seed_signed_in();
  yt().stored.with([](yt::Stored& s) { s.lists = {{"PLold", "Stara", 1}}; });
  // The node is restored with no entries of its own while the queue holds one. The last check
  // relies on this difference.
  app.state<library::Library>().restore({library::Node{1, "lokalna", {}, {}}}, 1, {});
  app.state<playlist::Playlist>().restore({{"/a.flac", "A", 1, playlist::Source::Local}}, 0);
  script({{"api", "mistyped"}});
  call(t, "youtube_reload");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  EXPECT_EQ(status()["error"], nullptr);
  EXPECT_EQ(status()["lists"].size(), 0u);
  call(t, "youtube_load", {{"list", "PLold"}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto s = status();
  EXPECT_EQ(s["error"], nullptr);
  // The load counts as done even though it yielded nothing, so it takes over the queue and ends
  // the local list's active state.
  EXPECT_EQ(s["loaded"], "PLold");
  auto q = app.state<playlist::Playlist>().view();
  EXPECT_TRUE(q.entries.empty());
  EXPECT_FALSE(q.current);
  EXPECT_FALSE(app.state<library::Library>().active());
  // While a list is active its entries live in the queue. Loading another list first writes them
  // back, so the node that started empty now holds the one local track.
  EXPECT_EQ((*app.state<library::Library>().nodes())[0].entries.size(), 1u);
  settle_saves();
}

// The cap is 200 lists, checked between pages. The two related lists and three pages make 152,
// still below it, so the fourth page is taken whole: 2 + 4 * 50 = 202. Pages five and six are
// never requested.
TEST_F(Provider, ListsStopAtTheCapWithoutCuttingAPage) {
  script({{"list_pages", 6}, {"lists_per_page", 50}});
  seed_signed_in();
  Recorder events(app, {"youtube:changed"});
  call(t, "youtube_reload");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  EXPECT_EQ(status()["lists"].size(), 202u);
  EXPECT_EQ(count_requests("GET /youtube/v3/playlists"), 4u);
  std::vector<std::string> seen;
  // Announcements with done at 0 are left out, so the sequence starts with the two related lists.
  for (auto& p : changed_progress(events))
    if (p["stage"] == "lists" && p["done"] != 0) seen.push_back(p["done"].dump() + "/" + p["total"].dump());
  // The total reads 0 until the first page has arrived, then 200. The last page goes past that, so
  // the total is raised to 202 together with the count.
  EXPECT_EQ(seen, (std::vector<std::string>{"2/0", "52/200", "102/200", "152/200", "202/202"}));
  EXPECT_EQ(yt::parse_stored(read_text(account_file()))->lists.size(), 202u);
}

TEST_F(Provider, LoadInChunksOfFifty) {
  script({{"items", 120}});
  seed_signed_in();
  // A local list is active and holds the queue before the load.
  std::vector<playlist::Entry> local{{"/music/a.flac", "A", 10, playlist::Source::Local},
                                     {"/music/b.flac", "B", 20, playlist::Source::Local}};
  app.state<library::Library>().restore({library::Node{1, "lokalna", {}, {}}, library::Node{2, "druga", {}, {}}}, 1,
                                        {});
  // Restores the queue with the second track current, so the load has both entries to write back
  // and a current position to clear.
  app.state<playlist::Playlist>().restore(local, 1);
  Recorder events(app, {"youtube:changed"});
  call(t, "youtube_load", {{"list", "PLsomething"}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto s = status();
  EXPECT_EQ(s["loaded"], "PLsomething");
  EXPECT_EQ(s["error"], nullptr);
  std::vector<std::string> details;
  for (auto& p : changed_progress(events))
    if (p["stage"] == "details") details.push_back(p["done"].dump() + "/" + p["total"].dump());
  // Each video counts twice, once for its entry and once for its duration, which makes 240 for 120
  // videos. The details stage starts from 120 and adds 50, 50 and 20.
  EXPECT_EQ(details, (std::vector<std::string>{"170/240", "220/240", "240/240"}));
  std::vector<std::size_t> chunk;
  for (auto& l : requests())
    if (l.starts_with("GET /youtube/v3/videos?part=contentDetails&id=")) {
      // Takes the rest of the line after "id=", which holds the joined ids. A chunk of 50 contains
      // 49 separators, hence the count that starts at 1.
      auto ids = l.substr(l.find("id=") + 3);
      std::size_t n = 1;  // the ids are joined by an escaped ","
      for (auto at = ids.find("%2C"); at != std::string::npos; at = ids.find("%2C", at + 1)) ++n;
      chunk.push_back(n);
    }
  // 120 ids need two full requests and one for the remaining 20, sent in that order.
  EXPECT_EQ(chunk, (std::vector<std::size_t>{50, 50, 20}));
  auto queue = app.state<playlist::Playlist>().view();
  ASSERT_EQ(queue.entries.size(), 120u);
  // The position belonged to the old queue and would point at an unrelated video in the new one.
  EXPECT_FALSE(queue.current);
  EXPECT_EQ(queue.entries[7].path, "http://127.0.0.1:" + std::to_string(port) + "/watch?v=vid00000007");
  EXPECT_EQ(queue.entries[7].title, "Film 7");
  // Film 7 lasts 8 seconds, so a duration matched to a neighbouring video would be noticed.
  EXPECT_DOUBLE_EQ(queue.entries[7].duration, 8);
  EXPECT_EQ(queue.entries[7].source, playlist::Source::Youtube);
  // The local list kept its entries and is no longer active.
  auto& lib = app.state<library::Library>();
  EXPECT_FALSE(lib.active());
  // The node was restored without entries, so these can only have come from the queue when the
  // load replaced it.
  EXPECT_EQ((*lib.nodes())[0].entries, local);
  // Activating a local list clears the loaded id with one announcement.
  events.take();
  auto r = call(t, "library_activate", {{"id", 1}});
  ASSERT_TRUE(r.value) << r.value.error();
  // Only "youtube:changed" is recorded, so this counts the announcements of the account and not
  // those of the library.
  EXPECT_EQ(events.take().size(), 1u);
  EXPECT_EQ(status()["loaded"], nullptr);
  call(t, "library_activate", {{"id", 2}});
  // No YouTube list is loaded any more, so switching between local lists changes nothing in the
  // account and announces nothing.
  EXPECT_EQ(events.take().size(), 0u);
  EXPECT_EQ(app.state<playlist::Playlist>().view().entries.size(), 0u);
  settle_saves();
}

// "LL" is read from the videos endpoint, which can return durations along with the titles. The
// separate requests by id, needed for other lists, must therefore not appear.
TEST_F(Provider, LikedListReadsDurationsFromItsPages) {
  script({{"items", 3}});
  seed_signed_in();
  call(t, "youtube_load", {{"list", "LL"}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  EXPECT_EQ(count_requests("GET /youtube/v3/videos?part=snippet,contentDetails&myRating=like"), 1u);
  EXPECT_EQ(count_requests("GET /youtube/v3/videos?part=contentDetails&id="), 0u);
  auto q = app.state<playlist::Playlist>().view();
  ASSERT_EQ(q.entries.size(), 3u);
  EXPECT_EQ(q.entries[2].title, "Polubiony 2");
  EXPECT_DOUBLE_EQ(q.entries[2].duration, 3);
  settle_saves();
}

// Pinning works without signing in: titles come from oEmbed. A video goes to the end of the queue,
// a playlist into the pinned lists.
TEST_F(Provider, PinWithoutAnAccount) {
  // A video: appended, current cleared.
  app.state<playlist::Playlist>().restore({{"/a", "a", 1, playlist::Source::Local},
                                           {"/b", "b", 1, playlist::Source::Local},
                                           {"/c", "c", 1, playlist::Source::Local},
                                           {"/d", "d", 1, playlist::Source::Local},
                                           {"/e", "e", 1, playlist::Source::Local}},
                                          2);
  // The spaces around the address are deliberate: pasted text is trimmed before it is parsed.
  call(t, "youtube_pin", {{"url", " https://www.youtube.com/watch?v=dQw4w9WgXcQ "}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto q = app.state<playlist::Playlist>().view();
  ASSERT_EQ(q.entries.size(), 6u);
  EXPECT_FALSE(q.current);
  EXPECT_EQ(q.entries[5].title, "Tytuł z oEmbed");
  // A playlist twice: one entry, the title refreshed; a long title cut to 80 characters.
  call(t, "youtube_pin", {{"url", "https://www.youtube.com/playlist?list=PLabcdefghijkl"}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  script({{"oembed", "long"}});
  call(t, "youtube_pin", {{"url", "PLabcdefghijkl"}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  auto pinned = status()["pinned"];
  // The same playlist came first as a link and then as a bare id. Entries are matched by id, so
  // the second pin only replaces the title.
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0]["title"], std::string(80, 'T'));
  EXPECT_EQ(status()["connected"], false);
  // oEmbed down: the fallback titles.
  script({{"oembed", "404"}});
  call(t, "youtube_pin", {{"url", "PLzyxwvutsrqponm"}});
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  // The fallback title uses the first 12 characters of the id: "PLzyxwvutsrqponm" becomes
  // "PLzyxwvutsrq".
  EXPECT_EQ(status()["pinned"][1]["title"], "Playlista PLzyxwvutsrq");
  settle_saves();
}

// A title is a nicety, so the wait for it is bounded and the video is added anyway, under a title
// made from its id.
TEST_F(Provider, PinWithOembedHangingGetsItsFallbackInTime) {
  script({{"oembed", "hang"}});
  auto start = std::chrono::steady_clock::now();
  call(t, "youtube_pin", {{"url", "https://youtu.be/abcdefghijk"}});
  // Waits far longer than the limit checked below, so a slow answer fails on the measured time and
  // not on a wait that ran out.
  ASSERT_TRUE(wait_for([&] { return idle(); }, std::chrono::seconds(30)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(11));
  auto q = app.state<playlist::Playlist>().view();
  ASSERT_EQ(q.entries.size(), 1u);
  EXPECT_EQ(q.entries[0].title, "Film abcdefghijk");
  settle_saves();
}

// A reload asks for the channel first and the playlist pages after it. A time-out on the first
// request ends the whole reload, so the user waits for one time-out and not for two.
TEST_F(Provider, AStalledApiEndsTheReloadAtItsFirstRequest) {
  ::setenv("QUELP_TEST_YT_TIMEOUT_S", "2", 1);
  seed_signed_in();
  yt().stored.with([](yt::Stored& s) { s.lists = {{"PLold", "Stara", 1}}; });
  script({{"api", "hang"}});
  call(t, "youtube_reload");
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  EXPECT_EQ(status()["error"], "brak połączenia: Timeout was reached");
  EXPECT_EQ(status()["lists"].size(), 1u);
  // The related lists got no answer: the page request would have waited as long again.
  EXPECT_EQ(count_requests("GET /youtube/v3/channels"), 1u);
  EXPECT_EQ(count_requests("GET /youtube/v3/playlists"), 0u);
}

TEST_F(Provider, AdoptWhoseEveryItemIsRefusedLeavesTheQueueAlone) {
  app.state<library::Library>().restore({library::Node{1, "lokalna", {}, {}}}, 1, {});
  app.state<playlist::Playlist>().restore({{"/music/a.flac", "A", 10, playlist::Source::Local}}, 0);
  // A recognisable earlier value: an adopt that takes nothing must not touch it.
  yt().loaded.with([](auto& l) { l = "PLbefore"; });
  auto logger = log::target(yt::kTarget);
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // The pattern "%v" with an empty line ending yields the bare message, so the lines can be
  // compared directly with the expected texts.
  lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  logger->sinks().push_back(lines);
  // Characters an id may not contain are logged as "?", so "bad/id&x" reads "bad?id?x". An
  // overlong id is cut to 64 characters and an ellipsis, which keeps the log line short.
  struct Case {
    Json tracks;
    std::vector<std::string> warnings;  // each refusal names the id it refused
  } cases[] = {
      {Json::array({Json{{"id", "bad/id&x"}}}),
       {"pomijam pozycję o nieprawidłowym identyfikatorze bad?id?x z playlisty PLx",
        "odtwarzacz nie podał żadnych pozycji playlisty PLx"}},
      {Json::array({Json{{"id", "abc"}}, Json{{"id", std::string(yt::kMaxId + 1, 'a')}}}),
       {"pomijam pozycję o nieprawidłowym identyfikatorze abc z playlisty PLx",
        "pomijam pozycję o nieprawidłowym identyfikatorze " + std::string(64, 'a') + "… z playlisty PLx",
        "odtwarzacz nie podał żadnych pozycji playlisty PLx"}},
  };
  for (auto& [tracks, warnings] : cases) {
    SCOPED_TRACE(tracks.dump().substr(0, 60));
    // The sink keeps its lines across the cases, so this count marks where the current case
    // begins. That holds only while fewer lines than the sink's 16 have been logged in total.
    const auto before = lines->last_formatted().size();
    auto r = call(t, "youtube_adopt", {{"list", "PLx"}, {"tracks", tracks}});
    // Refused items are no error of the command. It succeeds, and the log tells what was left out.
    ASSERT_TRUE(r.value) << r.value.error();
    std::vector<std::string> logged;
    for (auto& l : lines->last_formatted()) logged.push_back(l);
    logged.erase(logged.begin(), logged.begin() + std::ptrdiff_t(before));
    // Keeps the warnings about this playlist and drops whatever else the module logged meanwhile.
    std::erase_if(logged, [](const std::string& l) { return !l.ends_with("playlisty PLx"); });
    EXPECT_EQ(logged, warnings);
    auto q = app.state<playlist::Playlist>().view();
    ASSERT_EQ(q.entries.size(), 1u);
    EXPECT_EQ(q.entries[0].path, "/music/a.flac");
    // With no usable item the adopt stops before it changes anything: the position, the active
    // list and the loaded id are as they were.
    EXPECT_EQ(q.current, std::optional<std::size_t>(0));
    EXPECT_EQ(app.state<library::Library>().active(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(status()["loaded"], "PLbefore");
  }
  // Takes off the sink pushed above, which is the last one, so that later logging no longer
  // reaches it.
  logger->sinks().pop_back();
  settle_saves();
}

TEST_F(Provider, IdsPastTheBoundNeverReachTheFiles) {
  seed_signed_in();
  // One character past the longest id allowed, the smallest length that has to be refused.
  const std::string past(yt::kMaxId + 1, 'a');
  // Commands that take an id as it stands refuse it as a bad argument.
  for (auto [cmd, args] : {std::pair{"youtube_load", Json{{"list", past}}},
                           std::pair{"youtube_adopt", Json{{"list", past}, {"tracks", Json::array({"abcdefghijk"})}}}}) {
    auto r = call(t, cmd, args);
    ASSERT_FALSE(r.value) << cmd;
    // The message names the argument at fault, and it has to stay short although the refused value
    // is long.
    EXPECT_NE(r.value.error().find("list"), std::string::npos) << r.value.error();
    EXPECT_LT(r.value.error().size(), 1000u) << cmd;
  }
  // Links and bare ids are no links.
  for (const std::string& url : {past, "PL" + past, "https://www.youtube.com/watch?v=" + past}) {
    auto r = call(t, "youtube_pin", {{"url", url}});
    ASSERT_TRUE(r.value);
    // Pinning takes free text, so a bad address is an ordinary answer carried in the status,
    // whereas the commands above fail outright.
    EXPECT_EQ((*r.value)["error"], "to nie wygląda na adres playlisty ani filmu z YouTube");
  }
  ASSERT_TRUE(wait_for([&] { return idle(); }));
  EXPECT_TRUE(app.state<playlist::Playlist>().view().entries.empty());
  EXPECT_TRUE(yt().status().pinned.empty());
  EXPECT_EQ(yt().status().loaded, std::nullopt);
  settle_saves();
  // With nothing accepted a file may never have been written, so its content is checked only if it
  // exists.
  if (std::filesystem::exists(account_file())) {
    EXPECT_EQ(read_text(account_file()).find(past), std::string::npos);
  }
  if (std::filesystem::exists(state_file(app))) {
    EXPECT_EQ(read_text(state_file(app)).find(past), std::string::npos);
  }
}

// What the embedded player reports is taken as a list load would take it: at
// most 500 tracks, titles of at most 80 characters, and the log says what was cut.
TEST_F(Provider, AdoptTakesNoMoreThanAListLoad) {
  // Collects the module's messages as bare texts; the sink comes off again before the first fatal
  // assertion, so an early return cannot leave it behind.
  auto logger = log::target(yt::kTarget);
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  logger->sinks().push_back(lines);
  auto id = [](int i) { return fmt::format("vid{:06}", i); };
  Json tracks = Json::array();
  // A title of 16 MiB. It must be cut before it reaches the queue, which the size of the state
  // file confirms at the end.
  tracks.push_back(Json{{"id", id(0)}, {"title", std::string(16u << 20, 'a')}});
  // Each of these letters takes two bytes in UTF-8. A cut after 80 bytes would leave 40 of them, a
  // cut after 80 characters leaves 160 bytes.
  std::string polish;
  for (int i = 0; i < 100; ++i) polish += "ż";
  tracks.push_back(Json{{"id", id(1)}, {"title", polish}});
  tracks.push_back(Json{{"id", "bad/id"}});  // refused, so not counted against the 500
  // Adds 598 tracks to the two above, which makes 600 valid ones: 500 are taken and 100 left out,
  // the numbers the log has to give.
  for (int i = 3; i < 601; ++i) tracks.push_back(Json{{"id", id(i)}, {"title", "T"}, {"duration", 1}});
  auto r = call(t, "youtube_adopt", {{"list", "PLbig"}, {"tracks", tracks}});
  logger->sinks().pop_back();
  ASSERT_TRUE(r.value) << r.value.error();

  auto q = app.state<playlist::Playlist>().view();
  ASSERT_EQ(q.entries.size(), 500u);
  EXPECT_EQ(q.entries[0].title, std::string(80, 'a'));
  EXPECT_EQ(q.entries[1].title, polish.substr(0, 160));  // 80 characters of two bytes
  EXPECT_EQ(q.entries[2].path, yt::watch_url(id(3)));
  // Number 2 was the refused id, so from there on each entry's number is one higher than its
  // position: 2 holds id 3 and 499 holds id 500.
  EXPECT_EQ(q.entries[499].path, yt::watch_url(id(500)));
  EXPECT_EQ(status()["loaded"], "PLbig");
  auto logged = lines->last_formatted();
  for (const char* want : {"z playlisty PLbig biorę pierwsze 500 utworów, pomijam 100 dalszych pozycji",
                           "skracam 2 tytułów z playlisty PLbig do 80 znaków"})
    EXPECT_NE(std::find(logged.begin(), logged.end(), want), logged.end()) << want;
  settle_saves();
  // Read after the saves have settled. Staying below 1 MiB shows that the long title was not
  // stored whole.
  EXPECT_LT(std::filesystem::file_size(state_file(app)), 1u << 20);
}

// A read list that the state file could not hold beside the lists is refused with
// the reason in the account's status, and the queue stays; one that fits replaces it.
TEST_F(Provider, AdoptPastTheStateFilesBoundLeavesTheQueueAndSaysWhy) {
  const Json tracks = Json::array({Json{{"id", "abcdefghijk"}, {"title", "Pierwszy"}, {"duration", 1}},
                                   Json{{"id", "bcdefghijkl"}, {"title", "Drugi"}, {"duration", 2}}});
  // Both rounds set up the same lists, queue and loaded id and differ only in the free space, so
  // the room left is what decides the outcome.
  for (bool room : {false, true}) {
    SCOPED_TRACE(room ? "room" : "no room");
    // An inactive list that leaves about 200 bytes, or a megabyte.
    auto& library = app.state<library::Library>();
    // Puts n bytes of filler into the title of a list that is not active. Every "x" takes one byte
    // in the file, so the size can be steered exactly.
    auto pad = [&](std::size_t n) {
      library.restore({library::Node{1, "lokalna", {}, {}},
                       library::Node{2, "duża", {{"/d.flac", std::string(n, 'x'), 1, playlist::Source::Local}}, {}}},
                      1, {});
    };
    pad(1);
    // Measured with a title of one character. Lengthening the title by (limit - base) would fill
    // the file to its bound, and leaving out 200 bytes or 1 MiB of that gives the room wanted.
    const auto base = state::Footprint::measure(app).bytes();
    pad(1 + (state::kStateFileLimit - base) - (room ? 1u << 20 : 200u));
    app.state<playlist::Playlist>().restore({{"/music/a.flac", "A", 10, playlist::Source::Local}}, 0);
    yt().loaded.with([](auto& l) { l = "PLbefore"; });
    auto r = call(t, "youtube_adopt", {{"list", "PLx"}, {"tracks", tracks}});
    // The command itself succeeds in both rounds; a refusal for lack of room shows up in the
    // status only.
    ASSERT_TRUE(r.value) << r.value.error();
    auto q = app.state<playlist::Playlist>().view();
    if (room) {
      ASSERT_EQ(q.entries.size(), 2u);
      EXPECT_EQ(status()["loaded"], "PLx");
      // The adopted tracks own the queue now, so no local list may be active; otherwise they would
      // be written back into it.
      EXPECT_EQ(library.active(), std::nullopt);
    } else {
      ASSERT_EQ(q.entries.size(), 1u);
      EXPECT_EQ(q.entries[0].path, "/music/a.flac");
      EXPECT_EQ(status()["loaded"], "PLbefore");
      EXPECT_EQ(status()["error"], state::too_large_text(app));
      EXPECT_EQ(library.active(), std::optional<std::uint64_t>(1));
    }
    settle_saves();
  }
  // Drops the filler, which is nearly as large as the state file may get.
  app.state<library::Library>().restore({}, std::nullopt, {});
}

// An item is either an object, in which only the id is required, or an array of id, title and
// duration. A title left out becomes "Film " and the id, a duration left out becomes 0.
TEST_F(Provider, AdoptBothItemForms) {
  auto r = call(
      t, "youtube_adopt",
      {{"list", "PLfromplayer"},
       {"tracks", Json::array({Json{{"id", "abcdef"}}, Json{{"id", "ghijkl"}, {"title", "Drugi"}, {"duration", 12}},
                               Json::array({"mnopqr", "Trzeci", 3.5}), Json{{"id", "bad/id&x"}}})}});
  ASSERT_TRUE(r.value) << r.value.error();
  auto q = app.state<playlist::Playlist>().view();
  ASSERT_EQ(q.entries.size(), 3u);  // the unsafe id is left out
  EXPECT_EQ(q.entries[0].title, "Film abcdef");
  EXPECT_DOUBLE_EQ(q.entries[0].duration, 0);
  EXPECT_DOUBLE_EQ(q.entries[1].duration, 12);
  EXPECT_EQ(q.entries[2].title, "Trzeci");
  EXPECT_EQ(status()["loaded"], "PLfromplayer");
  // Bad items reject the whole argument; an empty list leaves the queue alone.
  for (auto bad : {Json::array({Json{{"title", "x"}}}), Json::array({Json{{"id", 5}}}), Json::array({Json::array()})}) {
    auto b = call(t, "youtube_adopt", {{"list", "PLx"}, {"tracks", bad}});
    EXPECT_FALSE(b.value) << bad.dump();
  }
  call(t, "youtube_adopt", {{"list", "PLx"}, {"tracks", Json::array()}});
  EXPECT_EQ(app.state<playlist::Playlist>().view().entries.size(), 3u);
  // An empty list does not count as a load: the three tracks and the loaded id of the first adopt
  // stay.
  EXPECT_EQ(status()["loaded"], "PLfromplayer");
  settle_saves();
}

}  // namespace
}  // namespace quelp::testing
