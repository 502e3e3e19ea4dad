// The lookup against real files and a local fake LRCLIB (tools/fake_lrclib.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lyrics/lyrics.hpp"
#include "playlist/playlist.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_server.hpp"

// Runs the lyrics lookup end to end: tagged FLAC files, sidecars and a cache folder on disk, with
// a local HTTP server standing where LRCLIB would be. A test scripts the server's replies by track
// title, calls the lookup, then compares the returned document with the server's logs and the
// files left in the cache. The server is shared by the whole suite, while the folder, the cache
// and the lookup state are set up anew for each fixture test. A script must be written before the
// lookup it is meant for, and the logs are read only once that lookup has got far enough. Two
// plain tests at the end cover the origin check and the app command.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quelp::ipc::Json;
using namespace quelp::lyrics;
using quelp::Result;

// Seconds on the monotonic clock, which wall-clock changes do not move. The timing test compares
// them with the stamps in the server's log, so both sides must use the same clock.
double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces what was there. Binary mode keeps the byte count
// exact, which the size-limit tests rely on.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The fake service's process and the folder it shares with the tests: scripts go in through that
// folder and logs come out of it.
struct Server {
  quelp::testing::FakeServer process;
  fs::path dir;
  int port = 0;

  void start() {
    // The folder has to exist first, as its path is handed to the process as its root.
    dir = quelp::testing::make_temp_dir("lrclib");
    process.start("fake_lrclib.py", {"--root", dir.string()});
    port = process.port();
  }
  void stop() {
    // The process goes before its folder, so that it can't write a log into a folder being
    // removed.
    process.stop();
    fs::remove_all(dir);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Replaces the whole rule set: titles left out of the new script lose their earlier rule.
  void script(const Json& rules) const { spit(dir / "script.json", rules.dump()); }
  // Every request so far; each line is written once its reply has gone.
  std::vector<Json> requests() const {
    // Before the first request there may be no log, and the result is then empty. That lets tests
    // check that nothing was sent.
    std::vector<Json> out;
    std::ifstream in(dir / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The tracks asked for so far, as they arrived (before their replies).
  std::vector<std::string> arrivals() const {
    // Unlike requests(), this can show a request whose reply is still held back, which is how a
    // test knows that one is in flight.
    std::vector<std::string> out;
    std::ifstream in(dir / "arrivals.log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["track"]);
    return out;
  }
  // Forgets past requests but leaves the script in force.
  void clear() const {
    fs::remove(dir / "requests.log");
    fs::remove(dir / "arrivals.log");
  }
};

// The body goes into the rule as text, not as nested JSON. That is why other rules can give a body
// that is cut off or no JSON at all.
Json reply(Json body) { return {{"status", 200}, {"body", body.dump()}}; }

class Lookup : public ::testing::Test {
 protected:
  // One server process serves the whole suite; SetUp resets its script and logs so that tests
  // don't see each other's.
  static inline Server server;
  static inline fs::path base_flac;

  static void SetUpTestSuite() {
    server.start();
    auto dir = fs::path(QUELP_BINARY_DIR) / "test-files" / "lyrics";
    fs::create_directories(dir);
    base_flac = dir / "base.flac";
    // The file is only ever copied, never tagged in place, so one made by an earlier run can be
    // used again.
    if (fs::exists(base_flac)) return;
    // ctest runs each test in a process of its own: make the file under this
    // process's name and rename it into place, so no process copies a half file.
    auto part = dir / ("base." + std::to_string(::getpid()) + ".flac");
    // A fifth of a second of silence is enough: the tests pass the track's duration to the lookup
    // themselves, so the real length doesn't matter.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 0.2 -c:a flac '" +
                      part.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::rename(part, base_flac);
  }
  static void TearDownTestSuite() { server.stop(); }

  // Gives each test an empty folder under its own name, an empty cache and a server with no rules
  // and no logged requests.
  void SetUp() override {
    // Stops here if the server never reported a port, rather than letting each lookup fail with a
    // connection error.
    ASSERT_GT(server.port, 0);
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::path(QUELP_BINARY_DIR) / "test-files" / "lyrics" / info->name();
    // Clears what an earlier run left: an old cache file would answer a lookup that the test
    // expects to reach the server.
    fs::remove_all(dir);
    fs::create_directories(dir);
    cache = dir / "cache" / "lyrics";
    fs::create_directories(cache);
    svc.origin = server.origin();
    svc.user_agent = "Quelp/0.9.0 (https://site.test; mail@site.test)";
    server.script(Json::object());
    server.clear();
  }

  // A FLAC file with these tags (empty ones left out) and maybe a lyrics item.
  fs::path track(const std::string& name, const std::string& artist, const std::string& title,
                 const std::string& album, std::optional<std::string> lyrics = std::nullopt) {
    auto p = dir / name;
    // Starts from the untagged base each time, so using a name again doesn't carry old tags over.
    fs::copy_file(base_flac, p, fs::copy_options::overwrite_existing);
    TagLib::FLAC::File f(p.c_str());
    // The argument makes TagLib create the comment block if the file has none, so the pointer can
    // be used without a check.
    auto* x = f.xiphComment(true);
    if (!artist.empty()) x->addField("ARTIST", TagLib::String(artist, TagLib::String::UTF8));
    if (!title.empty()) x->addField("TITLE", TagLib::String(title, TagLib::String::UTF8));
    if (!album.empty()) x->addField("ALBUM", TagLib::String(album, TagLib::String::UTF8));
    if (lyrics) x->addField("LYRICS", TagLib::String(*lyrics, TagLib::String::UTF8));
    EXPECT_TRUE(f.save());
    return p;
  }

  // Runs one lookup on the calling thread. Calls share the fixture's state, and with it the
  // request spacing, unless a test passes its own. The default duration rounds to 216 seconds, the
  // value seen in the expected request and cache key.
  Result<Document> resolve_now(const fs::path& p, double duration = 215.5, Lyrics* st = nullptr) {
    Context ctx{st ? *st : state, cache, svc};
    return resolve(ctx, p.string(), duration);
  }

  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    // Lists everything in the folder, so a leftover temporary file would show up too. Directory
    // order is unspecified, hence the sort.
    for (auto& e : fs::directory_iterator(cache)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir, cache;
  Service svc;
  Lyrics state;
};



TEST_F(Lookup, CacheKey) {
  // Pins the key to a fixed value: a change in how it is built would orphan the cache files users
  // already have.
  EXPECT_EQ(cache_key("Artist", "Song", "Album", 215.5), "b42b67ff7ee524f03909c779ae3bcb83e2ffd9c35032c0c58eca4b96724613df");
  // Case and outer blanks, the no-break space included, don't change the key, and 215.5 and 216.0
  // both count as 216 seconds.
  EXPECT_EQ(cache_key("  ARTIST\u00A0", "song", " album", 216.0), cache_key("Artist", "Song", "Album", 215.5));
  // Exact halves go to the even second: 215.5 gives 216 but 214.5 gives 214, while 214.51 is past
  // the half and gives 215.
  EXPECT_EQ(whole_seconds(215.5), "216");
  EXPECT_EQ(whole_seconds(214.5), "214");
  EXPECT_EQ(whole_seconds(214.51), "215");
  EXPECT_EQ(lower("ŻÓŁW ÄÖ ΣΑΣ İ"), "żółw äö σας i\u0307");  // final sigma, dotted I
}

TEST_F(Lookup, ExactRequestThenTheCacheAnswers) {
  const std::string synced = "[00:01.00]Pierwsza\n[00:02.50]Druga\n";
  server.script({{"Song", reply({{"instrumental", false}, {"plainLyrics", "Pierwsza\nDruga"}, {"syncedLyrics", synced}})}});
  auto p = track("a.flac", "Artist", "Song", "Album");
  auto doc = resolve_now(p);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->status, "ok");
  EXPECT_EQ(doc->source, "lrclib");
  EXPECT_TRUE(doc->synced);
  ASSERT_EQ(doc->lines.size(), 2u);
  EXPECT_EQ(doc->lines[1], (Line{2.5, "Druga"}));
  EXPECT_EQ(doc->track_key, p.string());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The tags keep their own spelling in the request; only the duration is rounded, from 215.5 to
  // 216.
  EXPECT_EQ(reqs[0]["path"], "/api/get?track_name=Song&artist_name=Artist&album_name=Album&duration=216");
  EXPECT_EQ(reqs[0]["ua"], "Quelp/0.9.0 (https://site.test; mail@site.test)");
  const std::string key = "b42b67ff7ee524f03909c779ae3bcb83e2ffd9c35032c0c58eca4b96724613df";
  EXPECT_EQ(cache_files(), std::vector<std::string>{key + ".lrc"});  // the plain text is not needed
  EXPECT_EQ(slurp(cache / (key + ".lrc")), synced);

  // From the cache, with no request; another spelling of the artist hits it too.
  server.script({{"Song", {{"status", 500}}}});
  // The server would now answer 500, which is an error for a track without local lyrics, so
  // success proves that the cache answered.
  auto again = resolve_now(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
  // 215.7 also rounds to 216, so this file shares the first one's key. Only the lines are
  // compared, since the track key is the file's own path.
  auto other = resolve_now(track("b.flac", "  aRTIST ", " Song", "Album "), 215.7);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->lines, doc->lines);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Lookup, ValuesAreEncoded) {
  server.script({{"*", reply({{"instrumental", false}, {"plainLyrics", "x"}})}});
  // The values hold characters that would split or end a query if sent raw. Letters outside ASCII
  // go out as their UTF-8 bytes, so ż becomes %C5%BC, and a space becomes %20, not a plus.
  auto doc = resolve_now(track("a.flac", "A&B=C", "Zażółć / ?", "100% #1"), 3.0);
  ASSERT_TRUE(doc) << doc.error();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"],
            "track_name=Za%C5%BC%C3%B3%C5%82%C4%87%20%2F%20%3F&artist_name=A%26B%3DC&album_name=100%25%20%231&duration=3");
}

// One server reply and what the lookup should make of it, both for a track with no lyrics of its
// own and for one with plain embedded text.
struct Case {
  const char* name;
  Json rule;
  // Without local lyrics: an error text (prefix) or a status; "ok" means LRCLIB's text.
  std::string error_prefix;
  // Checked only when error_prefix is empty.
  std::string status;
  // True only where the reply holds usable text. For errors, instrumental and not-found replies,
  // the embedded text is returned instead.
  bool lrclib_wins_over_local;
  std::vector<std::string> cached;  // extensions written
};

// Runs each reply twice, without and then with embedded lyrics. The cache is checked both times,
// so a failed or empty reply must leave no file even when local text hides the failure.
TEST_F(Lookup, RepliesWithAndWithoutLocalLyrics) {
  std::string big(5 << 20, ' ');
  const Case cases[] = {
      {"404", {{"status", 404}}, "", "not-found", false, {}},
      {"instrumental first", reply({{"instrumental", true}, {"syncedLyrics", "[00:01.00]x"}}), "", "instrumental", false, {}},
      {"no instrumental", reply({{"plainLyrics", "x"}}),
       "nie rozumiem odpowiedzi LRCLIB: missing field `instrumental`", "", false, {}},
      {"instrumental wrong type", reply({{"instrumental", "no"}, {"plainLyrics", "x"}}),
       "nie rozumiem odpowiedzi LRCLIB: invalid type", "", false, {}},
      {"plain wrong type", reply({{"instrumental", false}, {"plainLyrics", 5}}),
       "nie rozumiem odpowiedzi LRCLIB: invalid type", "", false, {}},
      {"duplicate key",
       {{"status", 200}, {"body", R"({"instrumental":false,"plainLyrics":"a","plainLyrics":"b"})"}},
       "nie rozumiem odpowiedzi LRCLIB: duplicate field", "", false, {}},
      {"not an object", {{"status", 200}, {"body", "[1,2]"}},
       "nie rozumiem odpowiedzi LRCLIB: invalid type: sequence, expected struct LrclibResponse", "", false, {}},
      // The JSON reader's own words ("[json.exception…") stay in the log.
      {"not JSON", {{"status", 200}, {"body", "<html>oops</html>"}},
       "nie rozumiem odpowiedzi LRCLIB: odpowiedź nie jest poprawnym JSON-em", "", false, {}},
      {"cut-off JSON", {{"status", 200}, {"body", R"({"instrumental":fal)"}},
       "nie rozumiem odpowiedzi LRCLIB: odpowiedź nie jest poprawnym JSON-em", "", false, {}},
      {"blank synced, plain text", reply({{"instrumental", false}, {"syncedLyrics", "  \n "}, {"plainLyrics", "la\nla"}}),
       "", "ok", true, {"txt"}},
      {"synced parses to nothing", reply({{"instrumental", false}, {"syncedLyrics", "[ar:x]"}, {"plainLyrics", "la"}}),
       "", "ok", true, {"lrc", "txt"}},
      {"both null", reply({{"instrumental", false}, {"syncedLyrics", nullptr}, {"plainLyrics", nullptr}}), "",
       "not-found", false, {}},
      {"both blank", reply({{"instrumental", false}, {"syncedLyrics", ""}, {"plainLyrics", " "}}), "", "not-found",
       false, {}},
      {"429 with Retry-After", {{"status", 429}, {"headers", {{"Retry-After", "17"}}}},
       "LRCLIB ograniczył liczbę zapytań — spróbuj za 17 s", "", false, {}},
      {"429 without Retry-After", {{"status", 429}}, "LRCLIB ograniczył liczbę zapytań — spróbuj za kilka s", "",
       false, {}},
      {"500", {{"status", 500}}, "nie mogę pobrać tekstu z LRCLIB: status HTTP 500", "", false, {}},
      {"redirect not followed", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
       "nie mogę pobrać tekstu z LRCLIB: ", "", false, {}},
      {"announced body too large", {{"status", 200}, {"body", "{}"}, {"content_length", 5 << 20}, {"stall", true}},
       "nie rozumiem odpowiedzi LRCLIB: odpowiedź jest większa niż 4 MiB", "", false, {}},
      {"streamed body too large",
       {{"status", 200}, {"no_length", true}, {"body_repeat", Json::array({"[", 5 << 20})}},
       "nie rozumiem odpowiedzi LRCLIB: odpowiedź jest większa niż 4 MiB", "", false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool local : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (local ? " with local lyrics" : ""));
      // A new title for each run gives it its own rule, file and cache key, so no run can be
      // answered by the one before.
      const std::string title = "t" + std::to_string(n++);
      server.script({{title, c.rule}});
      fs::remove_all(cache);
      fs::create_directories(cache);
      Lyrics fresh;  // no spacing between the cases
      auto p = track(title + ".flac", "Artist", title, "Album",
                     local ? std::optional<std::string>("Lokalna linia") : std::nullopt);
      auto doc = resolve_now(p, 100, &fresh);
      // The service failed or had no text, so the embedded line must come back and the error must
      // not surface.
      if (local && !c.lrclib_wins_over_local) {
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->source, "embedded");
        ASSERT_EQ(doc->lines.size(), 1u);
        EXPECT_EQ(doc->lines[0].text, "Lokalna linia");
      } else if (!c.error_prefix.empty()) {
        ASSERT_FALSE(doc) << c.name;
        EXPECT_TRUE(doc.error().starts_with(c.error_prefix)) << doc.error();
      } else {
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->status, c.status);
        if (c.status == "ok") {
          EXPECT_EQ(doc->source, "lrclib");
          // Every "ok" reply in the table ends up as plain text, even the one whose synced field
          // holds only a metadata tag.
          EXPECT_FALSE(doc->synced);
        } else {
          EXPECT_TRUE(doc->lines.empty());
          EXPECT_EQ(doc->title, title);
        }
      }
      std::vector<std::string> want;
      // The extensions are listed in sorted order, "lrc" before "txt", to match what cache_files()
      // returns.
      for (auto& ext : c.cached) want.push_back(cache_key("Artist", title, "Album", 100) + "." + ext);
      EXPECT_EQ(cache_files(), want);
    }
  }
}

