// Unpacking packages into a staging folder: entry count, names, links, modes and
// the size budget, on real archives.
#include <sys/stat.h>

#include "plugin_fixtures.hpp"
#include "plugins/plugins.hpp"

namespace fs = std::filesystem;
using namespace quelp;
using namespace quelp::testing;

namespace {

// Each test gets its own temp folder. The parent of `staging` is created but `staging` itself is
// not, so a test can tell from its existence whether unpack wrote anything.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("unpack");
    staging = dir / "plugins" / ".new-x-00000001";
    fs::create_directories(dir / "plugins");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Everything below `dir`, staging excluded.
  std::vector<std::string> outside() {
    // An entry "../evil" that got through would land in plugins/evil and be listed here. The
    // plugins folder itself is dropped because SetUp makes it.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      auto rel = fs::relative(e.path(), dir).string();
      if (!rel.starts_with("plugins/.new-x-00000001") && rel != "plugins") out.push_back(rel);
    }
    return out;
  }
  fs::path dir, staging;
};

TEST_F(Unpack, FilesFoldersAndModes) {
  // The dot steps in the third name stay inside the package and resolve to share/b.txt, so they
  // are accepted. The modes ask for rwx for everybody on bin/run and set-uid on plugin.json.
  auto bytes = make_zip({{"bin/", ""},
                         {"bin/run", "#!/bin/sh\necho hi\n", 0100777},
                         {"share/./a/../b.txt", "b"},
                         {"plugin.json", "{}", 0104755}});
  ASSERT_TRUE(plugins::unpack(bytes, staging));
  EXPECT_EQ(read_text(staging / "bin/run"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(read_text(staging / "share/b.txt"), "b");
  for (auto f : {"bin/run", "plugin.json"}) {
    struct stat st{};
    ASSERT_EQ(::stat((staging / f).c_str(), &st), 0);
    // Stored modes are never applied: no execute, set-uid or other bits from the archive.
    EXPECT_EQ(st.st_mode & 07111, 0u) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_TRUE(outside().empty());
}

TEST_F(Unpack, EntryCount) {
  std::vector<ZipEntry> entries;
  // f0 to f63 are 64 entries, the largest accepted count here; f64 below is the 65th.
  for (int i = 0; i < 64; ++i) entries.push_back({"f" + std::to_string(i), "x"});
  ASSERT_TRUE(plugins::unpack(make_zip(entries), staging));
  EXPECT_TRUE(fs::exists(staging / "f63"));
  // Without this the leftovers of the accepted package would make the last check fail.
  fs::remove_all(staging);
  entries.push_back({"f64", "x"});
  EXPECT_EQ(plugins::unpack(make_zip(entries), staging).error(), "paczka dodatku ma za dużo plików");
  EXPECT_FALSE(fs::exists(staging));  // refused before anything was written
}

TEST_F(Unpack, Refusals) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {{{"ok.txt", "1"}, {"../evil", "x"}}, "paczka dodatku zawiera niebezpieczną ścieżkę"},
      {{{"/etc/x", "x"}}, "paczka dodatku zawiera niebezpieczną ścieżkę"},
      {{{"a/../../evil", "x"}}, "paczka dodatku zawiera niebezpieczną ścieżkę"},
      {{{"a/..", "x"}}, "paczka dodatku zawiera niebezpieczną ścieżkę"},
      {{{"ok.txt", "1"}, {"link", "/etc/passwd", 0120777}}, "paczka dodatku zawiera dowiązanie"},
  };
  // In two rows a good file comes before the bad entry, so a bad entry is refused wherever it
  // stands. "a/.." is refused although it stays inside: it names the staging folder itself, not a
  // file.
  for (auto& c : cases) {
    auto r = plugins::unpack(make_zip(c.entries), staging);
    ASSERT_FALSE(r) << c.entries.back().name;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(outside().empty()) << c.entries.back().name;
    EXPECT_FALSE(fs::exists(staging / "link"));
    // A refused package may leave a partial folder, so each row starts from none.
    fs::remove_all(staging);
  }
  // The bytes start with a ZIP local header signature, but no archive structure follows.
  auto r = plugins::unpack("PK\x03\x04 not really a zip", staging);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("uszkodzona paczka dodatku: ")) << r.error();
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Unpack, DamagedEntry) {
  auto bytes = make_zip({{"data.bin", std::string(100000, 'q')}});
  // Flip a byte inside the compressed data, after the local header, name and extra field.
  auto u16 = [&](std::size_t at) { return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8; };
  // 30 is the fixed part of a ZIP local header; the name and extra field lengths are little-endian
  // at 26 and 28. With the 8-byte name and no extra field, data starts at 38 and byte 48 is
  // flipped.
  std::size_t data = 30 + u16(26) + u16(28);
  bytes[data + 10] ^= 0x55;
  auto r = plugins::unpack(bytes, staging);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("nie mogę rozpakować dodatku: ")) << r.error();
}

TEST_F(Unpack, SizeBudget) {
  // 160 MiB. Both packages split it over two entries, each within the limit alone, so only a
  // running total can tell them apart: limit - 1 + 1 fits, limit - 1 + 2 is one byte over.
  const std::size_t limit = 167772160;
  auto exact = make_zip({{"zeros", std::string(limit - 1, '\0')}, {"one", std::string(1, '\0')}});
  ASSERT_TRUE(plugins::unpack(exact, staging));
  EXPECT_EQ(fs::file_size(staging / "zeros") + fs::file_size(staging / "one"), limit);
  fs::remove_all(staging);
  auto over = make_zip({{"zeros", std::string(limit - 1, '\0')}, {"two", std::string(2, '\0')}});
  EXPECT_EQ(plugins::unpack(over, staging).error(), "dodatek po rozpakowaniu jest za duży");
}

}  // namespace
