// Adding files and folders through the real dispatcher, with real files probed by
// the real decoder: the walk's order, depth, link and count rules, the batches and
// their broadcasts, the rejected counts, and bad input. Permission checks run as an
// unprivileged user when the tests run as root.
#include "playlist/import.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "library/library.hpp"
#include "state/budget.hpp"
#include "support/app_fixture.hpp"
#include "tags/fixtures.hpp"
#include "util/log.hpp"

using namespace quelp;
using namespace quelp::playlist;
using quelp::testing::call;
using quelp::testing::Recorder;
using quelp::testing::Reply;
using quelp::testing::test_app;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kEvents = {"playlist:changed", "playlist:rejected"};

std::vector<std::string> codec_of(const std::string& kind) {
  if (kind == "mp3") return {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0"};
  if (kind == "flac") return {"-c:a", "flac"};
  if (kind == "ogg") return {"-c:a", "libvorbis"};
  if (kind == "opus") return {"-c:a", "libopus"};
  if (kind == "m4a") return {"-c:a", "aac"};
  return {"-c:a", "pcm_s16le"};
}

// One second of untagged audio of `kind` under any name.
fs::path audio(const fs::path& file, const std::string& kind) {
  fs::create_directories(file.parent_path());
  auto made = fixtures::cached("." + kind, {fixtures::tone_command(codec_of(kind))});
  fs::copy_file(made, file, fs::copy_options::overwrite_existing);
  ::chmod(file.c_str(), 0644);
  return file;
}

fs::path text(const fs::path& file, const std::string& body = "to nie jest dźwięk\n") {
  fs::create_directories(file.parent_path());
  fixtures::put(file, body);
  ::chmod(file.c_str(), 0644);
  return file;
}

void wait_for_scans() {
  for (int i = 0; i < 3000 && scans_running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

std::size_t entries_in(const Json& view) { return view.at("entries").size(); }

// The module's log lines (their text alone) while it lives.
struct LogLines {
  std::shared_ptr<spdlog::logger> logger = log::target(kTarget);
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  LogLines() {
    lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    logger->sinks().push_back(lines);
  }
  ~LogLines() { logger->sinks().pop_back(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The "pomijam" lines, in order; none may say that a file was not found.
  std::vector<std::string> skipped() const {
    std::vector<std::string> out;
    for (auto& l : lines->last_formatted()) {
      EXPECT_EQ(l.find("No such file"), std::string::npos) << l;
      if (l.starts_with("pomijam ")) out.push_back(l);
    }
    return out;
  }
};

std::uint64_t rejected_in(Recorder& rec) {
  std::uint64_t rejected = 0;
  for (auto& [name, payload] : rec.take())
    if (name == "playlist:rejected") rejected += payload.get<std::uint64_t>();
  return rejected;
}

// Collects what differs so that a child process can report it on standard error.
struct Mismatches {
  std::string text;
  template <class A, class B>
  void equal(const A& got, const B& want, const std::string& what) {
    if (!(got == want))
      text += what + ": got " + ::testing::PrintToString(got) + ", want " + ::testing::PrintToString(want) + "\n";
  }
  [[noreturn]] void exit() {
    if (!text.empty()) {
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    std::_Exit(0);
  }
};

}  // namespace

TEST(AudioExtensions, TheTableAndTheExtensionRule) {
  auto& t = test_app();
  auto reply = call(t, "audio_extensions");
  ASSERT_TRUE(reply.value.has_value());
  EXPECT_EQ(json::dump(*reply.value),
            R"(["mp3","mp2","mp1","mpa","flac","wav","wave","aiff","aif","aifc","caf","alac","ogg","oga","opus",)"
            R"("m4a","m4b","m4r","mp4","aac","mka","webm","weba","mkv","mov","m4v"])");

  const std::pair<const char*, bool> cases[] = {
      {"/m/SONG.FLAC", true},
      {"/m/song.Flac~", false},
      {"song", false},
      {"/m/.mp3", false},
      {"/m/.hidden.mp3", true},
      {"/m/a.tar.mp3", true},
      {"/m/a.mp3.txt", false},
      {"/m/song.", false},
      {"/m/dir.mp3/", true},
      {"/m/x.M4V", true},
      {"/m/x.\xff"
       "mp3",
       false},
      {"/m/x.MP\xc3\xb3", false},
      {"", false},
      {"/m/x.wave", true},
      {"/m/x.mp4a", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_audio(path), want) << path;
}

TEST(AudioExtensions, DriveLettersAndArguments) {
  const std::pair<const char*, const char*> drives[] = {
      {"D:\\Muzyka\\a.flac", "/mnt/d/Muzyka/a.flac"},
      {"E:/Music/a.mp3", "/mnt/e/Music/a.mp3"},
      {"e:\\x/y\\z.ogg", "/mnt/e/x/y/z.ogg"},
      {"E:", "E:"},
      {"E:x.mp3", "E:x.mp3"},
      {"1:/a.mp3", "1:/a.mp3"},
      {"/home/a\\b.mp3", "/home/a\\b.mp3"},
      {"Ż:/a.mp3", "Ż:/a.mp3"},
  };
  for (const auto& [in, want] : drives) EXPECT_EQ(map_drive_letter(in), want) << in;

  EXPECT_EQ(open_from_arguments({"quelp", "-v", "x.mp3", "", "--automation", "quelp://skin/install?url=x", "/a b.ogg"}),
            (std::vector<std::string>{"x.mp3", "", "quelp://skin/install?url=x", "/a b.ogg"}));
  EXPECT_TRUE(open_from_arguments({"quelp"}).empty());
}

// The whole walk over a tree that has everything at once.
TEST(AddFolders, TheQueueGetsExactlyTheAudioFilesInWalkOrder) {
  auto root = fixtures::folder("tree");
  auto loose = fixtures::folder("loose");
  audio(root / ".hidden.opus", "opus");
  audio(root / "B.mp3", "mp3");
  audio(root / "SONG.FLAC", "flac");
  audio(root / "a.flac", "flac");
  text(root / "a.txt");
  audio(root / "c" / "x.wav", "wav");
  audio(root / "c.ogg", "ogg");
  audio(root / "d1" / "top.mp3", "mp3");
  audio(root / "d1/d2/d3/d4/d5" / "deep6.mp3", "mp3");             // level 6: collected
  audio(root / "d1/d2/d3/d4/d5/d6" / "deep7.mp3", "mp3");          // level 7: not
  fs::create_directory_symlink("../..", root / "d1/d2" / "back");  // a loop up to the root
  fs::create_directory_symlink(".", root / "loop");                // a loop onto itself
  fs::create_directory_symlink("c", root / "twin");                // not a loop: followed
  text(root / "fake.mp3");
  audio(root / "locked.mp3", "mp3");
  ::chmod((root / "locked.mp3").c_str(), 0);
  audio(root / "locked" / "inside.mp3", "mp3");
  ::chmod((root / "locked").c_str(), 0);
  text(root / "noext");
  text(root / "song.Flac~");
  audio(root / "Żółć.mp3", "mp3");
  audio(root / "Ελληνικά.flac", "flac");
  audio(root / "Ёлка.ogg", "ogg");
  audio(root / "عربي.wav", "wav");
  audio(root / "日本語.m4a", "m4a");
  audio(root / "\xff\xfe.mp3", "mp3");  // a name that is not UTF-8
  auto good = audio(loose / "good.mp3", "mp3");
  auto notes = text(loose / "notes.txt");
  auto locked = audio(loose / "locked2.mp3", "mp3");
  ::chmod(locked.c_str(), 0);

  const std::string r = root.string() + "/";
  const std::vector<std::string> want = {
      good.string(),    r + ".hidden.opus", r + "B.mp3",     r + "SONG.FLAC",
      r + "a.flac",     r + "c/x.wav",      r + "c.ogg",     r + "d1/d2/d3/d4/d5/deep6.mp3",
      r + "d1/top.mp3", r + "twin/x.wav",   r + "Żółć.mp3",  r + "Ελληνικά.flac",
      r + "Ёлка.ogg",   r + "عربي.wav",     r + "日本語.m4a"};
  const std::vector<std::string> titles = {"good", ".hidden", "B",    "SONG",     "a",    "x",    "c",     "deep6",
                                           "top",  "x",       "Żółć", "Ελληνικά", "Ёлка", "عربي", "日本語"};

  auto& t = test_app("tree");
  Recorder rec(*t.app, kEvents);
  fixtures::as_unprivileged("", [&] {
    Mismatches m;
    const auto saves = state::save_requests();
    auto reply = call(
        t, "playlist_add",
        {{"paths", {root.string(), notes.string(), (loose / "missing.mp3").string(), locked.string(), good.string()}}});
    // The answer holds the loose files only; the folder follows.
    std::vector<std::string> answered;
    if (reply.value)
      for (const auto& e : reply.value->at("entries")) answered.push_back(e.at("path").get<std::string>());
    m.equal(answered, std::vector<std::string>{good.string()}, "answer");
    wait_for_scans();
    auto view = t.app->state<Playlist>().view();
    m.equal(paths_of(view.entries), want, "queue");
    std::vector<std::string> got_titles;
    bool durations = true;
    for (const auto& e : view.entries) {
      got_titles.push_back(e.title);
      durations = durations && e.duration > 0.9 && e.duration < 1.2 && e.source == Source::Local;
    }
    m.equal(got_titles, titles, "titles");
    m.equal(durations, true, "durations of about a second");
    m.equal(view.current, std::optional<std::size_t>(), "current");
    // Rejected: the text file, the missing path and the unreadable file; from the
    // folder only the name that is no UTF-8, before its batches.
    std::vector<std::string> events;
    for (auto& [name, payload] : rec.take())
      events.push_back(name + " " +
                       (name == "playlist:rejected" ? payload.dump() : std::to_string(entries_in(payload))));
    m.equal(events,
            std::vector<std::string>{"playlist:rejected 3", "playlist:changed 1", "playlist:rejected 1",
                                     "playlist:changed 15"},
            "events");
    m.equal(state::save_requests(), saves + 2, "save requests");
    m.exit();
  });
  ::chmod((root / "locked").c_str(), 0755);
}

TEST(AddFolders, BatchesOf25AreBroadcastAsTheyArriveThenOneSave) {
  // Kinds in turn, so that readers working side by side open different formats.
  const std::vector<std::string> kinds = {"wav", "mp3", "flac", "ogg", "opus", "m4a"};
  auto name_of = [&](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.", i);
    return name + kinds[static_cast<std::size_t>(i) % kinds.size()];
  };
  auto dir = fixtures::folder("sixty");
  for (int i = 0; i < 60; ++i) audio(dir / name_of(i), kinds[static_cast<std::size_t>(i) % kinds.size()]);
  auto& t = test_app("batches");
  t.app->state<Playlist>().restore({Entry{"/był/tu.mp3", "tu", 3, Source::Local}}, 0);
  Recorder rec(*t.app, kEvents);
  const auto saves = state::save_requests();
  auto reply = call(t, "playlist_add", {{"paths", {dir.string()}}});
  ASSERT_TRUE(reply.value.has_value());
  EXPECT_EQ(entries_in(*reply.value), 1u);  // the queue as it was
  wait_for_scans();
  std::vector<std::size_t> sizes;
  for (auto& [name, payload] : rec.take()) {
    EXPECT_EQ(name, "playlist:changed");
    EXPECT_EQ(payload.at("current"), 0);  // adding never moves the current entry
    sizes.push_back(entries_in(payload));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 26, 51, 61}));
  EXPECT_EQ(state::save_requests(), saves + 2);
  auto view = t.app->state<Playlist>().view();
  ASSERT_EQ(view.entries.size(), 61u);
  // Batches are read ahead on several threads but land in walk order.
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(view.entries[static_cast<std::size_t>(i) + 1].path, (dir / name_of(i)).string());
  quelp::testing::settle_saves();
}

// Names from old rips and other systems' archives: bytes that are no UTF-8 text
// cannot become entries, but the user is told of each, once.
TEST(AddFolders, NamesThatAreNoUTF8AreRejectedAndNamedOnce) {
  auto dir = fixtures::folder("latin1");
  audio(dir / "a.mp3", "mp3");
  audio(dir / "b.wav", "wav");
  const std::vector<std::string> latin1 = {"caf\xe9.mp3", "\xe9t\xe9.wav", "na\xefve.flac", "gar\xe7on.ogg"};
  for (auto& name : latin1) audio(dir / name, "mp3");
  audio(dir / "dir\xe9" / "ok.mp3", "mp3");
  LogLines log_lines;
  auto& lines = log_lines.lines;

  auto& t = test_app("latin1");
  t.app->state<Playlist>().restore({}, std::nullopt);
  Recorder rec(*t.app, kEvents);
  ASSERT_TRUE(call(t, "playlist_add", {{"paths", {dir.string()}}}).value);
  wait_for_scans();
  EXPECT_EQ(paths_of(t.app->state<Playlist>().view().entries),
            (std::vector<std::string>{(dir / "a.mp3").string(), (dir / "b.wav").string()}));
  EXPECT_EQ(rejected_in(rec), 5u);
  const std::string d = dir.string() + "/";
  const std::string why = ": nazwa nie jest zapisana w UTF-8";
  // In walk order: byte order of the names.
  EXPECT_EQ(log_lines.skipped(), (std::vector<std::string>{"pomijam " + d + "caf\uFFFD.mp3" + why,
                                               "pomijam " + d + "dir\uFFFD/ok.mp3" + why,
                                               "pomijam " + d + "gar\uFFFDon.ogg" + why,
                                               "pomijam " + d + "na\uFFFDve.flac" + why,
                                               "pomijam " + d + "\uFFFDt\uFFFD.wav" + why}));

  // Handed over by the system, such a file counts as rejected too, named once.
  const auto before = lines->last_formatted().size();
  open_files(*t.app, {(dir / "caf\xe9.mp3").string(), (dir / "a.mp3").string()});
  EXPECT_EQ(t.app->state<Playlist>().view().entries.size(), 3u);
  EXPECT_EQ(rejected_in(rec), 1u);
  auto after = lines->last_formatted();
  after.erase(after.begin(), after.begin() + std::ptrdiff_t(before));
  std::erase_if(after, [](const std::string& l) { return !l.starts_with("pomijam "); });
  EXPECT_EQ(after, (std::vector<std::string>{"pomijam " + d + "caf\uFFFD.mp3" + why}));
  quelp::testing::settle_saves();
}

// A drop hands over names as bytes too; the playlist's page is given only the ones
// that are text, and the rest are refused as a folder add or the command line
// refuses them. A dropped folder whose own name is no text is walked like an added
// one: every audio file in it has a path that is no text, and each is named once.
TEST(AddFolders, DroppedNamesThatAreNoUTF8AreRefusedAsTheOtherWaysInRefuseThem) {
  auto dir = fixtures::folder("dropped");
  audio(dir / "caf\xe9.mp3", "mp3");
  text(dir / "notatki\xe9.txt");
  audio(dir / "album\xe9" / "a.mp3", "mp3");
  audio(dir / "album\xe9" / "b.wav", "wav");
  text(dir / "album\xe9" / "okładka.jpg");
  audio(dir / "album\xe9" / "cd2" / "c.flac", "flac");
  fs::create_directories(dir / "pusty\xe9");
  LogLines log_lines;

  auto& t = test_app("dropped");
  t.app->state<Playlist>().restore({}, std::nullopt);
  Recorder rec(*t.app, kEvents);
  ASSERT_TRUE(refuse_dropped(*t.app, {(dir / "caf\xe9.mp3").string(), (dir / "album\xe9").string(),
                                      (dir / "notatki\xe9.txt").string(), (dir / "pusty\xe9").string()}));
  wait_for_scans();
  EXPECT_TRUE(t.app->state<Playlist>().view().entries.empty());
  EXPECT_EQ(rejected_in(rec), 5u);
  const std::string d = dir.string() + "/";
  const std::string why = ": nazwa nie jest zapisana w UTF-8";
  // In drop order, a folder's files in walk order; what is no audio in a folder is
  // passed over as a folder add passes it over.
  EXPECT_EQ(log_lines.skipped(), (std::vector<std::string>{"pomijam " + d + "caf\uFFFD.mp3" + why,
                                               "pomijam " + d + "album\uFFFD/a.mp3" + why,
                                               "pomijam " + d + "album\uFFFD/b.wav" + why,
                                               "pomijam " + d + "album\uFFFD/cd2/c.flac" + why,
                                               "pomijam " + d + "notatki\uFFFD.txt" + why}));

  // Nothing to refuse: no count at all.
  ASSERT_TRUE(refuse_dropped(*t.app, {(dir / "pusty\xe9").string()}));
  wait_for_scans();
  EXPECT_TRUE(rec.take().empty());
}

TEST(AddFolders, EachBroadcastIsTheQueueAsItIsEvenWhenOthersChangeItMeanwhile) {
  auto dir = fixtures::folder("changed");
  auto first = audio(dir / "f000.wav", "wav");
  for (int i = 1; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.wav", i);
    fs::create_hard_link(first, dir / name);
  }
  auto& t = test_app("meanwhile");
  auto& queue = t.app->state<Playlist>();
  queue.restore({Entry{"/stare.mp3", "stare", 3, Source::Local}, Entry{"/druga.mp3", "druga", 4, Source::Local}}, 1);
  std::mutex m;
  std::vector<Json> payloads;
  bool changed = false;
  auto id = t.app->listen("playlist:changed", [&](const Json& payload) {
    std::lock_guard l(m);
    payloads.push_back(payload);
    if (!changed && entries_in(payload) > 2) {
      // Someone else re-titles one entry and removes another while the folder is walked.
      changed = true;
      queue.rename("/stare.mp3", "nowa nazwa");
      queue.with([](Inner& in) {
        in.entries.erase(in.entries.begin() + 1);
        in.current.reset();
      });
    }
  });
  ASSERT_TRUE(call(t, "playlist_add", {{"paths", {dir.string()}}}).value.has_value());
  wait_for_scans();
  t.app->unlisten(id);
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(payloads.back(), to_json(queue.view()));
  EXPECT_EQ(payloads.back().at("entries").size(), 101u);
  EXPECT_EQ(payloads.back().at("entries")[0].at("title"), "nowa nazwa");
  EXPECT_TRUE(payloads.back().at("current").is_null());
  quelp::testing::settle_saves();
}

// A real scan of 5,000 files while another thread removes, clears, moves and
// selects. Between two edits only the scan changes the queue, and only by appending
// the next files of the walk, so every payload must be the queue left by some edit
// plus a run of consecutive files, the edits' queues appearing in their order; and
// the last payload holds the queue's entries as they are.
TEST(AddFolders, EveryBroadcastIsAQueueThatExistedWhileAnotherThreadEditsIt) {
  auto dir = fixtures::folder("edits");
  auto first = audio(dir / "f0000.wav", "wav");
  for (int i = 1; i < 5000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d.wav", i);
    fs::create_hard_link(first, dir / name);
  }
  auto number_of = [&](const std::string& path) { return std::stoi(path.substr(path.size() - 8, 4)); };

  auto& t = test_app("edits");
  auto& queue = t.app->state<Playlist>();
  queue.restore({}, std::nullopt);
  std::mutex m;
  std::vector<std::string> payloads;
  auto id = t.app->listen_text("playlist:changed", [&](std::string_view text) {
    std::lock_guard l(m);
    payloads.emplace_back(text);
  });

  auto added = call(t, "playlist_add", {{"paths", {dir.string()}}});
  ASSERT_TRUE(added.value.has_value());
  auto read_view = [](const Json& j) {
    View v;
    for (const auto& e : j.at("entries")) v.entries.push_back(*entry_from_json(e));
    if (!j.at("current").is_null()) v.current = j.at("current").get<std::size_t>();
    return v;
  };
  // The queue left by each edit, in the order of the edits.
  std::vector<View> edits = {read_view(*added.value)};
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(random) : 0; };
  for (int op = 0; scans_running() > 0; ++op) {
    const std::size_t size = edits.back().entries.size();
    Reply r;
    if (op % 50 == 49) {
      r = call(t, "playlist_clear");
    } else if (op % 4 == 0) {
      r = call(t, "playlist_remove", {{"index", pick(size + 1)}});  // now and then out of range
    } else if (op % 4 == 1) {
      r = call(t, "playlist_select", {{"index", pick(size)}});
    } else if (op % 4 == 2) {
      // A move, as a reordering of the list would make it; announced afterwards.
      const std::size_t a = pick(size), b = pick(size);
      auto view = queue.with([&](Inner& in) {
        if (a < in.entries.size() && b < in.entries.size()) std::swap(in.entries[a], in.entries[b]);
      });
      ASSERT_TRUE(view.has_value());
      edits.push_back(*view);
      announce_view(*t.app);
      continue;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ASSERT_TRUE(r.value.has_value());
    edits.push_back(read_view(*r.value));
  }
  wait_for_scans();
  t.app->unlisten(id);
  ASSERT_GT(edits.size(), 20u) << "the scan ended before the edits could overlap it";

  // The highest file number in the queue after each edit: later files are new.
  std::vector<int> highest;
  int top = -1;
  for (const auto& v : edits) {
    for (const auto& e : v.entries) top = std::max(top, number_of(e.path));
    highest.push_back(top);
  }
  auto after_edit = [&](const View& got, std::size_t k) {
    const auto& base = edits[k];
    if (got.current != base.current || got.entries.size() < base.entries.size()) return false;
    if (!std::equal(base.entries.begin(), base.entries.end(), got.entries.begin())) return false;
    int last = highest[k];
    for (std::size_t i = base.entries.size(); i < got.entries.size(); ++i) {
      const int n = number_of(got.entries[i].path);
      if ((i > base.entries.size() && n != last + 1) || n <= highest[k]) return false;
      last = n;
    }
    return true;
  };
  std::size_t k = 0;
  for (std::size_t p = 0; p < payloads.size(); ++p) {
    auto parsed = json::parse_strict(payloads[p]);
    ASSERT_TRUE(parsed.has_value()) << "payload " << p;
    const View got = read_view(*parsed);
    if (got.current) {
      ASSERT_LT(*got.current, got.entries.size()) << "payload " << p;
    }
    std::size_t j = k;
    while (j < edits.size() && !after_edit(got, j)) ++j;
    ASSERT_LT(j, edits.size()) << "payload " << p << " of " << payloads.size() << " (" << got.entries.size()
                               << " entries, current " << ::testing::PrintToString(got.current)
                               << ") is no queue that existed after edit " << k;
    k = j;
  }
  ASSERT_FALSE(payloads.empty());
  auto view = call(t, "playlist_view");
  ASSERT_TRUE(view.value.has_value());
  // The entries, that is: a select after the scan's last batch moves the current
  // entry without this event ("playlist:current" tells of it).
  auto last = json::parse_strict(payloads.back());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(json::dump(last->at("entries")), json::dump(view.value->at("entries")));
  quelp::testing::settle_saves();
}

TEST(AddFolders, AWalkStopsAt5000FilesInSortedOrder) {
  auto dir = fixtures::folder("many");
  auto one = text(dir / "seed.txt");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t%04d.mp3", i);
    fs::create_hard_link(one, dir / "a" / name);
    fs::create_hard_link(one, dir / "b" / name);
  }
  fs::create_hard_link(one, dir / "c.mp3");
  std::vector<std::string> files;
  ::testing::internal::CaptureStderr();
  collect(dir.string(), files, kFolderDepth);
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(files.size(), 5000u);
  EXPECT_EQ(files.front(), (dir / "a" / "t0000.mp3").string());
  EXPECT_EQ(files[2999], (dir / "a" / "t2999.mp3").string());
  EXPECT_EQ(files[3000], (dir / "b" / "t0000.mp3").string());
  EXPECT_EQ(files.back(), (dir / "b" / "t1999.mp3").string());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // Once in b and once more at the top, which still had c.mp3 to look at.
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find("zatrzymuję się na 5000 plikach", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 2u) << log;

  // The limit is over all the folders of one request: a second folder adds nothing.
  collect((dir / "a").string(), files, kFolderDepth);
  EXPECT_EQ(files.size(), 5000u);
}

// Bad input through both ways in: the command and the hand-over from the system.
TEST(AddFiles, BadInputGivesTheRightCountsAndNothingElse) {
  auto dir = fixtures::folder("bad");
  auto good = audio(dir / "good.mp3", "mp3");
  auto fake = text(dir / "fake.mp3");
  auto pdf = text(dir / "notes.pdf", "%PDF-1.4\n");
  auto locked = audio(dir / "locked.flac", "flac");
  ::chmod(locked.c_str(), 0);
  fs::create_directories(dir / "d.mp3");
  ::chmod((dir / "d.mp3").c_str(), 0755);
  auto fifo = dir / "fifo.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  fs::create_symlink(good, dir / "link.ogg");
  fs::create_symlink(dir / "nowhere.mp3", dir / "dangling.mp3");
  const auto missing = (dir / "missing.mp3").string();

  struct Case {
    const char* name;
    bool command;  // playlist_add, else the system's hand-over
    std::vector<std::string> paths;
    std::size_t appended;
    std::optional<std::uint64_t> rejected;
    bool writes = true;  // broadcasts the queue and asks for a save
  };
  const std::vector<Case> cases = {
      {"text and audio", true, {fake.string(), good.string()}, 1, 1},
      {"a missing path", true, {missing}, 0, 1},
      {"an empty path", true, {""}, 0, 1},
      {"the same file twice", true, {good.string(), good.string()}, 2, std::nullopt},
      {"a FIFO does not block", true, {fifo.string()}, 0, 1},
      {"a character device", true, {"/dev/zero"}, 0, 1},
      {"a file without permission", true, {locked.string()}, 0, 1},
      {"a link to audio, whatever its name", true, {(dir / "link.ogg").string()}, 1, std::nullopt},
      {"a PDF handed over", false, {pdf.string()}, 0, 1, false},
      {"a missing file handed over counts as nothing",
       false,
       {missing, (dir / "dangling.mp3").string()},
       0,
       std::nullopt,
       false},
      {"a folder named like audio counts as nothing", false, {(dir / "d.mp3").string()}, 0, std::nullopt, false},
      {"a FIFO handed over counts as nothing", false, {fifo.string()}, 0, std::nullopt, false},
      {"audio, fake audio, a PDF and a missing file",
       false,
       {good.string(), fake.string(), pdf.string(), missing},
       1,
       2},
      {"a file without permission handed over", false, {locked.string()}, 0, 1},
      {"relative to the second start's folder", false, {(dir / "." / "good.mp3").string()}, 1, std::nullopt},
  };

  auto& t = test_app("bad");
  Recorder rec(*t.app, kEvents);
  fixtures::as_unprivileged("", [&] {
    Mismatches m;
    auto& queue = t.app->state<Playlist>();
    for (const auto& c : cases) {
      queue.restore({Entry{"/stare.mp3", "stare", 2, Source::Local}}, 0);
      rec.take();
      const auto saves = state::save_requests();
      if (c.command) {
        auto reply = call(t, "playlist_add", {{"paths", c.paths}});
        m.equal(reply.value ? entries_in(*reply.value) : 0, 1 + c.appended, std::string(c.name) + ": answer");
      } else {
        open_files(*t.app, c.paths);
      }
      auto view = queue.view();
      m.equal(view.entries.size(), 1 + c.appended, std::string(c.name) + ": queue");
      m.equal(view.current, std::optional<std::size_t>(0), std::string(c.name) + ": current");
      std::optional<std::uint64_t> rejected;
      std::size_t changed = 0;
      for (auto& [name, payload] : rec.take()) {
        if (name == "playlist:rejected") rejected = payload.get<std::uint64_t>();
        if (name == "playlist:changed") ++changed;
      }
      m.equal(rejected, c.rejected, std::string(c.name) + ": rejected");
      // The hand-over stops early only when no existing file had an audio name.
      const std::size_t writes = c.writes ? 1 : 0;
      m.equal(changed, writes, std::string(c.name) + ": broadcasts");
      m.equal(state::save_requests() - saves, std::uint64_t(writes), std::string(c.name) + ": saves");
    }
    m.exit();
  });
}

TEST(AddFiles, APoisonedQueueTakesNothingAndTheAnswerIsEmpty) {
  auto dir = fixtures::folder("poisoned");
  auto good = audio(dir / "good.wav", "wav");
  auto& t = test_app("poisoned-queue");
  auto& queue = t.app->state<Playlist>();
  queue.restore({Entry{"/a.mp3", "a", 1, Source::Local}}, 0);
  queue.guarded().poison_for_test();
  Recorder rec(*t.app, kEvents);
  const auto saves = state::save_requests();
  auto reply = call(t, "playlist_add", {{"paths", {good.string(), (dir / "x.txt").string(), dir.string()}}});
  ASSERT_TRUE(reply.value.has_value());
  EXPECT_EQ(*reply.value, Json::parse(R"({"entries":[],"current":null})"));
  open_files(*t.app, {good.string()});
  auto events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"playlist:rejected", 1}));
  EXPECT_EQ(state::save_requests(), saves);
  EXPECT_EQ(scans_running(), 0u);
}