TEST_F(Lookup, NoAnswerEndsAfterTheTimeOut) {
  server.script({{"Quiet", {{"silent", true}}}});
  auto start = std::chrono::steady_clock::now();
  auto doc = resolve_now(track("a.flac", "Artist", "Quiet", "Album"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "nie mogę pobrać tekstu z LRCLIB: serwer nie odpowiedział na czas");
  // The lower bound shows that the default time-out was really waited out; the upper one is loose
  // so that a busy machine doesn't fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(11900));
  EXPECT_LT(took, std::chrono::seconds(30));

  // With local lyrics the fallback answers (a shorter time-out, same path).
  svc.timeout_ms = 500;
  // A fresh state, so this lookup doesn't depend on when the first one sent its request.
  Lyrics fresh;
  auto local = resolve_now(track("b.flac", "Artist", "Quiet", "Album", "tekst"), 100, &fresh);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->source, "embedded");
}

TEST_F(Lookup, NoServerReadsAsAShortReason) {
  // A port nobody listens on: the one a socket just had.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one and getsockname reads it back.
  // The socket never listens, and once it is closed a connection to that port is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  svc.origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto doc = resolve_now(track("a.flac", "Artist", "Song", "Album"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "nie mogę pobrać tekstu z LRCLIB: brak połączenia z serwerem");
}

