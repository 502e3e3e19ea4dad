// state.json: the text form, the reader's fallbacks and the atomic writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "support/nodes.hpp"
#include "support/app_fixture.hpp"
#include "state/apply.hpp"
#include "state/budget.hpp"
#include "state/persisted.hpp"
#include "state/save.hpp"
#include "state/text_writer.hpp"

using namespace quelp;
using namespace quelp::state;
using quelp::testing::make_temp_dir;
using quelp::testing::read_text;
using quelp::testing::write_text;
namespace fs = std::filesystem;

namespace {

fs::path golden(const char* name) { return fs::path(QUELP_SOURCE_DIR) / "tests/state/golden" / name; }

struct Dir {
  fs::path path = make_temp_dir("state");
  ~Dir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

}  // namespace

// The first run on a new machine: no file, the defaults restored, then the exit
// save gathers everything from the running program.
TEST(StateFile, TheFirstSaveAfterAStartWithoutAFileWritesEveryDefault) {
  auto& t = quelp::testing::test_app();
  quelp::testing::settle_saves();
  quelp::testing::reset_settings(t.app->state<Settings>());
  std::error_code ec;
  fs::remove_all(t.app->dirs().config, ec);
  EXIT_STATE_SAVED = false;
  restore_at_startup(*t.app);
  exit_save(*t.app);
  EXPECT_EQ(read_text(quelp::testing::state_file(*t.app)), read_text(golden("first_save.json")));
  EXIT_STATE_SAVED = false;
}

TEST(StateFile, AFileWithEveryKeyRoundTripsByteForByte) {
  const auto text = read_text(golden("every_key.json"));
  auto p = from_text(text);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(to_text(*p), text);
  // A few values as the program sees them.
  EXPECT_EQ(p->volume, 0.7f);
  EXPECT_EQ(p->entries[1].source, playlist::Source::Youtube);
  EXPECT_EQ(p->current, 1u);
  EXPECT_EQ(p->library[0].children[0].children[0].name, "Głęboka");
  EXPECT_EQ(p->active, 3u);
  EXPECT_EQ(p->main, (MainLayout{-10, 20}));
  EXPECT_EQ(p->shelf, (LibraryLayout{440, 0, 300, 495, false}));
  EXPECT_EQ(p->eq_bands[0], 0.9181369f);
  EXPECT_EQ(p->skin, "user:neon");
  EXPECT_EQ(*from_text(to_text(*p)), *p);
}

TEST(StateFile, AbsentKeysTakeTheirMissingValues) {
  auto p = from_text("{}");
  ASSERT_TRUE(p.has_value());
  Persisted want;
  want.eq_bands.clear();  // absent key: empty, not ten zeros
  EXPECT_EQ(*p, want);
  EXPECT_EQ(Persisted{}.eq_bands, std::vector<float>(10, 0.0f));
}

TEST(StateFile, ValuesOutOfRangeButOfTheRightTypeAreReadUnchanged) {
  auto p = from_text(R"({"visual":7,"falloff":9,"grip":90,"volume":3.5,"lang":"de","screen":"no such kind","kind":33,
                        "unknown":{"deep":[1,2,{"x":1}]},"current":99})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->visual, 7);
  EXPECT_EQ(p->falloff, 9);
  EXPECT_EQ(p->grip, 90);
  EXPECT_EQ(p->volume, 3.5f);
  EXPECT_EQ(p->lang, "de");
  EXPECT_EQ(p->kind, 33);
  EXPECT_EQ(p->current, 99u);
  // Unknown keys disappear at the next write; `kind` is never written.
  auto text = to_text(*p);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("\"kind\""), std::string::npos);
}

TEST(StateFile, FloatsAreWrittenInTheirShortestForm) {
  Persisted p;
  p.volume = 0.7f;
  p.balance = 0.9181369f;
  p.eq_preamp = -12.0f;
  p.entries.push_back({"/a", "A", 187.30000000000001, playlist::Source::Local});
  auto text = to_text(p);
  EXPECT_NE(text.find("\"volume\": 0.7,"), std::string::npos);
  EXPECT_NE(text.find("\"balance\": 0.9181369,"), std::string::npos);
  EXPECT_NE(text.find("\"eq_preamp\": -12.0,"), std::string::npos);
  EXPECT_NE(text.find("\"duration\": 187.3,"), std::string::npos);
}

