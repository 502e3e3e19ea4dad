/*
 * Runs tags_read and tags_write through the command dispatcher on freshly made audio files and
 * checks both the answers and what is left on disk. Each test makes its own folder, copies a
 * generated file into it and sends JSON arguments as a window would. Bad arguments come back as
 * errors, while an unreadable path given to tags_read does not.
 */
#include <gtest/gtest.h>

#include "tags/audio_files.hpp"
#include "tags/tags.hpp"

using namespace fixtures;

namespace {
// Key order matters here, because ordered_json compares objects as sequences.
const nlohmann::ordered_json kEmpty = {{"artist", ""}, {"title", ""}, {"album", ""},
                               {"year", ""},   {"genre", ""}, {"track", ""}};
}

TEST(TagCommands, ReadAnswersTheTagsAndNeverFails) {
  auto dir = folder("read");
  auto file = flac(dir);
  Commands c;
  auto r = c.call("tags_read", {{"path", file.string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, quelp::tags::to_json(kOld));
  // A missing file and a folder both count as success with six empty texts; only malformed
  // arguments give an error.
  EXPECT_EQ(c.call("tags_read", {{"path", (dir / "missing.flac").string()}}), kEmpty);
  EXPECT_EQ(c.call("tags_read", {{"path", dir.string()}}), kEmpty);
  EXPECT_EQ(c.call("tags_read", nlohmann::ordered_json::object()).error(),
            "invalid args `path` for command `tags_read`: command tags_read missing required key path");
  EXPECT_EQ(c.call("tags_read", {{"path", 3}}).error(),
            "invalid args `path` for command `tags_read`: invalid type: integer `3`, expected a string");
}

TEST(TagCommands, WriteAnswersTheNewTitleOrTheError) {
  auto dir = folder("write");
  auto file = opus(dir);
  Commands c;
  // The spaces around X must be trimmed, and the unknown key is ignored even though its value is a
  // number.
  auto r = c.call("tags_write", {{"path", file.string()}, {"tags", {{"artist", " X "}, {"title", "Y"}, {"extra", 1}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "X \u2014 Y");
  // Absent keys are empty texts: everything but artist and title went.
  EXPECT_EQ(quelp::tags::read(file), (quelp::tags::Tags{"X", "Y", "", "", "", ""}));

  // Taken after the successful write, so the rejected calls below must leave these exact bytes.
  auto before = bytes_of(file);
  EXPECT_EQ(c.call("tags_write", {{"path", file.string()}, {"tags", {{"year", 2020}}}}).error(),
            "invalid args `tags` for command `tags_write`: invalid type: integer `2020`, expected a string");
  EXPECT_EQ(c.call("tags_write", {{"path", file.string()}}).error(),
            "invalid args `tags` for command `tags_write`: command tags_write missing required key tags");
  EXPECT_EQ(c.call("tags_write", {{"tags", nlohmann::ordered_json::object()}}).error(),
            "invalid args `path` for command `tags_write`: command tags_write missing required key path");
  EXPECT_EQ(bytes_of(file), before);

  // An empty tags object is a valid argument, so this refusal comes from the file's format.
  auto mkv = tone(dir / "a.mkv", {"-c:a", "libopus"});
  EXPECT_EQ(c.call("tags_write", {{"path", mkv.string()}, {"tags", nlohmann::ordered_json::object()}}).error(),
            "nie mogę otworzyć pliku: pliki Matroska i WebM mają znaczniki tylko do odczytu");
}