// Checks that a queued lookup looks again at whether its track is still wanted before it sends
// anything.
TEST_F(Lookup, LookupsForTracksSkippedOverNeverAsk) {
  // Track 0's reply is held back while the user skips through tracks 1 to 9; the
  // page asks for each of them, and for the last one three times.
  Json rules = Json::object();
  for (int i = 0; i < 10; ++i) {
    Json body = {{"instrumental", false}, {"plainLyrics", "tekst " + std::to_string(i)}};
    // The two-second delay on track 0 keeps the queue busy while the other lookups pile up behind
    // it.
    rules["t" + std::to_string(i)] = {{"status", 200}, {"body", body.dump()}, {"delay", i == 0 ? 2.0 : 0.0}};
  }
  server.script(rules);
  std::vector<fs::path> tracks;
  for (int i = 0; i < 10; ++i) tracks.push_back(track("t" + std::to_string(i) + ".flac", "Artist", "t" + std::to_string(i), "Album"));

  // Stands for the track now playing. The lookup threads read it by reference, as they do the
  // track list, so both are declared before the futures and outlive them.
  std::atomic<int> current{0};
  auto lookup = [&](int i) {
    return std::async(std::launch::async, [&, i] {
      Context ctx{state, cache, svc};
      // Turns false as soon as the user moves on, even while the lookup is still waiting its turn.
      ctx.wanted = [&, i] { return current.load() == i; };
      return resolve(ctx, tracks[i].string(), 100);
    });
  };
  auto first = lookup(0);
  // Waits until track 0's request has reached the server. If the current track changed earlier,
  // that lookup could be dropped as well and nothing would hold the queue.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       server.arrivals().empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.arrivals(), std::vector<std::string>{"t0"});

  std::vector<std::future<Result<Document>>> skipped;
  for (int i = 1; i < 10; ++i) {
    // Set before the lookup starts, so each one is wanted when it begins and stops being wanted on
    // the next round.
    current = i;
    skipped.push_back(lookup(i));
  }
  skipped.push_back(lookup(9));
  skipped.push_back(lookup(9));

  // Track 0 is no longer current, but its request had already gone out, so its reply is still
  // used.
  auto a = first.get();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->lines[0].text, "tekst 0");
  // Entries 0 to 7 are tracks 1 to 8, all skipped over. Entries 8 to 10 are the three lookups for
  // track 9.
  for (int i = 0; i < 8; ++i) {
    auto r = skipped[i].get();
    ASSERT_FALSE(r) << "t" << i + 1 << " was looked up";
    EXPECT_EQ(r.error(), kDropped);
  }
  for (std::size_t i = 8; i < skipped.size(); ++i) {
    auto r = skipped[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->lines[0].text, "tekst 9");
  }
  // Three lookups for track 9 succeed with one request between them: the later ones must find the
  // first one's result instead of asking again.
  EXPECT_EQ(server.arrivals(), (std::vector<std::string>{"t0", "t9"}));
}