TEST(StateFile, NonFiniteNumbersNeverMakeTheFileUnreadable) {
  Persisted p;
  p.volume = std::numeric_limits<float>::quiet_NaN();
  p.eq_bands[3] = std::numeric_limits<float>::infinity();
  p.entries.push_back({"/a", "A", std::numeric_limits<double>::infinity(), playlist::Source::Local});
  auto back = from_text(to_text(p));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->volume, 1.0f);
  EXPECT_EQ(back->eq_bands[3], 0.0f);
  EXPECT_EQ(back->entries[0].duration, 0.0);
}

TEST(StateFile, BrokenFilesAreSetAsideAndDefaultsUsed) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "to nie jest JSON"},
      {"trailing garbage", "{} x"},
      {"two values", "{} {}"},
      {"an array", "[1, 2, 3]"},
      {"a number", "5"},
      {"binary, not UTF-8", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00\x01", 12)},
      {"invalid UTF-8 inside a string", "{\"lang\": \"p\xc3\x28\"}"},
      {"duplicate key", R"({"volume": 1.0, "volume": 0.5})"},
      {"duplicate key deep inside",
       R"({"library": [{"id": 1, "name": "a", "entries": [{"path": "/a", "path": "/b", "title": "t", "duration": 1}]}]})"},
      {"duplicate unknown key", R"({"extra": 1, "extra": 2})"},
      {"entry with an unknown source",
       R"({"entries": [{"path": "/a", "title": "A", "duration": 1, "source": "spotify"}]})"},
      {"wrong type deep inside",
       R"({"library": [{"id": 1, "name": "a", "children": [{"id": 2, "name": "b", "entries": [["/a", "A", "long"]]}]}]})"},
      {"null volume", R"({"volume": null})"},
      {"text in eq_bands", R"({"eq_bands": [0.0, "loud"]})"},
      {"grip of 300", R"({"grip": 300})"},
      {"negative active", R"({"active": -1})"},
      {"dx beyond 32 bits", R"({"about": {"dx": 2147483648, "dy": 0}})"},
      {"layout without visible", R"({"playlist": {"dx": 0, "dy": 0, "width": 10, "height": 10}})"},
      {"node without a name", R"({"library": [{"id": 1}]})"},
      {"volume beyond f32", R"({"volume": 1e300})"},
      {"nested too deep", "{\"x\": " + deep + "}"},
  };
  Dir dir;
  const auto path = dir.path / "state.json";
  const auto broken = dir.path / "state.json.broken";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    EXPECT_EQ(load_file(path), Persisted{});
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(fs::exists(broken));
    EXPECT_EQ(read_text(broken), c.text);  // the user's bytes are kept as they were
    fs::remove(broken);
  }
}