TEST(AddFiles, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto& t = test_app("arguments");
  Recorder rec(*t.app, kEvents);
  for (const Json& args : {Json::object(), Json{{"paths", "/a.mp3"}}, Json{{"paths", {1, 2}}}}) {
    auto reply = call(t, "playlist_add", args);
    EXPECT_FALSE(reply.value.has_value()) << args.dump();
  }
  EXPECT_TRUE(rec.take().empty());
}

// The state file's bound: an add takes the files that still fit, in order, and
// counts the rest as rejected, by each way in; with room enough it takes them all.
TEST(AddFiles, WhatTheStateFileCannotHoldIsRejectedAndTheRestIsAdded) {
  auto dir = fixtures::folder("bound");
  std::vector<std::string> files;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) files.push_back(audio(dir / "folder" / name, "wav").string());
  const auto folder = (dir / "folder").string();

  auto& t = test_app("bound");
  if (!t.app->try_state<library::Library>()) t.app->manage(std::make_shared<library::Library>());
  auto& queue = t.app->state<Playlist>();
  auto& library = t.app->state<library::Library>();
  Recorder rec(*t.app, kEvents);

  // An inactive list padded so that `room` bytes are left, and an active empty one,
  // which mirrors the queue (so every entry is counted twice).
  auto fill = [&](std::uint64_t room) {
    queue.restore({}, std::nullopt);
    auto with_title = [&](std::size_t n) {
      library.restore({{1, "Duża", {Entry{"/duża.flac", std::string(n, 'x'), 1.0, Source::Local}}, {}},
                       {2, "Bieżąca", {}, {}}},
                      2, {});
      return state::Footprint::measure(*t.app).bytes();
    };
    const std::uint64_t base = with_title(1);
    with_title(1 + (state::kStateFileLimit - room - base));
    ASSERT_EQ(state::kStateFileLimit - state::Footprint::measure(*t.app).bytes(), room);
  };
  fill(1 << 20);
  const auto probe = state::Footprint::measure(*t.app);
  std::vector<std::uint64_t> cost;
  for (const auto& e : read_entries(files)) cost.push_back(probe.appended(e));
  ASSERT_EQ(cost.size(), 3u);

  enum class Way { Command, HandOver, Folder };
  struct Case {
    const char* name;
    Way way;
    std::uint64_t room;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"room for all three", Way::Command, cost[0] + cost[1] + cost[2], 3},
      {"room for two, the third a byte short", Way::Command, cost[0] + cost[1] + cost[2] - 1, 2},
      {"no room", Way::Command, cost[0] - 1, 0},
      {"handed over, room for one", Way::HandOver, cost[0] + cost[1] - 1, 1},
      {"handed over, room for all", Way::HandOver, cost[0] + cost[1] + cost[2] + 1000, 3},
      {"a folder, room for two", Way::Folder, cost[0] + cost[1], 2},
      {"a folder, room for all", Way::Folder, cost[0] + cost[1] + cost[2], 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.room);
    rec.take();
    if (c.way == Way::Command) {
      auto reply = call(t, "playlist_add", {{"paths", files}});
      ASSERT_TRUE(reply.value.has_value());
      EXPECT_EQ(entries_in(*reply.value), c.added);
    } else if (c.way == Way::HandOver) {
      open_files(*t.app, files);
    } else {
      ASSERT_TRUE(call(t, "playlist_add", {{"paths", {folder}}}).value.has_value());
      wait_for_scans();
    }
    EXPECT_EQ(paths_of(queue.view().entries), std::vector<std::string>(files.begin(), files.begin() + c.added));
    EXPECT_EQ(rejected_in(rec), 3 - c.added);
    EXPECT_LE(state::Footprint::measure(*t.app).bytes(), state::kStateFileLimit);
  }
  quelp::testing::settle_saves();
  library.restore({}, std::nullopt, {});
  queue.restore({}, std::nullopt);
}