TEST_F(Lookup, RequestsRunOneAtATimeAndApart) {
  Json body = {{"instrumental", false}, {"plainLyrics", "x"}};
  server.script({{"One", {{"status", 200}, {"body", body.dump()}, {"delay", 0.2}}},
                 {"Two", {{"status", 200}, {"body", body.dump()}, {"delay", 0.2}}}});
  auto a = track("a.flac", "Artist", "One", "Album");
  auto b = track("b.flac", "Artist", "Two", "Album");
  // A starting gate: both threads wait on the shared future, so that neither can send before the
  // start time is taken.
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto run = [&](fs::path p) {
    ready.wait();
    return resolve_now(p);
  };
  auto fa = std::async(std::launch::async, run, a);
  auto fb = std::async(std::launch::async, run, b);
  // No request can leave before this, and the server stamps an arrival only later
  // than it happened (later still on a busy machine): bounds from here never fail for
  // a late stamp, while requests that only queue behind the first one's 0.2 s reply
  // would arrive before them.
  const double start = monotonic_now();
  go.set_value();
  ASSERT_TRUE(fa.get());
  ASSERT_TRUE(fb.get());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Either thread may go first, so the order is taken from the arrival stamps.
  std::sort(reqs.begin(), reqs.end(), [](auto& x, auto& y) { return x["arrived"] < y["arrived"]; });
  double first_done = reqs[0]["done"], second = reqs[1]["arrived"];
  // The 0.2 s reply alone would let the second request in at about start + 0.2; only the spacing
  // between requests pushes it past 0.35.
  EXPECT_GE(second, start + 0.35);
  // The second request may not overlap the first, however the spacing falls.
  EXPECT_GE(second, first_done);

  // A third request right after waits out the spacing from the second's start.
  server.clear();
  auto before = monotonic_now();
  // Another album means another cache key, so this lookup has to go to the server although the
  // title and its rule are the same.
  ASSERT_TRUE(resolve_now(track("c.flac", "Artist", "One", "Other")));
  auto third = server.requests();
  ASSERT_EQ(third.size(), 1u);
  // Two spacings add up: the second request came at start + 0.35 or later, and the third at least
  // 0.35 after that.
  EXPECT_GE(static_cast<double>(third[0]["arrived"]), start + 0.7);
  EXPECT_GT(static_cast<double>(third[0]["arrived"]), before);
}