// Every broken file is kept: a later one never takes the place of an earlier one.
TEST(StateFile, ASetAsideNeverReplacesAnEarlierOne) {
  Dir dir;
  const auto path = dir.path / "state.json";
  const std::string texts[] = {"pierwszy zepsuty", "{\"volume\": null}", "{\"grip\": 300}"};
  for (const auto& text : texts) {
    write_text(path, text);
    EXPECT_EQ(load_file(path), Persisted{});
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(read_text(dir.path / "state.json.broken"), texts[0]);
  EXPECT_EQ(read_text(dir.path / "state.json.broken.2"), texts[1]);
  EXPECT_EQ(read_text(dir.path / "state.json.broken.3"), texts[2]);
}

// A new set-aside takes the number after the highest there, and of the
// set-asides the ten newest by that number stay, whatever their times; other
// names beside them, and folders set aside, are never touched.
TEST(StateFile, SetAsidesAreNumberedOnAndTheTenNewestStay) {
  struct Case {
    const char* name;
    std::vector<int> earlier;      // numbers of earlier set-asides (1 is ".broken")
    std::vector<int> folders;      // of those, the ones that are folders
    int fresh;                     // the number the new one takes
    std::vector<int> remain;       // the numbers there afterwards, the new one included
  } cases[] = {
      {"none yet", {}, {}, 1, {1}},
      {"three", {1, 2, 3}, {}, 4, {1, 2, 3, 4}},
      {"gaps: after the highest", {1, 5, 7}, {}, 8, {1, 5, 7, 8}},
      {"nine: the tenth fits", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"ten: the oldest goes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 11, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a hundred, as earlier versions left them", {}, {}, 101, {92, 93, 94, 95, 96, 97, 98, 99, 100, 101}},
      {"a folder among them stays and is not counted", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {3}, 12,
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"far past ten", {250, 4000}, {}, 4001, {250, 4000, 4001}},
  };
  cases[5].earlier.clear();
  for (int n = 1; n <= 100; ++n) cases[5].earlier.push_back(n);
  auto name_of = [](int n) { return n == 1 ? std::string("state.json.broken") : "state.json.broken." + std::to_string(n); };
  // Names that are no set-aside of state.json.
  const char* others[] = {"state.json.broken.007", "state.json.broken.x", "state.json.broken.", "state.json.bak",
                          "state.json.brokenx", "youtube.json.broken", "other.json.broken.3"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    for (int n : c.earlier) {
      auto p = dir.path / name_of(n);
      if (std::find(c.folders.begin(), c.folders.end(), n) != c.folders.end())
        write_text(p / "inside", "folder " + std::to_string(n));
      else
        write_text(p, "earlier " + std::to_string(n));
      // The oldest numbers look newest by their times: the numbers decide.
      struct timespec times[2] = {{2'000'000'000 - n, 0}, {2'000'000'000 - n, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    for (const char* o : others) write_text(dir.path / o, o);
    const auto path = dir.path / "state.json";
    write_text(path, "zepsuty");
    EXPECT_EQ(load_file(path), Persisted{});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_text(dir.path / name_of(c.fresh)), "zepsuty");
    std::vector<int> remain;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const auto f = e.path().filename().string();
      for (int n = 1; n <= 5000; ++n)
        if (f == name_of(n)) remain.push_back(n);
    }
    std::sort(remain.begin(), remain.end());
    EXPECT_EQ(remain, c.remain);
    for (int n : remain) {
      if (n != c.fresh && std::find(c.folders.begin(), c.folders.end(), n) == c.folders.end()) {
        EXPECT_EQ(read_text(dir.path / name_of(n)), "earlier " + std::to_string(n));
      }
    }
    for (int n : c.folders) EXPECT_EQ(read_text(dir.path / name_of(n) / "inside"), "folder " + std::to_string(n));
    for (const char* o : others) EXPECT_EQ(read_text(dir.path / o), o);
  }
}

TEST(StateFile, AMissingFileOrAFifoGivesDefaultsAndStaysWhereItIs) {
  Dir dir;
  const auto path = dir.path / "state.json";
  EXPECT_EQ(load_file(path), Persisted{});
  EXPECT_FALSE(fs::exists(path));
  // A FIFO must not stall the reader, and no save replaces it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_file(path), Persisted{});
  EXPECT_FALSE(fs::exists(dir.path / "state.json.broken"));
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST(StateFile, AFileLargerThanTheLimitIsSetAsideUnread) {
  Dir dir;
  const auto path = dir.path / "state.json";
  // Valid all the way: an object, then white space past the limit.
  std::string text = "{\"lang\": \"en\"}";
  text.resize(kStateFileLimit + 1, ' ');
  write_text(path, text);
  text = {};
  EXPECT_EQ(load_file(path), Persisted{});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(dir.path / "state.json.broken"), kStateFileLimit + 1);
}

TEST(StateFile, AHugeUnknownValueIsSkippedWithoutKeepingIt) {
  Dir dir;
  const auto path = dir.path / "state.json";
  std::string text = "{\"lang\": \"en\", \"padding\": [";
  const std::size_t items = 4'000'000;  // about 20 MB of JSON
  text.reserve(items * 5 + 64);
  for (std::size_t i = 0; i < items; ++i) text += "1234,";
  text += "0]}";
  write_text(path, text);
  auto p = load_file(path);
  EXPECT_EQ(p.lang, "en");
}

TEST(AtomicWrite, ReplacesTheTargetAndSetsOwnerOnlyBits) {
  Dir dir;
  const auto path = dir.path / "youtube.json";
  write_text(path, "old");
  write_text(dir.path / "youtube.json.tmp", "stale leftover that is longer");
  ::chmod((dir.path / "youtube.json.tmp").c_str(), 0644);
  ASSERT_TRUE(write_atomically(path, "new", true).has_value());
  EXPECT_EQ(read_text(path), "new");
  EXPECT_FALSE(fs::exists(dir.path / "youtube.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, AFailingTemporaryFileLeavesTheOldFileIntact) {
  Dir dir;
  const auto path = dir.path / "state.json";
  write_text(path, "{\"lang\": \"en\"}");
  // The temporary path is a folder with something in it, which is never removed.
  write_text(dir.path / "state.json.tmp" / "inside", "x");
  auto r = write_atomically(path, "{}", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_text(path), "{\"lang\": \"en\"}");
  EXPECT_EQ(read_text(dir.path / "state.json.tmp" / "inside"), "x");
  fs::remove_all(dir.path / "state.json.tmp");
  // The rename fails (a folder took the name while the file was written): the
  // .tmp stays for the next call, the target is unchanged.
  const auto target = dir.path / "target";
  auto r2 = write_atomically_by(
      target,
      [&](const PieceWriter& put) {
        fs::create_directories(target / "inside");
        return put("{}");
      },
      false);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(read_text(dir.path / "target.tmp"), "{}");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// The writer replaces only what the reader reads: a regular file, or a name that
// holds nothing yet, at the path or at the end of its links. A device, a FIFO, a
// socket or a folder there stays as it was, nothing is created beside it, and
// the call answers the reader's text.
TEST(AtomicWrite, OnlyARegularFileOrNothingIsReplacedAtTheEndOfTheLinks) {
  using quelp::testing::Node;
  for (bool linked : {false, true}) {
    for (auto n : {Node::Fifo, Node::Device, Node::Socket, Node::Folder, Node::FullFolder}) {
      SCOPED_TRACE(std::string(quelp::testing::node_name(n)) + (linked ? ", through a link" : ""));
      Dir dir;
      const auto node = dir.path / "node";
      ASSERT_TRUE(quelp::testing::make_node(n, node));
      const auto path = linked ? dir.path / "state.json" : node;
      if (linked) fs::create_symlink(node, path);
      const auto before = quelp::testing::node_id(node);
      for (bool owner_only : {false, true}) {
        auto r = write_atomically(path, "{}", owner_only);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), quelp::testing::reader_text(n));
      }
      EXPECT_EQ(quelp::testing::node_id(node), before);
      if (linked) {
        EXPECT_EQ(fs::read_symlink(path), node);
      }
      for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
  // The neighbours are written: a file, nothing yet, a link to either.
  struct Case {
    const char* name;
    bool old_file;
    bool linked;
  } cases[] = {
      {"a file", true, false}, {"nothing yet", false, false},
      {"a link to a file", true, true}, {"a link to nothing yet", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const auto file = dir.path / "target.json";
    if (c.old_file) write_text(file, "old");
    const auto path = c.linked ? dir.path / "state.json" : file;
    if (c.linked) fs::create_symlink(file, path);
    ASSERT_TRUE(write_atomically(path, "new", false).has_value());
    EXPECT_EQ(read_text(file), "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(fs::is_symlink(path), c.linked);
  }
}

// A write changes a file's contents only: the file it replaces, through a link
// or not, keeps its mode, and an owner-only file stays owner-only whatever the
// old one allowed. A new file takes the usual bits.
TEST(AtomicWrite, TheReplacedFileKeepsItsMode) {
  const mode_t umask_now = ::umask(022);
  struct Case {
    const char* name;
    std::optional<mode_t> old;  // none: no file yet
    bool owner_only;
    mode_t expected;
  } cases[] = {
      {"0600", 0600, false, 0600},           {"0640", 0640, false, 0640},
      {"0604", 0604, false, 0604},           {"read-only 0444", 0444, false, 0444},
      {"0666 past the umask", 0666, false, 0666}, {"no file yet", std::nullopt, false, 0644},
      {"owner only over 0644", 0644, true, 0600}, {"owner only over 0400", 0400, true, 0600},
      {"owner only, no file yet", std::nullopt, true, 0600},
  };
  for (bool linked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", through a link" : ""));
      Dir dir;
      const auto file = dir.path / "dotfiles" / "quelp.json";
      fs::create_directories(file.parent_path());
      if (c.old) {
        write_text(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), *c.old), 0);
      }
      const auto path = linked ? dir.path / "state.json" : file;
      if (linked) fs::create_symlink(file, path);
      ASSERT_TRUE(write_atomically(path, "new", c.owner_only).has_value());
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.expected);
      EXPECT_EQ(read_text(file), "new");
    }
  }
  ::umask(umask_now);
}

// A state file kept elsewhere behind a link (a settings folder in a dotfiles
// repository) stays a link; the file it names takes the new contents, through
// a temporary beside it.
TEST(AtomicWrite, ALinkStaysALinkAndTheFileItNamesIsReplaced) {
  struct Case {
    const char* name;
    fs::path link_to;   // as stored in the link, relative to the config folder
    fs::path written;   // the file that must take the contents, relative to the root
    const char* chain;  // a second link on the way, relative to the root, or null
  } cases[] = {
      {"absolute", "", "dotfiles/quelp.json", nullptr},
      {"relative", "../dotfiles/quelp.json", "dotfiles/quelp.json", nullptr},
      {"a link to a link", "", "dotfiles/real.json", "dotfiles/quelp.json"},
      {"a link to a file not there yet", "", "dotfiles/new.json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    fs::create_directories(dir.path / "config");
    fs::create_directories(dir.path / "dotfiles");
    const auto link = dir.path / "config" / "state.json";
    const auto target = dir.path / c.written;
    if (std::string_view(c.name) != "a link to a file not there yet") write_text(target, "old");
    fs::path first = c.chain ? dir.path / c.chain : target;
    if (c.chain) fs::create_symlink(target, first);
    fs::create_symlink(c.link_to.empty() ? first : c.link_to, link);
    const auto stored = fs::read_symlink(link);

    ASSERT_TRUE(write_atomically(link, "new", false).has_value());
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), stored);
    if (c.chain) {
      EXPECT_TRUE(fs::is_symlink(first));
    }
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(link), "new");
    for (const auto& folder : {dir.path / "config", dir.path / "dotfiles"})
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  // Links in a loop name no file: the call fails and both stay as they were.
  Dir dir;
  const auto a = dir.path / "a.json", b = dir.path / "b.json";
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  EXPECT_FALSE(write_atomically(a, "new", false).has_value());
  EXPECT_EQ(fs::read_symlink(a), b);
  EXPECT_EQ(fs::read_symlink(b), a);
}

