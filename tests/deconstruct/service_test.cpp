/*
 * Runs the deconstruct command end to end against a small add-on program, then calls the decoder
 * behind it directly. The Service fixture installs that program, queues and loads a generated WAV,
 * and picks the program's behaviour by a word in its mode file, which is written before the job
 * starts. Analysis, split and merge run as background jobs, so the tests poll the status until the
 * job record stops running and then judge its phase, the mix and the leftover files. The fixtures
 * share one app, so a test that changes the setting puts it back at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../audio/support.hpp"
#include "addon_fixture.hpp"
#include "deconstruct/deconstruct.hpp"
#include "plugins/plugins.hpp"
#include "support/app_fixture.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quelp;
using namespace quelp::testing;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened, which lets the checks on info-runs look at
// a log that may not exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 16-bit PCM WAV of `frames` frames; `sample(frame, channel)` gives the values.
void write_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
               const std::function<std::int16_t(std::uint32_t, std::uint16_t)>& sample) {
  std::ofstream out(p, std::ios::binary);
  // The integers go out in the machine's own byte order, which is what RIFF wants on a
  // little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Two bytes a sample: 24000 stereo frames make 24000 * 2 * 2 = 96000 bytes.
  std::uint32_t data = frames * channels * 2;
  out << "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data header make the 36.
  u32(36 + data);
  out << "WAVEfmt ";
  // The comma operator keeps the fields in file order: chunk size, PCM tag, channels, rate, bytes
  // a second, bytes a frame, bits a sample.
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
  out << "data";
  u32(data);
  // Samples are interleaved by frame; the cast to unsigned keeps the bit pattern of negative
  // values.
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint16_t c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(sample(f, c)));
}

// Ties the shared test app to an add-on folder. The fixture cleans nothing up when it goes, so
// installed files, cached stems and the loaded track stay for the next Service on the same app.
struct Service {
  TestApp& t = test_app("deconstruct");
  fs::path addon_dir;
  Service() {
    // The state is registered once; a later fixture finds it in place and goes on with the same
    // object.
    if (!t.app->try_state<deconstruct::Deconstruct>()) t.app->manage(std::make_shared<deconstruct::Deconstruct>());
    addon_dir = *plugins::root(*t.app) / "deconstruct";
  }
  Reply request(Json r) { return call(t, "deconstruct", Json{{"request", std::move(r)}}); }
  // A refused status is recorded as a test failure and answered as null, so the callers can still
  // index into the result.
  Json status() {
    auto r = request({{"op", "status"}});
    EXPECT_TRUE(r.value) << (r.value ? "" : r.value.error());
    return r.value ? *r.value : Json();
  }
  void install() {
    fs::create_directories(addon_dir);
    fs::copy_file(fs::path(QUELP_SOURCE_DIR) / "tools/stems_addon/plugin.json", addon_dir / "plugin.json",
                  fs::copy_options::overwrite_existing);
    // Renamed into place: a run of the add-on may still hold the old program.
    fs::copy_file(fs::path(QUELP_BINARY_DIR) / "quelp_test_stems", addon_dir / "quelp_test_stems.new",
                  fs::copy_options::overwrite_existing);
    // A rename within one folder swaps the name in a single step, and a process still running the
    // old program keeps its old file.
    fs::rename(addon_dir / "quelp_test_stems.new", addon_dir / "quelp_test_stems");
    // Undoes whatever mode an earlier case left behind; a test that wants another one has to set
    // it after install().
    mode("normal");
  }
  // The temporary stream is closed at the end of the statement, so the word is on disk before the
  // next request goes out.
  void mode(const std::string& m) { std::ofstream(addon_dir / "mode") << m << "\n"; }
  // Replaces the whole queue with this one entry and makes it current. It does not load the track:
  // tests call on_load for that, and can so make the queued and the loaded track differ.
  void queue(const fs::path& track, playlist::Source source = playlist::Source::Local) {
    t.app->state<playlist::Playlist>().restore({{track.string(), "t", 1.0, source}}, 0);
  }
  // Waits for the job to end and answers its record.
  Json finished_job() {
    Json job;
    EXPECT_TRUE(eventually(
        [&] {
          // The record is kept from the very poll that ended the wait, so what is returned is what
          // was judged. A null job fails is_object() before "running" is read.
          job = status()["job"];
          return job.is_object() && !job["running"].get<bool>();
        },
        std::chrono::seconds(60)));
    // After a timeout this is the last record seen, with the failure already noted above.
    return job;
  }
  // The add-on installed with nothing cached, and a short tone in `dir` queued and loaded.
  fs::path fresh_with_tone(const fs::path& dir) {
    install();
    // Stems cached by an earlier test in the same app would otherwise count as this test's own.
    EXPECT_TRUE(request({{"op", "purge_data"}}).value);
    auto wav = dir / "tone.wav";
    // 4800 frames at 48000 Hz last 0.1 s; a step of 0.0131 radians a frame gives about 100 Hz.
    write_wav(wav, 48000, 2, 4800,
              [](std::uint32_t f, std::uint16_t) { return static_cast<std::int16_t>(8000 * std::sin(f * 0.0131)); });
    queue(wav);
    // Both steps are needed: a job works on the queued track, and stems can be switched on only
    // while that track is also the loaded one.
    deconstruct::on_load(*t.app, wav.string());
    return wav;
  }
  fs::path cache() { return t.app->dirs().cache / "deconstruct"; }
  bool hand_off_left() {
    // With the error code a cache folder that does not exist yet gives an empty iteration, hence
    // false, instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(cache(), ec))
      if (e.path().filename().string().starts_with(".input-")) return true;
    return false;
  }
};

}  // namespace

// One long session whose steps lean on each other: the level set early is looked for after split,
// merge and switching off, and the loaded track is put back after each detour. It starts from a
// profile with no add-on installed, so moving steps around changes the expected values.
TEST(Service, AgainstTheTestAddon) {
  Service s;
  // A fresh profile.
  EXPECT_EQ(s.status().dump(),
            R"({"available":true,"window_visible":false,"plugin":null,"supported":false,"missing_bytes":0,"auto_apply":false,"track":null,"job":null,"mix":null,"cache_bytes":0,"data_bytes":0})");
  // The reply to a command other than status carries null for both sizes here, where the status
  // above gives 0.
  EXPECT_EQ(s.request({{"op", "reset_mix"}}).value->dump(),
            R"({"available":true,"window_visible":false,"plugin":null,"supported":false,"missing_bytes":0,"auto_apply":false,"track":null,"job":null,"mix":null,"cache_bytes":null,"data_bytes":null})");
  EXPECT_EQ(s.request({{"op", "analyze"}}).value.error(), "dodatek Dekonstrukcja nie jest zainstalowany");

  s.install();
  auto dir = make_temp_dir("stems-tracks");
  auto wav = dir / "tone.wav";
  // Half a second of a low and a high tone, 100 Hz and 6000 Hz. Two peaks of 8000 add up to 16000
  // at most, well inside 16 bits.
  write_wav(wav, 48000, 2, 24000, [](std::uint32_t f, std::uint16_t) {
    return static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 100 * f / 48000.0) +
                                     8000 * std::sin(2 * M_PI * 6000 * f / 48000.0));
  });
  // The refusals come in order: no add-on, then an empty queue, then a queued entry that is not a
  // local file.
  EXPECT_EQ(s.request({{"op", "analyze"}}).value.error(), "nie wybrano utworu");
  s.queue("https://www.youtube.com/watch?v=x", playlist::Source::Youtube);
  EXPECT_EQ(s.request({{"op", "analyze"}}).value.error(), "analiza działa tylko dla plików z dysku");
  s.queue(wav);
  deconstruct::on_load(*s.t.app, wav.string());

  // Analysis of the loaded track switches playback to its stems.
  ASSERT_TRUE(s.request({{"op", "analyze"}}).value);
  // The request's success means the job was started; how it went is read from the record.
  auto job = s.finished_job();
  EXPECT_EQ(job["phase"], "done") << job.dump();
  EXPECT_TRUE(job["error"].is_null());
  auto st = s.status();
  ASSERT_TRUE(st["track"]["analysis"].is_object()) << st.dump();
  // The same number of frames as written to the WAV above.
  EXPECT_EQ(st["track"]["analysis"]["frames"], 24000);
  EXPECT_EQ(st["plugin"]["version"], "0.1.0");
  EXPECT_TRUE(st["supported"].get<bool>());
  ASSERT_TRUE(st["mix"].is_object()) << st.dump();
  EXPECT_TRUE(st["mix"]["using"].get<bool>());
  EXPECT_EQ(st["mix"]["stems"].size(), 3u);
  EXPECT_EQ(st["mix"]["stems"][0].dump(),
            R"({"id":"bass","kind":"bass","parent":null,"hz":110,"level":1.0,"muted":false,"solo":false})");
  // The decoded audio handed to the add-on is a temporary file, and has to be gone once the job
  // has ended.
  EXPECT_FALSE(s.hand_off_left());

  // Levels are clamped; an unknown stem changes nothing.
  struct Level {
    // The range is 0 to 1.5: 2.5 is stored as 1.5 and -1 as 0. The last row matters beyond this
    // loop, since 0.7 is the level the steps below expect to find.
    double given, stored;
  } levels[] = {{2.5, 1.5}, {-1, 0.0}, {0.7, 0.7}};
  for (auto& l : levels) {
    auto r = s.request({{"op", "set_stem"}, {"id", "bass"}, {"level", l.given}});
    ASSERT_TRUE(r.value);
    EXPECT_EQ((*r.value)["mix"]["stems"][0]["level"].get<double>(), l.stored);
  }
  // Naming an unknown stem is answered with success, not with an error.
  EXPECT_TRUE(s.request({{"op", "set_stem"}, {"id", "nope"}, {"muted", true}}).value);
  ASSERT_TRUE(s.request({{"op", "set_stem"}, {"id", "bass"}, {"muted", true}}).value);

  // Split and merge keep the settings.
  ASSERT_TRUE(s.request({{"op", "split"}, {"id", "bass"}}).value);
  // A split is a background job like an analysis, so its result is read after the wait.
  EXPECT_EQ(s.finished_job()["phase"], "done");
  st = s.status();
  // The bass gives way to its two layers: 3 - 1 + 2 = 4 stems.
  ASSERT_EQ(st["mix"]["stems"].size(), 4u) << st.dump();
  // The layers take the first two places, where the bass stood, and both inherit its level of 0.7
  // and its mute.
  for (int i : {0, 1}) {
    EXPECT_EQ(st["mix"]["stems"][i]["parent"], "bass");
    EXPECT_EQ(st["mix"]["stems"][i]["level"].get<double>(), 0.7);
    EXPECT_TRUE(st["mix"]["stems"][i]["muted"].get<bool>());
  }
  EXPECT_EQ(st["mix"]["stems"][0]["id"], "bass.layer-1");
  ASSERT_TRUE(s.request({{"op", "merge"}, {"id", "bass"}}).value);
  EXPECT_EQ(s.finished_job()["phase"], "done");
  st = s.status();
  ASSERT_EQ(st["mix"]["stems"].size(), 3u);
  EXPECT_EQ(st["mix"]["stems"][0]["id"], "bass");
  // The merged stem gets back the level its layers carried, not the default of 1.0.
  EXPECT_EQ(st["mix"]["stems"][0]["level"].get<double>(), 0.7);

  // Stems off and on again keeps the mix.
  ASSERT_TRUE(s.request({{"op", "use_stems"}, {"on", false}}).value);
  // The reply of use_stems already holds the mix, so no further status is asked.
  st = *s.request({{"op", "use_stems"}, {"on", true}}).value;
  EXPECT_EQ(st["mix"]["stems"][0]["level"].get<double>(), 0.7);

  // Failures a user can hit, each recorded on the job.
  struct Case {
    // An empty error means the text is not compared. Unreadable noise and a flood of output still
    // end in "done", while an error that follows a "done" turns the job into a failure.
    std::string mode, phase, error;
  } cases[] = {
      {"error", "error", "Zły plik"},
      {"phases-1", "error", "dodatek zakończył się bez odpowiedzi (exit status: 1) — spróbuj zainstalować go ponownie"},
      {"wrong-kind", "error", "dodatek odpowiedział nie na temat"},
      {"done-then-error", "error", "Zły plik"},
      {"junk", "done", ""},
      {"flood", "done", ""},
      {"not-utf8", "error", "zerwana rozmowa z dodatkiem: odpowiedź nie jest tekstem UTF-8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    s.mode(c.mode);
    ASSERT_TRUE(s.request({{"op", "analyze"}}).value);
    job = s.finished_job();
    EXPECT_EQ(job["phase"], c.phase);
    if (!c.error.empty()) {
      EXPECT_EQ(job["error"], c.error);
    }
    // Checked after each row, so a failed run has to remove its hand-off file as well.
    EXPECT_FALSE(s.hand_off_left());
  }

  // A running job refuses another one and the deletions; cancel ends it.
  s.mode("slow");
  // The slow mode keeps this job running while the four refusals below are collected.
  ASSERT_TRUE(s.request({{"op", "analyze"}}).value);
  EXPECT_EQ(s.request({{"op", "analyze"}}).value.error(), "analiza już trwa");
  EXPECT_EQ(s.request({{"op", "clear_cache"}, {"all", true}}).value.error(), "poczekaj, aż skończy się analiza");
  EXPECT_EQ(s.request({{"op", "purge_data"}}).value.error(), "poczekaj, aż skończy się analiza");
  EXPECT_EQ(s.request({{"op", "uninstall"}}).value.error(), "poczekaj, aż skończy się analiza");
  ASSERT_TRUE(s.request({{"op", "cancel"}}).value);
  // Cancelling is awaited like any other end of a job; the phase tells it apart from an error.
  EXPECT_EQ(s.finished_job()["phase"], "cancelled");
  EXPECT_FALSE(s.hand_off_left());

  // Another track in the queue than the one loaded: no stems for it.
  auto other = dir / "other.wav";
  write_wav(other, 48000, 2, 100, [](std::uint32_t, std::uint16_t) { return std::int16_t(0); });
  // The queue now names other.wav while tone.wav is still the loaded track, which is the mismatch
  // being refused.
  s.queue(other);
  s.mode("normal");
  EXPECT_EQ(s.request({{"op", "use_stems"}, {"on", true}}).value.error(), "ten utwór nie jest teraz wczytany");
  s.queue(wav);

  // Not audio.
  auto junk = dir / "junk.wav";
  std::ofstream(junk) << "not audio at all";
  s.queue(junk);
  deconstruct::on_load(*s.t.app, junk.string());
  // The file's content is not looked at when the job is requested: the request succeeds and the
  // job record carries the failure.
  ASSERT_TRUE(s.request({{"op", "analyze"}}).value);
  job = s.finished_job();
  EXPECT_EQ(job["phase"], "error");
  EXPECT_FALSE(job["error"].get<std::string>().empty());
  s.queue(wav);
  // The tone has to be the loaded track again, or the automatic use checked below would have
  // nothing to work on.
  deconstruct::on_load(*s.t.app, wav.string());

  // The setting's file, byte for byte, and automatic use on load.
  ASSERT_TRUE(s.request({{"op", "set_auto_apply"}, {"on", true}}).value);
  EXPECT_EQ(slurp(s.t.app->dirs().config / "deconstruct.json"), "{\n  \"auto_apply\": true\n}");
  // The capabilities are known by now, so the mix is expected in the very next status, without
  // polling.
  deconstruct::on_load(*s.t.app, wav.string());
  st = s.status();
  ASSERT_TRUE(st["mix"].is_object());
  EXPECT_TRUE(st["mix"]["using"].get<bool>());
  EXPECT_EQ(st["mix"]["stems"][0]["level"].get<double>(), 1.0);  // a fresh mix after a load

  // Clearing the cache turns stems off; the stems are gone.
  st = *s.request({{"op", "clear_cache"}, {"all", false}}).value;
  EXPECT_TRUE(st["mix"].is_null());
  EXPECT_TRUE(st["track"]["analysis"].is_null());
  ASSERT_TRUE(s.request({{"op", "purge_data"}}).value);
  EXPECT_EQ(s.status()["cache_bytes"], 0);
  // The setting outlives this fixture and would put stems on tracks loaded by later tests.
  ASSERT_TRUE(s.request({{"op", "set_auto_apply"}, {"on", false}}).value);
  fs::remove_all(dir);
}

// The add-on's part goes well but its new stems cannot be opened: the job ends in
// an error, and nothing, neither a broadcast nor a status, says "done" before that.
TEST(Service, AJobWhoseNewStemsCannotBeOpenedNeverSaysDone) {
  Service s;
  auto dir = make_temp_dir("stems-short");
  auto wav = s.fresh_with_tone(dir);
  // Both jobs end by opening new stems, so both are tried: a first analysis over existing stems,
  // and a split.
  for (const Json& request : {Json{{"op", "analyze"}}, Json{{"op", "split"}, {"id", "bass"}}}) {
    SCOPED_TRACE(request.dump());
    s.mode("normal");
    // A good analysis first, so that there is a bass to split and a mix that can be lost.
    ASSERT_TRUE(s.request({{"op", "analyze"}}).value);
    ASSERT_EQ(s.finished_job()["phase"], "done");
    ASSERT_TRUE(s.status()["mix"].is_object());

    s.mode("short-stem");
    // Created after the good job has ended, so that job's own "done" is not among the recorded
    // events.
    Recorder events(*s.t.app, {"deconstruct:changed"});
    auto started = s.request(request);
    ASSERT_TRUE(started.value) << started.value.error();
    auto job = s.finished_job();
    EXPECT_EQ(job["phase"], "error") << job.dump();
    EXPECT_TRUE(job["error"].is_string() && job["error"].get<std::string>().starts_with("nie mogę włączyć ścieżek: "))
        << job.dump();
    // The failure does not fall back to the mix that was playing before the job.
    EXPECT_TRUE(s.status()["mix"].is_null());
    auto seen = events.take();
    // Without a single event the loop below would pass without having checked anything.
    ASSERT_FALSE(seen.empty());
    for (const auto& [name, status] : seen) {
      const auto& j = status["job"];
      // Records of a job still running are passed over; what is barred is an ended job that claims
      // "done".
      if (j.is_object() && !j["running"].get<bool>()) {
        EXPECT_NE(j["phase"], "done") << status.dump();
      }
    }
  }
  fs::remove_all(dir);
}

// The capabilities are asked in the background, one query at a time: a silent
// add-on holds up neither a track load nor the menu's status, is not asked again by
// every caller, and an analysed track loaded meanwhile gets its stems once they are known.
TEST(Service, ASilentAddonHoldsUpNoLoadAndNoStatus) {
  Service s;
  auto dir = make_temp_dir("stems-silent");
  auto wav = s.fresh_with_tone(dir);
  // The stems are made while the add-on still answers, so they are in the cache when it falls
  // silent.
  auto started = s.request({{"op", "analyze"}});
  ASSERT_TRUE(started.value) << started.value.error();
  ASSERT_EQ(s.finished_job()["phase"], "done");
  ASSERT_TRUE(s.request({{"op", "set_auto_apply"}, {"on", true}}).value);
  // The add-on taken out and put back: its capabilities unknown, its stems still cached.
  auto reinstall = [&](const std::string& mode) {
    ASSERT_TRUE(s.request({{"op", "uninstall"}}).value);
    s.install();
    s.mode(mode);
  };
  auto runs = [&] { return slurp(s.addon_dir / "info-runs"); };
  reinstall("hang-info");

  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  // Odd callers load the track, even ones ask for the status, four of each at once. A status that
  // already says "supported" is wrong, since nothing has answered yet.
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole program, so it is counted
      // instead.
      try {
        if (i % 2) deconstruct::on_load(*s.t.app, wav.string());
        else if (s.status()["supported"].get<bool>()) ++wrong;
      } catch (const std::exception&) {
        ++wrong;  // no answer in time
      }
    });
  // The threads use locals by reference, so they are joined before the counter is read.
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
  // All eight are back while the query is still hanging, which shows that none of them sat out its
  // time limit.
  EXPECT_EQ(runs().find("killed"), std::string::npos) << "a caller waited for the query's time limit";
  ASSERT_TRUE(eventually([&] { return runs().find("killed") != std::string::npos; }, std::chrono::seconds(60)));
  // One "asked" line for eight callers: they shared a single query.
  EXPECT_EQ(runs(), "asked hang-info\nkilled\n");

  // The failure is remembered: statuses do not start the add-on again for a while...
  s.mode("normal");
  // The add-on would answer by now, but the remembered failure still counts.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.status()["supported"].get<bool>());
  EXPECT_TRUE(s.status()["mix"].is_null());
  // ...but the user's own request asks again.
  ASSERT_TRUE(s.request({{"op", "use_stems"}, {"on", true}}).value);
  // Exactly one new query, finished before the command replied.
  EXPECT_EQ(runs(), "asked hang-info\nkilled\nasked normal\n");
  EXPECT_TRUE(s.status()["supported"].get<bool>());

  reinstall("normal");
  deconstruct::on_load(*s.t.app, wav.string());
  // Polled, because the stems come on only after the background query has been answered.
  EXPECT_TRUE(eventually([&] {
    auto mix = s.status()["mix"];
    return mix.is_object() && mix["using"].get<bool>();
  }));
  ASSERT_TRUE(s.request({{"op", "set_auto_apply"}, {"on", false}}).value);
  fs::remove_all(dir);
}

// Requests that cannot be read are refused with a text naming the field or type at fault. The
// texts are compared in full, so a number is not taken for a boolean and a missing field gets no
// default.
TEST(Service, BadRequestsNameTheirFault) {
  Service s;
  struct Case {
    Json request;
    std::string error;
  } cases[] = {
      {{{"op", "set_stem"}}, "invalid args `request` for command `deconstruct`: missing field `id`"},
      {{{"op", "clear_cache"}}, "invalid args `request` for command `deconstruct`: missing field `all`"},
      {{{"op", "use_stems"}}, "invalid args `request` for command `deconstruct`: missing field `on`"},
      {{{"op", "use_stems"}, {"on", 1}}, "invalid args `request` for command `deconstruct`: invalid type: integer `1`, expected a boolean"},
      {{{"nop", 1}}, "invalid args `request` for command `deconstruct`: missing field `op`"},
  };
  for (auto& c : cases) {
    auto r = s.request(c.request);
    ASSERT_FALSE(r.value) << c.request.dump();
    EXPECT_EQ(r.value.error(), c.error);
  }
  auto r = s.request({{"op", "dance"}});
  ASSERT_FALSE(r.value);
  // Only the part naming the variant is compared, not the whole message.
  EXPECT_TRUE(r.value.error().find("unknown variant `dance`") != std::string::npos);
}

// The setting's file is written where the reader would read it back, and nowhere
// else: a FIFO, a folder or a link to either under its name is left as it is (a
// FIFO would hold the command up for good), while a link to a file is followed.
TEST(Service, TheSettingIsWrittenOnlyWhereItCanBeReadBack) {
  Service s;
  const auto file = s.t.app->dirs().config / "deconstruct.json";
  // Holds the targets of the links, so a case can tell whether the write went through the link or
  // replaced it.
  const auto elsewhere = make_temp_dir("deconstruct-config");
  const std::string written = "{\n  \"auto_apply\": true\n}";
  struct Case {
    // "make" puts something under the setting's name before the command, and "check" looks at what
    // stands there afterwards.
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a file", [&] { std::ofstream(file) << "{}"; }, [&] { EXPECT_EQ(slurp(file), written); }},
      {"a link to a file",
       [&] {
         std::ofstream(elsewhere / "kept.json") << "{}";
         fs::create_symlink(elsewhere / "kept.json", file);
       },
       [&] {
         // Still a link: the write reached its target and did not put a plain file in the link's
         // place.
         EXPECT_TRUE(fs::is_symlink(file));
         EXPECT_EQ(slurp(elsewhere / "kept.json"), written);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [&] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file))); }},
      {"a folder", [&] { fs::create_directory(file); }, [&] { EXPECT_TRUE(fs::is_directory(fs::symlink_status(file))); }},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
         fs::create_symlink(elsewhere / "pipe", file);
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(file));
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(elsewhere / "pipe")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target alone, which is why the other folder is emptied
    // separately.
    fs::remove_all(file);
    fs::remove_all(fs::path(file.string() + ".tmp"));
    for (auto& e : fs::directory_iterator(elsewhere)) fs::remove_all(e.path());
    c.make();
    // The command succeeds in each case, and the setting is on in the reply even where the file is
    // left unwritten.
    auto r = s.request({{"op", "set_auto_apply"}, {"on", true}});
    ASSERT_TRUE(r.value) << r.value.error();
    EXPECT_TRUE((*r.value)["auto_apply"].get<bool>());
    c.check();
  }
  // The last case leaves a link to a FIFO under the name; it goes first, so that switching the
  // setting off meets a free name.
  fs::remove_all(file);
  fs::remove_all(fs::path(file.string() + ".tmp"));
  fs::remove_all(elsewhere);
  ASSERT_TRUE(s.request({{"op", "set_auto_apply"}, {"on", false}}).value);
  fs::remove_all(file);
}

// The hand-off is raw 32-bit floats, left and right interleaved, at the track's own rate. Mono is
// doubled into both channels, and the caller removes the file.
TEST(HandOff, FramesOfTheDecodedTrack) {
  auto dir = make_temp_dir("stems-handoff");
  struct Case {
    std::uint16_t channels;
    std::uint32_t frames;
  } cases[] = {{2, 5}, {1, 7}};
  for (auto& c : cases) {
    auto wav = dir / "t.wav";
    // Each value tells its place: frame 0 holds 1000 on the left and 1007 on the right, frame 4
    // holds 5000 and 5007.
    write_wav(wav, 44100, c.channels, c.frames,
              [](std::uint32_t f, std::uint16_t ch) { return static_cast<std::int16_t>(1000 * (f + 1) + ch * 7); });
    std::atomic<bool> cancelled{false};
    auto r = deconstruct::decode_for_plugin(wav.string(), dir / "cache", cancelled);
    ASSERT_TRUE(std::holds_alternative<deconstruct::HandOff>(r));
    auto& h = std::get<deconstruct::HandOff>(r);
    EXPECT_EQ(h.sample_rate, 44100u);
    EXPECT_TRUE(h.path.filename().string().starts_with(".input-"));
    EXPECT_EQ(h.path.filename().string().size(), std::string(".input-0123456789abcdef.f32").size());
    auto bytes = slurp(h.path);
    // Two floats of 4 bytes make 8 bytes a frame: 5 stereo frames give 40 bytes, 7 mono frames 56.
    ASSERT_EQ(bytes.size(), c.frames * 8u);
    for (std::uint32_t f = 0; f < c.frames; ++f) {
      float lr[2];
      std::memcpy(lr, bytes.data() + f * 8, 8);
      // An exact comparison works because dividing by a power of two loses nothing here: 1000 /
      // 32768 is 0.030517578125.
      EXPECT_EQ(lr[0], (1000.0f * (f + 1)) / 32768.0f);
      EXPECT_EQ(lr[1], (1000.0f * (f + 1) + (c.channels == 2 ? 7 : 0)) / 32768.0f);
    }
    // Removed by hand, so that the count of leftovers further down starts from none.
    fs::remove(h.path);
  }
  // Past 1200 seconds nothing is handed over (a low rate keeps the fixture small).
  auto wav = dir / "t.wav";
  std::atomic<bool> go{false};
  // 1200000 frames at 1000 Hz are exactly 1200 s, the longest track accepted; the next one is a
  // second longer and is refused.
  write_wav(wav, 1000, 1, 1000 * 1200, [](std::uint32_t, std::uint16_t) { return std::int16_t(100); });
  auto fits = deconstruct::decode_for_plugin(wav.string(), dir / "cache", go);
  ASSERT_TRUE(std::holds_alternative<deconstruct::HandOff>(fits));
  fs::remove(std::get<deconstruct::HandOff>(fits).path);
  write_wav(wav, 1000, 1, 1000 * 1200 + 1000, [](std::uint32_t, std::uint16_t) { return std::int16_t(100); });
  auto long_one = deconstruct::decode_for_plugin(wav.string(), dir / "cache", go);
  ASSERT_TRUE(std::holds_alternative<std::string>(long_one));
  EXPECT_EQ(std::get<std::string>(long_one), "utwór jest za długi do analizy");
  std::ofstream(wav, std::ios::trunc) << "not audio";
  EXPECT_TRUE(std::holds_alternative<std::string>(deconstruct::decode_for_plugin(wav.string(), dir / "cache", go)));
  // Neither the refusal for length nor the unreadable file leaves anything behind. The folder may
  // also not exist, which counts as 0.
  EXPECT_EQ(fs::exists(dir / "cache") ? std::distance(fs::directory_iterator(dir / "cache"), {}) : 0, 0);

  // Set before the call, so the answer has to be Cancelled although the track itself is readable.
  std::atomic<bool> cancelled{true};
  write_wav(wav, 44100, 2, 5, [](std::uint32_t, std::uint16_t) { return std::int16_t(1); });
  EXPECT_TRUE(std::holds_alternative<deconstruct::Cancelled>(
      deconstruct::decode_for_plugin(wav.string(), dir / "cache", cancelled)));
  fs::remove_all(dir);
}

// Packets whose timestamps jump leave silence in the hand-off where nothing was
// decoded; the samples around the gap stay at their own frames.
TEST(HandOff, TimestampGapIsSilence) {
  auto dir = make_temp_dir("stems-gap");
  const std::string tone = "sine=frequency=100:sample_rate=8000:duration=1";
  const std::vector<std::string> pcm = {"-c:a", "pcm_s16le", "-ac", "2"};
  auto whole = dir / "whole.mka", gap = dir / "gap.mka";
  // Both files get the same codec and channel options after their own filter, so they differ just
  // in the dropped blocks.
  auto with = [&](std::vector<std::string> filter) {
    filter.insert(filter.end(), pcm.begin(), pcm.end());
    return filter;
  };
  // Blocks of 800 samples last 0.1 s at 8000 Hz, so the filter below drops whole blocks: those
  // starting at 0.3 s and 0.4 s. The block at 0.5 s lies past 0.49 and stays.
  ASSERT_TRUE(audio::test::ffmpeg_make(tone, with({"-af", "asetnsamples=n=800"}), whole.string()));
  // Frames 2400 to 3999 (0.3 s to 0.5 s) are dropped, their timestamps kept.
  ASSERT_TRUE(audio::test::ffmpeg_make(
      tone, with({"-af", "asetnsamples=n=800,aselect='not(between(t,0.3,0.49))'"}), gap.string()));
  std::atomic<bool> go{false};
  auto decode = [&](const fs::path& p) {
    auto r = deconstruct::decode_for_plugin(p.string(), dir / "cache", go);
    EXPECT_TRUE(std::holds_alternative<deconstruct::HandOff>(r));
    // The empty vector makes the size checks below stop the test.
    if (!std::holds_alternative<deconstruct::HandOff>(r)) return std::vector<float>{};
    auto bytes = slurp(std::get<deconstruct::HandOff>(r).path);
    fs::remove(std::get<deconstruct::HandOff>(r).path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  };
  auto a = decode(whole), b = decode(gap);
  ASSERT_EQ(a.size(), 8000u * 2);
  // The gap does not shorten the result: one second is 8000 frames, or 16000 floats, in both
  // files.
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Indexes count floats, two a frame, so the silence runs from 4800 up to 7999.
    const bool dropped = i >= 2400 * 2 && i < 4000 * 2;
    ASSERT_EQ(b[i], dropped ? 0.0f : a[i]) << "sample " << i;
  }
  fs::remove_all(dir);
}