TEST_F(Lookup, PoisonedQueueFailsEvenWithLocalLyrics) {
  // Puts the lock around the last request's time into the failed state that a panic or exception
  // while holding it would leave.
  state.last_request.poison_for_test();
  auto doc = resolve_now(track("a.flac", "Artist", "Song", "Album", "tekst"));
  // Other failures fall back to the embedded text; this one is reported even though the track has
  // some.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "kolejka LRCLIB jest niedostępna");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Lookup, MissingTagsAskNobody) {
  auto no_album = track("a.flac", "Artist", "Song", "");
  auto doc = resolve_now(no_album);
  ASSERT_TRUE(doc);
  // The tags that were found are still handed back, so the artist and title can be shown.
  EXPECT_EQ(*doc, Document::empty("missing-tags", no_album.string(), "Artist", "Song"));
  // A duration of zero counts as a missing tag even when artist, title and album are all there.
  auto zero = resolve_now(track("b.flac", "Artist", "Song", "Album"), 0.0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->status, "missing-tags");
  // Incomplete tags rule out only the service; embedded text is still found.
  auto local = resolve_now(track("c.flac", "Artist", "Song", "", "tekst"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->source, "embedded");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(Lookup, CacheFilesAreReadBounded) {
  server.script({{"Song", reply({{"instrumental", false}, {"plainLyrics", "z sieci"}})}});
  auto p = track("a.flac", "Artist", "Song", "Album");
  const std::string key = cache_key("Artist", "Song", "Album", 215.5);
  // Too large, a FIFO and invalid UTF-8 are all passed over, and the service is asked.
  spit(cache / (key + ".lrc"), std::string((4 << 20) + 1, 'x'));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a lookup that just opened it would hang. Its name is also the one the plain reply would be
  // saved under.
  ASSERT_EQ(::mkfifo((cache / (key + ".txt")).c_str(), 0600), 0);
  auto doc = resolve_now(p);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->lines[0].text, "z sieci");
  EXPECT_EQ(server.requests().size(), 1u);
  // No write replaces the FIFO: it is no file of the cache.
  EXPECT_TRUE(std::filesystem::is_fifo(cache / (key + ".txt")));
  // A temporary file left by the refused write would make this three.
  EXPECT_EQ(cache_files().size(), 2u);  // the two that were there, nothing beside them
}

// Checks that a write failing halfway leaves neither a partial cache file nor a temporary one.
TEST_F(Lookup, CacheWriteCutShortLeavesNothing) {
  const std::string key(64, 'a');
  std::string text(64 << 10, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child process, as it would otherwise hold for the rest of the test run.
  // Ignoring SIGXFSZ makes the write fail with an error instead of killing the child, and _exit
  // skips the parent's teardown, which would stop the shared server.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against a text of 65536, so the write breaks off well before its end.
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    save_cache(cache, key, "lrc", text);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by the signal would also leave no cache file, so a normal exit has to be
  // checked separately.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(cache_files().empty());
  // The same write without the limit lands whole.
  save_cache(cache, key, "lrc", text);
  EXPECT_EQ(cache_files(), std::vector<std::string>{key + ".lrc"});
  EXPECT_EQ(slurp(cache / (key + ".lrc")), text);
}

// ---- sidecars (no album: nothing goes to the network) ----

TEST_F(Lookup, SidecarSizeLimit) {
  auto p = track("a.flac", "Artist", "Song", "");
  std::string exact = "[00:01.00]x\n";
  // Pads with spaces to exactly the largest size allowed. The padding must not count as a second
  // line.
  exact += std::string(kMaxSidecarBytes - exact.size(), ' ');
  spit(dir / "a.lrc", exact);
  auto doc = resolve_now(p);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->source, "file");
  EXPECT_EQ(doc->lines.size(), 1u);

  // One byte over the limit, and the .lrc is passed over as if it weren't there, so the .srt
  // beside it answers.
  spit(dir / "a.lrc", exact + " ");
  spit(dir / "a.srt", "1\n00:00:03,000 --> 00:00:04,000\nz srt\n");
  doc = resolve_now(p);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->lines.size(), 1u);
  // An .srt cue keeps its start time, 00:00:03,000 as 3.0, and its end time is not part of the
  // line.
  EXPECT_EQ(doc->lines[0], (Line{3.0, "z srt"}));
}