TEST(StateFile, TextsAreEscapedAndInvalidUtf8IsReplaced) {
  Persisted p;
  p.entries.push_back({std::string("/a\"b\\c\n\t\x01/ż") + "\xff" + "x", "ok", 1.0, playlist::Source::Local});
  auto text = to_text(p);
  const std::string written = std::string("\"/a\\\"b\\\\c\\n\\t\\u0001/ż") + "\xEF\xBF\xBD" + "x\"";
  EXPECT_NE(text.find(written), std::string::npos) << text;
  auto back = from_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->entries[0].path, std::string("/a\"b\\c\n\t\x01/ż") + "\xEF\xBF\xBD" + "x");
}

TEST(StateFile, NumbersUseOneStableFormat) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.0, "0.0"},           {-0.0, "-0.0"},      {1.0, "1.0"},       {0.5, "0.5"},
               {100000.0, "100000.0"}, {1e14, "100000000000000.0"}, {1e15, "1e+15"},
               {1e20, "1e+20"},        {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"}, {-187.3, "-187.3"},
               {1234567890123456.0, "1.234567890123456e+15"}};
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
  EXPECT_EQ(float_text(0.7f), "0.7");
  EXPECT_EQ(float_text(0.9181369f), "0.9181369");
  EXPECT_EQ(float_text(16000.0f), "16000.0");
}

