/*
 * Checks the stem cache against real files in a temp folder: how a source file becomes a key, when
 * a stored entry may be loaded, and what sizing and clearing touch. An entry is a folder named by
 * its key, holding meta.json and raw stem files, which sit in a subfolder when the metadata names
 * a generation. The helpers below build such folders by hand, so loading is tested without the
 * code that writes entries.
 */
#include <gtest/gtest.h>

#include "quelp_shared/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>

namespace fs = std::filesystem;
using namespace quelp_shared;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp fills in the X characters in place, so this must be a writable array. The destructor
    // removes the folder even when an ASSERT leaves the test early.
    char tmpl[] = "/tmp/quelp-cache-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the caller goes on. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Hashes with the system tool, as a reference independent of the cache code. The first 24 of the
// 64 hex digits are kept, the length of a cache key.
std::string sha256sum(const std::string& text, const fs::path& dir) {
  write(dir / "keytext", text);
  std::string cmd = "sha256sum '" + (dir / "keytext").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::array<char, 128> buf{};
  std::string out;
  if (fgets(buf.data(), buf.size(), p.get())) out = buf.data();
  return out.substr(0, 24);
}

// `generation_member` is pasted in as it is and has to bring its own leading comma; empty leaves
// the member out.
std::string meta(std::uint64_t frames, std::string_view generation_member) {
  return R"({"engine":"e","path":"p","sample_rate":48000,"frames":)" + std::to_string(frames) +
         R"(,"stems":[{"id":"a","kind":"bass"}],"created":1,"bytes":1)" + std::string(generation_member) + "}";
}

}  // namespace

TEST(StemsCache, KeyIsTheHashOfItsText) {
  TempDir t;
  struct Case {
    std::string name;
  } cases[] = {{"a.wav"}, {"Zażółć.flac"}, {std::string("bad\xFFname.wav")}};
  for (auto& c : cases) {
    auto p = t.path / c.name;
    write(p, "12345");
    auto text = cache::key_text(p, "eng");
    ASSERT_TRUE(text);
    // 5 is the byte length of "12345". A name that is not UTF-8 enters the text with replacement
    // characters.
    EXPECT_TRUE(text->starts_with("v2|" + utf8_lossy(p.native()) + "|5|"));
    EXPECT_TRUE(text->ends_with("|eng"));
    auto k = cache::key(p, "eng");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 24u);
    EXPECT_EQ(*k, sha256sum(*text, t.path)) << *text;
    EXPECT_NE(*k, *cache::key(p, "other"));
  }
  EXPECT_FALSE(cache::key(t.path / "missing", "eng"));
}

TEST(StemsCache, TouchingAFileChangesItsKey) {
  TempDir t;
  auto p = t.path / "a.wav";
  write(p, "x");
  auto before = cache::key(p, "e");
  // Content and length stay the same, so only the modification time can change the key. Setting it
  // outright avoids relying on the clock's resolution.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_NE(before, cache::key(p, "e"));
}

TEST(StemsCache, LoadChecksEveryStemLength) {
  TempDir t;
  // 1000 frames at 4 bytes each make 4000, and one byte either way is refused. For "..", "." and
  // "a/b" the stem does lie where that path leads, so the refusal comes from the generation name
  // and not from a missing file.
  struct Case {
    std::size_t bytes;
    std::string generation_member;
    std::string dir;
    bool ok;
  } cases[] = {
      {3999, "", "", false},
      {4000, "", "", true},
      {4001, "", "", false},
      {4000, R"(,"generation":"")", "", true},
      {4000, R"(,"generation":"g1")", "g1", true},
      {4000, R"(,"generation":"g1")", "", false},  // the files are not where it says
      {4000, R"(,"generation":"..")", "..", false},
      {4000, R"(,"generation":".")", "", false},
      {4000, R"(,"generation":"a/b")", "a/b", false},
  };
  for (auto& c : cases) {
    // A stem left by an earlier row could otherwise satisfy a later one.
    fs::remove_all(t.path / "c");
    auto key_dir = t.path / "c" / "k";
    write(key_dir / "meta.json", meta(1000, c.generation_member));
    write(key_dir / c.dir / "stem-0.pcm", std::string(c.bytes, '\0'));
    EXPECT_EQ(cache::load(t.path / "c", "k").has_value(), c.ok) << c.bytes << c.generation_member;
  }
  write(t.path / "c" / "k" / "meta.json", "{not json");
  EXPECT_FALSE(cache::load(t.path / "c", "k"));
  EXPECT_FALSE(cache::load(t.path / "c", "nothing"));
}

TEST(StemsCache, StemPath) {
  EXPECT_EQ(cache::stem_path("/c", "k", "", 0), fs::path("/c/k/stem-0.pcm"));
  EXPECT_EQ(cache::stem_path("/c", "k", "g2", 12), fs::path("/c/k/g2/stem-12.pcm"));
}

TEST(StemsCache, SizeCountsALinkItselfAndClearRemoves) {
  TempDir t;
  write(t.path / "big", std::string(100000, 'x'));
  write(t.path / "c" / "k" / "stem-0.pcm", std::string(400, 'x'));
  write(t.path / "c" / "k2" / "g" / "stem-0.pcm", std::string(40, 'x'));
  fs::create_symlink(t.path / "big", t.path / "c" / "link");
  auto link_len = fs::read_symlink(t.path / "c" / "link").native().size();
  // 400 + 40 bytes of stems plus the length of the link's target path; the 100000 bytes behind the
  // link are not counted.
  EXPECT_EQ(cache::size(t.path / "c"), 440 + link_len);
  EXPECT_EQ(cache::size(t.path / "missing"), 0u);

  cache::clear(t.path / "c", "nope");
  cache::clear(t.path / "c", "..");  // never outside the cache
  EXPECT_TRUE(fs::exists(t.path / "big"));
  cache::clear(t.path / "c", "k");
  EXPECT_FALSE(fs::exists(t.path / "c" / "k"));
  EXPECT_TRUE(fs::exists(t.path / "c" / "k2"));
  // No key means the whole cache folder goes, the link with it but not its target.
  cache::clear(t.path / "c", std::nullopt);
  EXPECT_FALSE(fs::exists(t.path / "c"));
  EXPECT_TRUE(fs::exists(t.path / "big"));
}

// meta.json is read bounded: a FIFO in its place never holds up the caller, and a
// file past the cap is not read at all.
TEST(StemsCache, MetaIsReadBounded) {
  TempDir t;
  auto key_dir = t.path / "c" / "k";
  write(key_dir / "stem-0.pcm", std::string(4000, '\0'));
  // The cap itself is still allowed. Padding with spaces keeps the JSON valid, so size is the only
  // difference between the rows.
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{cache::kMaxMetaBytes, true}, {cache::kMaxMetaBytes + 1, false}};
  for (auto& c : cases) {
    auto text = meta(1000, "");
    text.resize(c.size, ' ');  // JSON allows trailing whitespace
    write(key_dir / "meta.json", text);
    EXPECT_EQ(cache::load(t.path / "c", "k").has_value(), c.ok) << c.size;
  }

  auto fifo = key_dir / "meta.json";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none. Loading on another
  // thread lets the test give up after 30 seconds.
  auto loading = std::async(std::launch::async, [&] { return cache::load(t.path / "c", "k"); });
  bool answered = loading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) {
    // Lets a reader stuck on the FIFO go, so the test ends.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The open fails when no reader is waiting. Closing the write end gives a stuck reader its end
    // of file.
    if (w >= 0) ::close(w);
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(loading.get());
}
