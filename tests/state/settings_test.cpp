// The settings commands through the real dispatcher, their events and saves, and
// applying a loaded record.
#include <gtest/gtest.h>

#include "state/apply.hpp"
#include "state/screen.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
using namespace quelp::state;
using quelp::testing::call;
using quelp::testing::Recorder;
using quelp::testing::test_app;
using Json = nlohmann::ordered_json;

namespace {

// Events outside this list are not recorded, so an empty take() says nothing about screen:kind,
// for example.
const std::vector<std::string> kEvents = {"settings:restored", "settings:lang", "settings:grip", "settings:thumb",
                                          "screen:style", "screen:vis", "visualisation:active"};

// The full settings:restored payload for freshly reset settings, with the given keys replaced.
// Ordered JSON objects compare by key order too, so the keys must stand in the order in which the
// program writes them. Replacing a value keeps its key's place.
Json restored_json(std::initializer_list<std::pair<const char*, Json>> changes) {
  Json j = {{"countdown", false}, {"shuffle", false}, {"repeat", false}, {"visual", 0}, {"peaks", true},
            {"echo", true},       {"falloff", 1},     {"grip", 100},     {"round", false}, {"lang", "pl"}};
  for (auto& [k, v] : changes) j[k] = v;
  return j;
}

}  // namespace

// Numbers of the right type but out of range are stored clamped: mode 7 becomes 3, falloff 9
// becomes 2, grip 0 becomes 100 and 255 becomes 150. A language other than exactly "en" becomes
// "pl". Answers and events carry the corrected value, not the one sent. Switching the
// visualisation on is the one case here that asks for no save.
TEST(SettingsCommands, EachSetterStoresBroadcastsSavesAndAnswers) {
  auto& t = test_app();
  struct Case {
    const char* command;
    Json args;
    Json answer;
    std::vector<std::pair<std::string, Json>> events;
    bool saves;
    // Null where no single getter covers what the command stores, and the read-back is then
    // skipped.
    const char* getter;  // reads the stored value back
    Json stored;
  } cases[] = {
      {"set_visualiser_mode", {{"value", 2}}, nullptr, {}, true, "visualiser_mode", 2},
      {"set_visualiser_mode", {{"value", 7}}, nullptr, {}, true, "visualiser_mode", 3},
      {"visual_style_set", {{"peaks", false}, {"echo", true}, {"falloff", 9}}, nullptr,
       {{"settings:restored", restored_json({{"peaks", false}, {"falloff", 2}})}}, true, nullptr, nullptr},
      {"slider_grip_set", {{"value", 0}}, 100, {{"settings:grip", 100}}, true, "slider_grip", 100},
      {"slider_grip_set", {{"value", 255}}, 150, {{"settings:grip", 150}}, true, "slider_grip", 150},
      {"slider_grip_set", {{"value", 120}}, 120, {{"settings:grip", 120}}, true, "slider_grip", 120},
      {"slider_round_set", {{"value", true}}, true, {{"settings:thumb", true}}, true, "slider_round", true},
      {"language_set", {{"value", "en"}}, "en", {{"settings:lang", "en"}}, true, "language", "en"},
      {"language_set", {{"value", "EN"}}, "pl", {{"settings:lang", "pl"}}, true, "language", "pl"},
      {"language_set", {{"value", "en "}}, "pl", {{"settings:lang", "pl"}}, true, "language", "pl"},
      {"skip_silence_set", {{"value", false}}, false, {}, true, "skip_silence", false},
      {"level_match_set", {{"value", true}}, true, {}, true, "level_match", true},
      {"set_clock_countdown", {{"value", true}}, nullptr, {}, true, "clock_countdown", true},
      {"set_playback_modes", {{"shuffle", true}, {"repeat", false}}, nullptr, {}, true, "playback_modes",
       {{"shuffle", true}, {"repeat", false}}},
      {"screen_crt_set", {{"value", true}}, true, {{"screen:style", true}}, true, "screen_crt", true},
      {"screen_vis_set", {{"value", true}}, true, {{"screen:vis", true}}, true, "screen_vis", true},
      {"visualisation_active_set", {{"value", true}}, true, {{"visualisation:active", true}}, false,
       "visualisation_active", true},
      {"eq_save", {}, nullptr, {}, true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The inner parentheses make a std::string first, since two plain character pointers cannot be
    // added.
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    // Every case starts from the defaults, so the restored payload differs from them only by that
    // case's own changes.
    quelp::testing::reset_settings(t.app->state<Settings>());
    Recorder rec(*t.app, kEvents);
    const auto saves = save_requests();
    auto reply = call(t, c.command, c.args);
    // An unregistered command shows up here, apart from one that ran and failed.
    ASSERT_TRUE(reply.known);
    ASSERT_TRUE(reply.value.has_value()) << reply.value.error();
    EXPECT_EQ(*reply.value, c.answer);
    EXPECT_EQ(rec.take(), c.events);
    EXPECT_EQ(save_requests(), saves + (c.saves ? 1 : 0));
    if (c.getter) {
      auto got = call(t, c.getter);
      ASSERT_TRUE(got.value.has_value());
      EXPECT_EQ(*got.value, c.stored);
      EXPECT_EQ(save_requests(), saves + (c.saves ? 1 : 0));  // getters never save
    }
  }
}

// The type's range is enforced with an error, the setting's own range by clamping: 256 does not
// fit a u8 and is refused, while 255 is accepted for the grip and becomes 150. The error texts are
// compared in full, so their wording is fixed here.
TEST(SettingsCommands, BadArgumentsAreRefusedBeforeAnythingChanges) {
  auto& t = test_app();
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"set_visualiser_mode", {{"value", 256}},
       "invalid args `value` for command `set_visualiser_mode`: invalid value: integer `256`, expected u8"},
      {"slider_grip_set", {{"value", -1}},
       "invalid args `value` for command `slider_grip_set`: invalid value: integer `-1`, expected u8"},
      {"language_set", {{"value", 1}},
       "invalid args `value` for command `language_set`: invalid type: integer `1`, expected a string"},
      {"screen_vis_set", {{"value", "true"}},
       "invalid args `value` for command `screen_vis_set`: invalid type: string \"true\", expected a boolean"},
      // The first bad argument ends the call; the later ones are not read.
      {"visual_style_set", {{"peaks", 1}},
       "invalid args `peaks` for command `visual_style_set`: invalid type: integer `1`, expected a boolean"},
      {"visual_style_set", {{"peaks", true}, {"echo", true}},
       "invalid args `falloff` for command `visual_style_set`: command visual_style_set missing required key "
       "falloff"},
      {"set_playback_modes", {{"shuffle", true}},
       "invalid args `repeat` for command `set_playback_modes`: command set_playback_modes missing required key "
       "repeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    quelp::testing::reset_settings(t.app->state<Settings>());
    Recorder rec(*t.app, kEvents);
    const auto saves = save_requests();
    auto reply = call(t, c.command, c.args);
    ASSERT_FALSE(reply.value.has_value());
    EXPECT_EQ(reply.value.error(), c.error);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(save_requests(), saves);
    // Catches a half-applied call: with `peaks` and `echo` valid but `falloff` missing, neither of
    // the first two may have been stored.
    EXPECT_EQ(restored_of(t.app->state<Settings>()), Restored{});
  }
}

