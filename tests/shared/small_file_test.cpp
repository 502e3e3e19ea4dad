// The bounded small-file reader every module reads its own and the user's small
// files with: what it refuses, and that nothing under the name can hold it up.
#include <gtest/gtest.h>

#include "quelp_shared/small_file.hpp"
#include "support/nodes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

namespace fs = std::filesystem;
using namespace quelp_shared;
using Kind = FileError::Kind;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/quelp-small-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(SmallFile, RefusesWhatIsNoSmallRegularFileAtOnce) {
  TempDir t;
  const fs::path p = t.path / "f";
  // One row per kind of node. A row without a refusal needs just a non-empty result, so its
  // message is not compared. With follow_links false the link itself is refused, with the text of
  // ELOOP.
  struct Case {
    const char* name;
    std::function<void()> make;
    SmallFileWhere where;
    std::optional<Kind> refused;  // nothing: read whole
    std::string message;
  } cases[] = {
      {"exactly the limit", [&] { write(p, std::string(100, 'a')); }, {}, std::nullopt, ""},
      {"one byte past it", [&] { write(p, std::string(101, 'a')); }, {}, Kind::TooLarge, "plik jest większy niż 100 B"},
      {"missing", [] {}, {}, Kind::Missing, "No such file or directory"},
      {"a folder", [&] { fs::create_directory(p); }, {}, Kind::Folder, "Is a directory"},
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, Kind::NotRegular,
       "to nie jest zwykły plik"},
      {"a socket, which no open takes", [&] { ASSERT_TRUE(quelp::testing::make_node(quelp::testing::Node::Socket, p)); },
       {}, Kind::NotRegular, "to nie jest zwykły plik"},
      {"a link, followed", [&] { write(t.path / "to", "abc"), fs::create_symlink(t.path / "to", p); }, {},
       std::nullopt, ""},
      {"a link, not followed", [&] { write(t.path / "to", "abc"), fs::create_symlink(t.path / "to", p); },
       {.follow_links = false}, Kind::System, "Too many levels of symbolic links"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p);
    // Removing a link leaves its target, so the target of an earlier row goes separately.
    fs::remove(t.path / "to");
    c.make();
    // The read gets a thread of its own, so an open that blocks on the FIFO shows as a timeout
    // here.
    auto reading = std::async(std::launch::async, [&] { return read_small_file_or_error(p, 100, c.where); });
    const bool answered = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A future from std::async waits in its destructor: with the reader still blocked, the failing
    // ASSERT below could not leave the test.
    if (!answered) {
      // Lets a reader stuck on the FIFO go, so the test ends.
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    ASSERT_TRUE(answered);
    auto got = reading.get();
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_FALSE(got->empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.refused);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(SmallFile, ReadsRelativeToAFolderGiven) {
  TempDir t;
  write(t.path / "cover.jpg", "jpeg");
  int dir = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The bare name is looked up in the folder behind the descriptor, not in the working directory.
  auto got = read_small_file_or_error("cover.jpg", 1 << 20, {.dir = dir});
  ::close(dir);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "jpeg");
  // 12u << 20 is 12 × 1,048,576 bytes and 64u << 10 is 64 × 1,024, so both come out as whole
  // units.
  EXPECT_EQ(shown_size(12u << 20), "12 MiB");
  EXPECT_EQ(shown_size(64u << 10), "64 KiB");
}

}  // namespace
