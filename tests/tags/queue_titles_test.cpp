// Re-titling queue entries from their tags.
#include <gtest/gtest.h>

#include "playlist/playlist.hpp"
#include "support/app_fixture.hpp"
#include "tags/audio_files.hpp"
#include "tags/tags.hpp"

using namespace fixtures;
using quelp::playlist::Entry;
using quelp::playlist::Source;

namespace {

quelp::playlist::Playlist& queue(quelp::testing::TestApp& t) { return t.app->state<quelp::playlist::Playlist>(); }

// Copies the titles in queue order, so comparing the result with a whole vector checks the number
// of entries and each one's position too.
std::vector<std::string> titles(quelp::testing::TestApp& t) {
  std::vector<std::string> out;
  for (auto& e : queue(t).view().entries) out.push_back(e.title);
  return out;
}

}  // namespace

TEST(QueueTitles, PassRetitlesLocalEntriesThatDifferFromTheirTags) {
  auto& t = quelp::testing::test_app("tags");
  auto dir = folder("pass");
  auto tagged = flac(dir);
  auto plain = tone(dir / "plain song.wav", {"-c:a", "pcm_s16le"});
  // Two entries share the tagged file's path and both must change, while the web entry keeps
  // "Video". The 1 is the index of the current entry, which must still be 1 in the event.
  queue(t).restore(
      {Entry{tagged.string(), "old", 1.0, Source::Local}, Entry{plain.string(), "plain song", 1.0, Source::Local},
       Entry{"https://www.youtube.com/watch?v=abc", "Video", 3.0, Source::Youtube},
       Entry{tagged.string(), "old too", 1.0, Source::Local}},
      1);
  // Made after the restore, so it counts just what the passes send.
  quelp::testing::Recorder events(*t.app, {"playlist:changed"});
  // Both entries of the tagged file count; the untagged one already has its stem.
  EXPECT_EQ(quelp::tags::refresh_pass(*t.app), 2u);
  const std::string want = kOld.artist + " \u2014 " + kOld.title;
  EXPECT_EQ(titles(t), (std::vector<std::string>{want, "plain song", "Video", want}));
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["entries"][0]["title"], want);
  EXPECT_EQ(sent[0].second["current"], 1);
  // Titles that already match: no event.
  EXPECT_EQ(quelp::tags::refresh_pass(*t.app), 0u);
  // The first take() has already emptied the recorder, so an event here would come from the second
  // pass.
  EXPECT_TRUE(events.take().empty());
  quelp::testing::settle_saves();
}

TEST(QueueTitles, WriteRetitlesEveryEntryOfThatPathAndBroadcasts) {
  auto& t = quelp::testing::test_app("tags");
  auto dir = folder("write");
  auto file = m4a(dir);
  auto other = opus(dir);
  queue(t).restore({Entry{file.string(), "a", 1.0, Source::Local}, Entry{other.string(), "b", 1.0, Source::Local},
                    Entry{file.string(), "c", 1.0, Source::Local}},
                   std::nullopt);
  quelp::testing::Recorder events(*t.app, {"playlist:changed"});
  // Only the title is passed and fields left out count as empty: the artist in the m4a file goes,
  // so the label is "Nowy" alone.
  auto r = quelp::testing::call(t, "tags_write", {{"path", file.string()}, {"tags", {{"title", "Nowy"}}}});
  ASSERT_TRUE(r.value.has_value()) << r.value.error();
  EXPECT_EQ(*r.value, "Nowy");
  EXPECT_EQ(titles(t), (std::vector<std::string>{"Nowy", "b", "Nowy"}));
  EXPECT_EQ(events.take().size(), 1u);
  // A failed write leaves the queue and sends nothing.
  auto bad = quelp::testing::call(t, "tags_write", {{"path", (dir / "gone.mp3").string()}, {"tags", {{"title", "X"}}}});
  EXPECT_FALSE(bad.value.has_value());
  EXPECT_EQ(titles(t), (std::vector<std::string>{"Nowy", "b", "Nowy"}));
  EXPECT_TRUE(events.take().empty());
  quelp::testing::settle_saves();
}

TEST(QueueTitles, RefreshRunsOnItsOwnThreadAndReturnsAtOnce) {
  auto& t = quelp::testing::test_app("tags");
  auto dir = folder("thread");
  auto file = vorbis(dir);
  queue(t).restore({Entry{file.string(), "stale", 1.0, Source::Local}}, 0);
  std::promise<void> changed;
  // A promise can be set only once, which fits here because refreshing one stale entry sends one
  // event. The callback refers to this local promise, so unlisten has to run before the test
  // returns.
  auto id = t.app->listen("playlist:changed", [&](const nlohmann::ordered_json&) { changed.set_value(); });
  quelp::tags::refresh(*t.app);
  // refresh may return before the queue has changed, so the titles are compared only after this
  // wait. It ends at the event or after ten seconds.
  EXPECT_EQ(changed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.app->unlisten(id);
  EXPECT_EQ(titles(t), (std::vector<std::string>{kOld.artist + " \u2014 " + kOld.title}));
  quelp::testing::settle_saves();
}