TEST(StateFile, TheReaderSaysWhereTheFileIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"library": [{"id": 1, "name": "a", "children": [{"id": 2, "name": "b", "entries": [["/a", "A", "x"]]}]}]})",
       "invalid type: string \"x\", expected f64 at `library[0].children[0].entries[0][2]`"},
      {R"({"entries": [{"path": "/a", "title": "A", "duration": 1}, {"title": "B", "duration": 2}]})",
       "missing field `path` at `entries[1]`"},
      {R"({"shelf": {"dx": 0, "dy": 0, "width": -5, "height": 1, "visible": true}})",
       "invalid value: integer `-5`, expected u32 at `shelf.width`"},
      {R"({"main": {"x": 1}})", "missing field `y` at `main`"},
      {R"({"eq_qualities": [1.0, null]})", "invalid type: null, expected f32 at `eq_qualities[1]`"},
      {R"({"a": {"b": 1, "b": 2}})", "duplicate key `b`"},
      {R"({"library": [{"id": 1, "name": "a", "children": [{"id": 2, "name": "b"}, {"id": 3}]}]})",
       "missing field `name` at `library[0].children[1]`"},
      {R"({"library": [{"id": 1, "name": "a", "children": [], "entries": 5}]})",
       "invalid type: integer `5`, expected a sequence at `library[0].entries`"},
      {R"({"library": [{"id": 1, "name": "a"}, 7]})", "invalid type: integer `7`, expected struct Node at `library[1]`"},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// What the size bound counts for an entry and a list is what the writer writes:
// each entry at each place it can stand, with every kind of text it escapes.
TEST(StateFile, TheBoundCountsEachEntryAsTheWriterWritesIt) {
  using playlist::Entry;
  using playlist::Source;
  const Entry entries[] = {
      {"/muzyka/a.flac", "A", 180.25, Source::Local},
      {"/m/\"cudzysłów\"\\ukośnik.mp3", "tab\there\nline\x01\x1f", 0.0, Source::Local},
      {std::string("/m/\xff\xfe zły\xc3.ogg"), "\xed\xa0\x80 surogat", std::nan(""), Source::Local},
      {"https://www.youtube.com/watch?v=abcdefghijk", "Żółć 日本 🎵", 1e300, Source::Youtube},
      {"", "", -0.0, Source::Local},
  };
  const Entry first{"/pierwszy.wav", "Pierwszy", 1.0, Source::Local};
  // Where the entry stands: the queue, or a list at level 1 to 3 (the last in its chain).
  auto record = [&](std::size_t level, const std::vector<Entry>& list) {
    Persisted p;
    if (level == 0) {
      p.entries = list;
      return p;
    }
    library::Node leaf{level, "Lista", list, {}};
    for (std::size_t l = level - 1; l >= 1; --l) leaf = library::Node{l, "Wyżej", {}, {std::move(leaf)}};
    p.library.push_back(std::move(leaf));
    return p;
  };
  for (std::size_t level = 0; level <= 3; ++level) {
    const std::size_t depth = level == 0 ? kQueueDepth : list_depth(level);
    for (const auto& e : entries) {
      SCOPED_TRACE(::testing::Message() << "level " << level << ", " << e.path);
      const auto one = to_text(record(level, {first}));
      const auto two = to_text(record(level, {first, e}));
      EXPECT_EQ(two.size() - one.size(), entry_bytes(e, depth));
      std::vector<Entry> many{first};
      many.insert(many.end(), std::begin(entries), std::end(entries));
      EXPECT_EQ(to_text(record(level, many)).size() - one.size(),
                entries_bytes(std::vector<Entry>(std::begin(entries), std::end(entries)), depth));
    }
    if (level == 0) continue;
    // A list without entries takes at most what the bound counts for it, and not much less.
    for (const std::string name : {"", "Lista", "\"Ż\"\n"}) {
      Persisted with = record(level, {});
      Persisted without = with;
      auto* level_nodes = &with.library;
      for (std::size_t l = 1; l < level; ++l) level_nodes = &(*level_nodes)[0].children;
      level_nodes->push_back(library::Node{99999999999999999ull, name, {}, {}});
      const auto more = to_text(with).size() - to_text(without).size();
      EXPECT_LE(more, list_bytes(name, level)) << name;
      EXPECT_GE(more + 48, list_bytes(name, level)) << name;
    }
  }
}