// Checks which sidecar is picked. In most cases a bad .lrc lies next to a good .srt, so the text
// returned shows whether the .lrc was skipped or stopped the search.
TEST_F(Lookup, SidecarCandidates) {
  struct SidecarCase {
    const char* name;
    // Gets the track's path without its extension and writes the sidecars beside it.
    std::function<void(const fs::path& stem)> make;
    std::string want;  // first line's text; "" for no sidecar document
  };
  const std::string srt = "1\n00:00:03,000 --> 00:00:04,000\nz srt\n";
  const SidecarCase cases[] = {
      {"invalid UTF-8 skipped", [&](const fs::path& s) {
         // The bytes FF and FE never occur in valid UTF-8.
         spit(s.string() + ".lrc", "[00:01.00]\xff\xfe");
         spit(s.string() + ".srt", srt);
       }, "z srt"},
      {"metadata-only lrc hides the srt", [&](const fs::path& s) {
         // This .lrc can be read but has no lines. It still ends the search, so the good .srt is
         // not used and the lookup goes on as if there were no sidecar.
         spit(s.string() + ".lrc", "[ar:Artist]\n[ti:Song]\n");
         spit(s.string() + ".srt", srt);
       }, ""},
      {"upper-case LRC", [&](const fs::path& s) { spit(s.string() + ".LRC", "[00:01.00]duże"); }, "duże"},
      {"upper-case SRT", [&](const fs::path& s) { spit(s.string() + ".SRT", srt); }, "z srt"},
      {"srt without cues", [&](const fs::path& s) { spit(s.string() + ".srt", "1\nnot a time\nx"); }, ""},
      {"FIFO skipped at once", [&](const fs::path& s) {
         // With no writer, a plain open would block here for good.
         ASSERT_EQ(::mkfifo((s.string() + ".lrc").c_str(), 0600), 0);
         spit(s.string() + ".srt", srt);
       }, "z srt"},
      {"link to /dev/zero skipped", [&](const fs::path& s) {
         // The link leads to a device that never runs out of data, so what counts is the kind of
         // file it points to, not its reported size.
         fs::create_symlink("/dev/zero", s.string() + ".lrc");
         spit(s.string() + ".srt", srt);
       }, "z srt"},
      {"folder skipped", [&](const fs::path& s) {
         fs::create_directories(s.string() + ".lrc");
         spit(s.string() + ".srt", srt);
       }, "z srt"},
      {"plain sidecar", [&](const fs::path& s) { spit(s.string() + ".lrc", "zwykły tekst"); }, "zwykły tekst"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stem = dir / ("s" + std::to_string(n++));
    auto p = track(stem.filename().string() + ".flac", "Artist", "Song", "");
    c.make(stem);
    auto doc = resolve_now(p);
    ASSERT_TRUE(doc);
    if (c.want.empty()) {
      // No album is set, so once the sidecars yield nothing the lookup ends here instead of asking
      // the service.
      EXPECT_EQ(doc->status, "missing-tags");
    } else {
      EXPECT_EQ(doc->source, "file");
      ASSERT_FALSE(doc->lines.empty());
      EXPECT_EQ(doc->lines[0].text, c.want);
    }
  }
}

TEST_F(Lookup, SyncedTextBeatsPlainWhereverItComesFrom) {
  // Embedded synced beats a synced sidecar.
  auto a = track("a.flac", "Artist", "Song", "Album", "[00:01.00]z tagów");
  spit(dir / "a.lrc", "[00:01.00]z pliku");
  auto doc = resolve_now(a);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->source, "embedded");
  EXPECT_TRUE(doc->synced);
  // A synced sidecar beats embedded plain text, without asking LRCLIB.
  auto b = track("b.flac", "Artist", "Song", "Album", "zwykły z tagów");
  spit(dir / "b.lrc", "[00:01.00]z pliku");
  doc = resolve_now(b);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->source, "file");
  EXPECT_EQ(doc->lines[0], (Line{1.0, "z pliku"}));
  // Neither lookup reached the server, so nothing is cached yet for these tags, which the third
  // track shares.
  EXPECT_TRUE(server.requests().empty());
  // Plain embedded text and complete tags: LRCLIB's synced text replaces it.
  server.script({{"Song", reply({{"instrumental", false}, {"syncedLyrics", "[00:02.00]z sieci"}})}});
  auto c = track("c.flac", "Artist", "Song", "Album", "zwykły z tagów");
  doc = resolve_now(c);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->source, "lrclib");
  EXPECT_EQ(doc->lines[0], (Line{2.0, "z sieci"}));
}