// Null tells a caller that the saved state is not in place yet. After apply(), the snapshot and
// the settings:restored event carry the same payload, so either one will do.
TEST(SettingsSnapshot, IsNullUntilTheStateIsAppliedThenMatchesTheBroadcast) {
  auto& t = test_app();
  auto& s = t.app->state<Settings>();
  quelp::testing::reset_settings(s);
  auto before = call(t, "settings_snapshot");
  ASSERT_TRUE(before.value.has_value());
  EXPECT_TRUE(before.value->is_null());

  Recorder rec(*t.app, kEvents);
  Persisted record;
  // Above the top of the range, so the payload must show 150: it is built from the corrected
  // settings, not from the raw record.
  record.grip = 200;
  record.lang = "en";
  record.shuffle = true;
  apply(*t.app, record);
  auto events = rec.take();
  // One event for the whole record: the language and the grip are not announced separately.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "settings:restored");
  auto after = call(t, "settings_snapshot");
  EXPECT_EQ(*after.value, events[0].second);
  EXPECT_EQ(*after.value, restored_json({{"grip", 150}, {"lang", "en"}, {"shuffle", true}}));
}

// A language without texts of its own, such as "de", gets the first text, the Polish one.
TEST(Language, MsgPicksEnglishOnlyForExactlyEn) {
  auto& t = test_app();
  auto& s = t.app->state<Settings>();
  for (auto [lang, want] : std::vector<std::pair<const char*, const char*>>{
           {"pl", "tak"}, {"en", "yes"}, {"de", "tak"}}) {
    if (auto l = s.lang.lock()) *l = lang;
    EXPECT_EQ(msg(*t.app, "tak", "yes"), want) << lang;
  }
}

