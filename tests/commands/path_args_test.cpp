// Path arguments: a NUL byte inside a path would end the name early at the
// system call, so the command would act on another file than the one named.
// Every command that takes a path refuses it before touching anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "audio/support.hpp"
#include "playlist/playlist.hpp"
#include "skins/skins.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
using quelp::testing::test_app;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Sends one command to the application's own registry, so the real handlers run, and waits for the
// answer without a time limit; the command must therefore exist and reply. The test below uses it
// to pass paths with a NUL byte, then checks that the files and the playlist are as they were.
Result<Json> call(const std::string& command, Json args) {
  auto& t = test_app();
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  shell::Invoke invoke{command, std::move(args), "main",
                       [promise](Result<Json> v) { promise->set_value(std::move(v)); }};
  EXPECT_TRUE(t.registry->dispatch(*t.app, invoke)) << command;
  return future.get();
}

// Gives an empty string when the file cannot be opened, so a deleted file also differs from the
// bytes saved earlier.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The byte is added as a one-character string because a "\0" literal would be read as an empty C
// string and add nothing.
std::string nul(const std::string& before, const std::string& after) { return before + std::string(1, '\0') + after; }

}  // namespace

TEST(PathArguments, ANulByteIsRefusedBeforeAnyFileIsTouched) {
  audio::test::TempDir dir;
  const std::string tone = dir.file("tone.mp3");
  // Version 0 leaves out the ID3v2 header, so the file has no title for the final tags_read to
  // find.
  ASSERT_TRUE(audio::test::ffmpeg_make("sine=f=440:d=1", {"-c:a", "libmp3lame", "-id3v2_version", "0"}, tone));
  const std::string tone_bytes = bytes_of(tone);
  auto skins = skins::user_dir(*test_app().app);
  ASSERT_TRUE(skins);
  fs::create_directories(*skins / "victim");
  std::ofstream(*skins / "victim" / "skin.json") << R"({"name":"Ofiara"})";

  const std::string cut_name = nul(tone, ".txt");  // the system would see tone.mp3
  const std::string detail = "invalid value: a string with a NUL byte, expected a path";
  // key is the argument the error must name. It is not always a path: skin_remove takes an id, and
  // playlist_add a list whose first entry is valid, so the unchanged entry count shows that
  // nothing was added before the refusal.
  struct Case {
    const char* command;
    const char* key;
    Json args;
  } cases[] = {
      {"tags_read", "path", {{"path", cut_name}}},
      {"tags_write", "path", {{"path", cut_name}, {"tags", {{"title", "Nadpisany"}}}}},
      {"cover", "path", {{"path", cut_name}}},
      {"audio_load", "path", {{"path", cut_name}}},
      {"playlist_add", "paths", {{"paths", {tone, cut_name}}}},
      {"skin_install", "path", {{"path", nul((*skins / "victim").string(), "/skin.json")}}},
      {"skin_remove", "id", {{"id", nul("disk:victim", "x")}}},
      {"reveal", "path", {{"path", nul("", dir.file("x.mp3"))}}},
  };
  // The playlist belongs to the shared application and need not be empty, so the count is compared
  // with this starting value, not with zero.
  const auto queue_before = test_app().app->state<playlist::Playlist>().view().entries.size();
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.has_value()) << r->dump();
    // error() may be read only when there is no value. The check above does not end the test, so
    // the remaining cases still run.
    if (!r.has_value()) {
      EXPECT_EQ(r.error(), std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + detail);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole MP3 file.
    EXPECT_TRUE(bytes_of(tone) == tone_bytes) << "tone.mp3 was rewritten";
    EXPECT_TRUE(fs::exists(*skins / "victim" / "skin.json"));
    EXPECT_EQ(test_app().app->state<playlist::Playlist>().view().entries.size(), queue_before);
  }
  // The same paths without the NUL byte are read as they stand.
  auto read = call("tags_read", {{"path", tone}});
  // Success here shows that the refusals came from the NUL byte and not from the file itself.
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)["title"], "");
}