TEST(Origin, OnlyHttpsOrLoopbackHttp) {
  const std::pair<const char*, bool> cases[] = {
      {"https://lrclib.net", true},       {"https://127.0.0.1:8443", true}, {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},   {"http://localhost:8080", false}, {"http://127.0.0.1", false},
      {"http://127.0.0.1:0", false},      {"http://127.0.0.1:99999", false}, {"http://127.0.0.10:80", false},
      {"http://127.0.0.1:80@evil", false}, {"ftp://x", false},              {"https://", false},
      {"https://a/b", false},             {"", false},
  };
  for (auto [origin, want] : cases) EXPECT_EQ(accepted_origin(origin), want) << origin;
  EXPECT_EQ(user_agent("https://s", "e@s"), "Quelp/0.9.0 (https://s; e@s)");
}

TEST(Command, EmptyQueueAndYoutubeEntry) {
  auto& t = quelp::testing::test_app("lyrics");
  static bool managed = false;
  // The flag keeps the state from being registered twice in one process. The comma puts both
  // actions under the if.
  if (!managed) t.app->manage(std::make_shared<Lyrics>()), managed = true;
  auto& queue = t.app->state<quelp::playlist::Playlist>();
  queue.restore({}, std::nullopt);
  auto r = quelp::testing::call(t, "lyrics_current");
  ASSERT_TRUE(r.known && r.value);
  // An empty queue is a normal answer with its own status, not an error.
  EXPECT_EQ(*r.value, to_json(Document::empty("empty", "", "", "")));

  quelp::playlist::Entry yt{"https://www.youtube.com/watch?v=abc", "Wideo", 10, quelp::playlist::Source::Youtube};
  queue.restore({yt}, 0);
  r = quelp::testing::call(t, "lyrics_current");
  ASSERT_TRUE(r.value);
  // For a YouTube entry the title comes from the queue and the artist stays empty.
  EXPECT_EQ(*r.value, to_json(Document::empty("youtube", yt.path, "", "Wideo")));

  // A local file without tags goes through the lookup on the blocking pool.
  auto dir = fs::path(QUELP_BINARY_DIR) / "test-files" / "lyrics" / "command";
  fs::create_directories(dir);
  // Only the sidecar is written: x.flac itself doesn't exist, so the lyrics must be found from the
  // track's path alone, without readable tags.
  spit(dir / "x.lrc", "[00:01.00]linia");
  quelp::playlist::Entry local{(dir / "x.flac").string(), "x", 5, quelp::playlist::Source::Local};
  queue.restore({local}, 0);
  r = quelp::testing::call(t, "lyrics_current");
  ASSERT_TRUE(r.value) << r.value.error();
  EXPECT_EQ((*r.value)["source"], "file");
  EXPECT_EQ((*r.value)["lines"][0]["at"], 1.0);
}

}  // namespace