// Nothing here lifts the poison, so the test asks for an app under a name of its own.
TEST(Language, APoisonedLockReadsPolishAndSetStillBroadcastsAndSaves) {
  auto& t = test_app("poisoned-language");
  auto& s = t.app->state<Settings>();
  s.lang.poison_for_test();
  EXPECT_EQ(language_of(*t.app), "pl");
  Recorder rec(*t.app, kEvents);
  const auto saves = save_requests();
  auto reply = call(t, "language_set", {{"value", "en"}});
  // The answer, the event and the save follow the requested language although it could not be
  // stored. Reading it afterwards still gives "pl".
  EXPECT_EQ(*reply.value, "en");
  EXPECT_EQ(rec.take(), (std::vector<std::pair<std::string, Json>>{{"settings:lang", "en"}}));
  EXPECT_EQ(save_requests(), saves + 1);
  EXPECT_EQ(language_of(*t.app), "pl");
}

// A loaded record is corrected rather than refused. Grip and falloff go to the nearest limit (90
// to 100, 9 to 2), but an impossible visual mode goes back to 0, whereas the setter would turn 7
// into 3.
TEST(Apply, CorrectsRangesAndRestoresTheQueue) {
  auto& t = test_app();
  auto& s = t.app->state<Settings>();
  quelp::testing::reset_settings(s);
  Persisted record;
  record.grip = 90;
  record.visual = 7;
  record.falloff = 9;
  record.lang = "de";
  record.skip_silence = false;
  record.vis = true;
  // Titles as the start-up re-titling gives them for missing files, so its pass changes nothing.
  record.entries = {{"/a", "a", 1, playlist::Source::Local}, {"/b", "b", 2, playlist::Source::Local}};
  // Past the end of a queue of two, so no entry is current afterwards. The entries themselves are
  // kept.
  record.current = 5;
  apply(*t.app, record);
  EXPECT_EQ(get(s.grip), 100);
  EXPECT_EQ(get(s.visual), 0);
  EXPECT_EQ(get(s.falloff), 2);
  EXPECT_EQ(language_of(s), "pl");
  EXPECT_FALSE(on(s.skip_silence));
  EXPECT_TRUE(on(s.vis));
  EXPECT_TRUE(on(s.restored));
  auto view = t.app->state<playlist::Playlist>().view();
  EXPECT_EQ(view.entries, record.entries);
  EXPECT_EQ(view.current, std::nullopt);

  record.grip = 200;
  // The last valid index of the two entries, which is kept as it is.
  record.current = 1;
  apply(*t.app, record);
  EXPECT_EQ(get(s.grip), 150);
  EXPECT_EQ(t.app->state<playlist::Playlist>().view().current, 1u);
}

// A text that is well formed wins over the number, even if no such kind is known, as the 64
// letters show. A missing or malformed text falls back to the number: 65 letters with kind 4 give
// "scope". Numbers from 140 up give "random", 139 being the last one here with a name of its own.
TEST(Apply, TheVisualKindComesFromTheTextOrTheLegacyNumber) {
  auto& t = test_app();
  struct Case {
    std::optional<std::string> screen;
    std::uint8_t kind;
    const char* want;
  } cases[] = {
      {"eclipse", 5, "eclipse"},
      {std::nullopt, 2, "barsFire"},
      {std::nullopt, 33, "logo"},
      {std::nullopt, 139, "saturnIce"},
      {std::nullopt, 140, "random"},
      {std::nullopt, 200, "random"},
      {std::string(65, 'a'), 4, "scope"},
      {std::string(64, 'a'), 4, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"", 1, "bars"},
      {"two words", 0, "random"},
      {"dot.ted", 6, "waterfall"},
      {"ż", 7, "sonogram"},
      {"under_score-9", 0, "under_score-9"},
  };
  // There is no reset between the cases, so each apply() has to replace the kind left by the one
  // before.
  for (const auto& c : cases) {
    Persisted record;
    record.screen = c.screen;
    record.kind = c.kind;
    apply(*t.app, record);
    // Without the int(), the 8-bit number would be printed as a character.
    EXPECT_EQ(current_kind(*t.app), c.want) << (c.screen ? *c.screen : "null") << " " << int(c.kind);
  }
}
