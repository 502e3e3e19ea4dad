// The dispatcher: name lookup, argument readers and their texts, where commands
// run and how failures are answered.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/app_fixture.hpp"

using namespace quelp;
using quelp::testing::test_app;
using Json = nlohmann::ordered_json;
using ipc::Answer;
using ipc::Call;

namespace {

// Pairs what the registry's dispatch returned (known) with the reply passed to the call's
// callback. The tests fill a registry or take the application's own, send a command through run,
// then compare value with an expected JSON or error text. When known is false, value keeps its
// default, a successful null, so known has to be checked first.
struct Answered {
  bool known;
  Result<Json> value = Json();
};

// Turns the callback style of dispatch into a plain return value. The callback holds the promise
// through a shared pointer, so a reply that comes after the ten second limit still finds it alive.
// A null args is replaced by an empty object before the call is made.
Answered run(shell::App& app, const ipc::Registry& r, const std::string& command, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  shell::Invoke invoke{command, args.is_null() ? Json::object() : std::move(args), "main",
                       [promise](Result<Json> v) { promise->set_value(std::move(v)); }};
  Answered out{r.dispatch(app, invoke)};
  // An unknown name is reported by the return value alone, so waiting on the future here would
  // just run into the time limit.
  if (!out.known) return out;
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no answer");
  out.value = future.get();
  return out;
}

}  // namespace

// Pins the size of the command table. 13 + 70 + 24 = 107, so the three run kinds account for all
// entries, and adding, removing or moving a command between kinds means changing these numbers.
TEST(CommandTable, HoldsEveryNameWithItsRunKind) {
  ipc::Registry r;
  std::map<ipc::Run, int> kinds;
  for (const auto& [name, entry] : r.entries()) {
    ++kinds[entry.run];
    EXPECT_GE(name.size(), 4u) << name;
    EXPECT_LE(name.size(), 24u) << name;
  }
  EXPECT_EQ(r.entries().size(), 107u);
  EXPECT_EQ(kinds[ipc::Run::Inline], 13);
  EXPECT_EQ(kinds[ipc::Run::Sync], 70);
  EXPECT_EQ(kinds[ipc::Run::Async], 24);
  // Filling a name outside the table, or with the wrong run kind, is a programming error.
  EXPECT_THROW(r.sync("playlist_shuffle", [](Call&) -> Answer { return Json(); }), std::logic_error);
  // Both names are in the table, but audio_load is an async command and audio_play a sync one, so
  // each is filled here with the wrong kind. The line before tries a name the table lacks.
  EXPECT_THROW(r.sync("audio_load", [](Call&) -> Answer { return Json(); }), std::logic_error);
  EXPECT_THROW(r.async("audio_play", [](Call&) {}), std::logic_error);
}

// Names are matched byte for byte: other case, an added space or newline, a prefix and the empty
// string all fail. These calls go through the application's dispatch_invoke, which answers with
// the "not found" text when the name is unknown, whereas run calls the registry directly.
TEST(CommandTable, OnlyTheExactNamesAreKnown) {
  auto& t = test_app();
  t.app->on_invoke([&](shell::Invoke& call) { return t.registry->dispatch(*t.app, call); });
  for (const char* name : {"Quit", "QUIT", "quit ", " quit", "qui", "", "playlist_view\n", "plugin:app|version"}) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    // Capturing the promise by reference is enough here, because f.get() blocks within the same
    // loop pass until the callback has run.
    t.app->dispatch_invoke(shell::Invoke{name, Json::object(), "main", [&p](Result<Json> v) { p.set_value(v); }});
    auto v = f.get();
    ASSERT_FALSE(v.has_value()) << name;
    EXPECT_EQ(v.error(), std::string("Command ") + name + " not found");
  }
  // The counterpart of "playlist_view\n" above: without the newline the same name is found.
  EXPECT_TRUE(run(*t.app, *t.registry, "playlist_view").known);
}

// A new registry already lists the names of the table, but without handlers. Dispatching one of
// them therefore still counts as known, and the missing handler shows up as an error in the
// answer.
TEST(CommandTable, ANameNoModuleFilledSaysItIsNotAvailable) {
  auto& t = test_app();
  ipc::Registry empty;
  for (const auto& [name, entry] : empty.entries()) {
    auto a = run(*t.app, empty, name);
    ASSERT_TRUE(a.known) << name;
    ASSERT_FALSE(a.value.has_value()) << name;
    EXPECT_EQ(a.value.error(), "polecenie " + name + " nie jest dostępne w tej wersji programu");
  }
}

// Fills a registry of its own with echo handlers, so the cases check just the argument readers and
// not what the real commands do. The names must still come from the table, since filling any other
// throws.
TEST(Arguments, EveryTypeWordIsReadAndCheckedWithAStableText) {
  auto& t = test_app();
  ipc::Registry r;
  // Handlers that echo what they read.
  r.sync("reveal", [](Call& c) -> Answer { return Json(c.arg<std::string>("path")); });
  r.sync("eq_on_set", [](Call& c) -> Answer { return Json(c.arg<bool>("value")); });
  r.sync("set_visualiser_mode", [](Call& c) -> Answer { return Json(c.arg<std::uint8_t>("value")); });
  r.sync("library_remove", [](Call& c) -> Answer { return Json(c.arg<std::uint64_t>("id")); });
  r.sync("playlist_select", [](Call& c) -> Answer { return Json(c.arg<ipc::Index>("index").value); });
  // 0.7 read as a float and simply widened to double would be about 0.69999999, which differs from
  // the expected Json(0.7). json::f32 gives back the short decimal value, so the comparison can be
  // exact.
  r.sync("audio_set_volume", [](Call& c) -> Answer { return Json(json::f32(c.arg<float>("value"))); });
  r.sync("audio_seek", [](Call& c) -> Answer { return Json(c.arg<double>("seconds")); });
  r.sync("library_create", [](Call& c) -> Answer {
    // opt yields an empty optional for an absent or null key, which is echoed as null. A value of
    // the wrong type is still an error: the text "3" is refused, not taken as absent.
    auto parent = c.opt<std::uint64_t>("parent");
    auto name = c.arg<std::string>("name");
    return Json{{"parent", parent ? Json(*parent) : Json()}, {"name", name}};
  });
  r.sync("eq_set", [](Call& c) -> Answer {
    // The order of the reads decides which error is answered. One case sends a text preamp and no
    // bands at all and expects the complaint about preamp, so reading bands first would fail it.
    auto preamp = c.arg<float>("preamp");
    auto bands = c.arg<std::vector<float>>("bands");
    Json out = Json::array();
    out.push_back(json::f32(preamp));
    for (float b : bands) out.push_back(json::f32(b));
    return out;
  });
  r.sync("youtube_adopt", [](Call& c) -> Answer {
    auto list = c.arg<std::string>("list");
    // arg_with hands the raw JSON to the given reader and puts its own "invalid args" prefix
    // before the reader's error text. A missing key is reported as such, not as a wrong type. For
    // [1, 2] the reader returns 2, the number of elements.
    auto tracks = c.arg_with("tracks", [](const Json& v) -> Result<std::size_t> {
      if (!v.is_array()) return fail("invalid type: " + json::kind_of(v) + ", expected a sequence");
      return v.size();
    });
    return Json{{"list", list}, {"tracks", tracks}};
  });

  // want holds either the expected JSON or the expected error, so one table covers accepted and
  // refused input. The error texts are compared whole, so any change of wording in a reader shows
  // up here.
  struct Case {
    const char* command;
    Json args;
    Result<Json> want;
  } cases[] = {
      {"reveal", {{"path", "/a b/ż.mp3"}}, Json("/a b/ż.mp3")},
      {"reveal", {{"path", 5}}, fail("invalid args `path` for command `reveal`: invalid type: integer `5`, expected a string")},
      {"reveal", {{"path", Json::array()}}, fail("invalid args `path` for command `reveal`: invalid type: sequence, expected a string")},
      {"eq_on_set", {{"value", true}}, Json(true)},
      {"eq_on_set", {{"value", 1}}, fail("invalid args `value` for command `eq_on_set`: invalid type: integer `1`, expected a boolean")},
      {"set_visualiser_mode", {{"value", 255}}, Json(255)},
      {"set_visualiser_mode", {{"value", 256}}, fail("invalid args `value` for command `set_visualiser_mode`: invalid value: integer `256`, expected u8")},
      {"set_visualiser_mode", {{"value", 2.0}}, fail("invalid args `value` for command `set_visualiser_mode`: invalid type: floating point `2.0`, expected u8")},
      {"library_remove", {{"id", 18446744073709551615ull}}, Json(18446744073709551615ull)},
      {"library_remove", {{"id", -3}}, fail("invalid args `id` for command `library_remove`: invalid value: integer `-3`, expected u64")},
      {"playlist_select", {{"index", 4}}, Json(4)},
      {"playlist_select", {{"index", -1}}, fail("invalid args `index` for command `playlist_select`: invalid value: integer `-1`, expected usize")},
      {"audio_set_volume", {{"value", 0.7}}, Json(0.7)},
      {"audio_set_volume", {{"value", 1}}, Json(1.0)},
      {"audio_set_volume", {{"value", 1e300}}, fail("invalid args `value` for command `audio_set_volume`: invalid value: floating point `1e+300`, expected f32")},
      {"audio_set_volume", {{"value", "0.5"}}, fail("invalid args `value` for command `audio_set_volume`: invalid type: string \"0.5\", expected f32")},
      {"audio_seek", {{"seconds", 12.25}}, Json(12.25)},
      {"audio_seek", {{"seconds", nullptr}}, fail("invalid args `seconds` for command `audio_seek`: invalid type: null, expected f64")},
      {"audio_seek", Json::object(), fail("invalid args `seconds` for command `audio_seek`: command audio_seek missing required key seconds")},
      // optional: missing and null alike
      {"library_create", {{"name", "Nowa"}}, Json{{"parent", nullptr}, {"name", "Nowa"}}},
      {"library_create", {{"name", "Nowa"}, {"parent", nullptr}}, Json{{"parent", nullptr}, {"name", "Nowa"}}},
      {"library_create", {{"name", "Nowa"}, {"parent", 3}}, Json{{"parent", 3}, {"name", "Nowa"}}},
      {"library_create", {{"parent", "3"}, {"name", "Nowa"}}, fail("invalid args `parent` for command `library_create`: invalid type: string \"3\", expected u64")},
      {"library_create", {{"parent", 3}}, fail("invalid args `name` for command `library_create`: command library_create missing required key name")},
      // lists
      {"eq_set", {{"preamp", -1.5}, {"bands", {0.1, 2, -12}}}, Json{-1.5, 0.1, 2.0, -12.0}},
      {"eq_set", {{"preamp", 0}, {"bands", {0.1, "x"}}}, fail("invalid args `bands` for command `eq_set`: invalid type: string \"x\", expected f32")},
      {"eq_set", {{"preamp", 0}, {"bands", Json::object()}}, fail("invalid args `bands` for command `eq_set`: invalid type: map, expected a sequence")},
      // the first bad argument wins; later ones are not read
      {"eq_set", {{"preamp", "x"}}, fail("invalid args `preamp` for command `eq_set`: invalid type: string \"x\", expected f32")},
      // records go through their owner's reader
      {"youtube_adopt", {{"list", "PL1"}, {"tracks", {1, 2}}}, Json{{"list", "PL1"}, {"tracks", 2}}},
      {"youtube_adopt", {{"list", "PL1"}, {"tracks", 1}}, fail("invalid args `tracks` for command `youtube_adopt`: invalid type: integer `1`, expected a sequence")},
      {"youtube_adopt", {{"list", "PL1"}}, fail("invalid args `tracks` for command `youtube_adopt`: command youtube_adopt missing required key tracks")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto a = run(*t.app, r, c.command, c.args);
    ASSERT_TRUE(a.known);
    // Stops the test when one side is a value and the other an error, because the branch below
    // picks value or error by want alone and reads the same side of the answer. JSON numbers
    // compare by value, so 1 and 1.0 count as equal here.
    ASSERT_EQ(a.value.has_value(), c.want.has_value()) << (a.value ? a.value->dump() : a.value.error());
    if (c.want)
      EXPECT_EQ(*a.value, *c.want);
    else
      EXPECT_EQ(a.value.error(), c.want.error());
  }
}

// A wrong value of any length is shown cut, as paths are: its start, "…" and
// its end, so the answer still says what was expected.
TEST(Arguments, AWrongValueIsShownCut) {
  auto& t = test_app();
  // 16 MiB of text: an answer that quoted it whole would go far past the 1200 byte limit below.
  const std::string huge(16u << 20, 'x');
  struct Case {
    const char* command;
    Json args;
    std::string start, end;
  } cases[] = {
      {"audio_seek", {{"seconds", huge}}, "invalid args `seconds` for command `audio_seek`: invalid type: string \"xxx",
       "xxx\", expected f64"},
      // a record read by its owner's reader
      {"youtube_adopt", {{"list", "PL1"}, {"tracks", Json::array({Json{{"id", "abcdefgh"}, {"duration", huge}}})}},
       "invalid args `tracks` for command `youtube_adopt`: [0].duration: invalid type: string \"xxx",
       "xxx\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Uses the application's own registry, so the real handlers and the real track reader produce
    // the texts, including the "[0].duration" position inside the list.
    auto a = run(*t.app, *t.registry, c.command, c.args);
    ASSERT_TRUE(a.known);
    ASSERT_FALSE(a.value.has_value());
    const auto& text = a.value.error();
    EXPECT_LE(text.size(), 1200u);
    EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 200);
    // The min keeps the subtraction from wrapping below zero: for a text of 150 bytes the offset
    // is 0, for 1000 bytes it is 800.
    EXPECT_TRUE(text.ends_with(c.end)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
    EXPECT_NE(text.find("…"), std::string::npos);
  }
}

// Tells apart the ways background work can end. With blocking, a thrown exception becomes an error
// with a fixed prefix and a returned error passes through unchanged. With blocking_or, an
// exception is answered with the given fallback, here a successful null.
TEST(Async, WorkRunsOnThePoolAndADeadTaskIsAnswered) {
  auto& t = test_app();
  ipc::Registry r;
  r.async("cover", [](Call& c) {
    auto path = c.arg<std::string>("path");
    if (path == "neutral") {
      c.blocking_or([]() -> Answer { throw std::runtime_error("zepsute"); }, Json());
      // Without this return the handler would go on to start a second job for a call that already
      // has one.
      return;
    }
    // path is captured by value because the work may run after the handler, and with it the local
    // string, is gone.
    c.blocking([path]() -> Answer {
      if (path == "throw") throw std::runtime_error("zepsute");
      if (path == "error") return fail("nie ma okładki");
      return Json(path + "!");
    });
  });
  EXPECT_EQ(*run(*t.app, r, "cover", {{"path", "x"}}).value, "x!");
  EXPECT_EQ(run(*t.app, r, "cover", {{"path", "throw"}}).value.error(), "praca w tle przerwana: zepsute");
  EXPECT_EQ(run(*t.app, r, "cover", {{"path", "error"}}).value.error(), "nie ma okładki");
  EXPECT_EQ(*run(*t.app, r, "cover", {{"path", "neutral"}}).value, Json());
  // The argument is read in the handler itself, before any work is queued, so this error carries
  // no "praca w tle" prefix.
  EXPECT_EQ(run(*t.app, r, "cover", {{"path", 1}}).value.error(),
            "invalid args `path` for command `cover`: invalid type: integer `1`, expected a string");
}

TEST(Async, ASyncCommandIsAnsweredWhileASlowAsyncOneRuns) {
  auto& t = test_app();
  ipc::Registry r;
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied, which the nested lambdas need as each keeps its own copy of the
  // gate; a plain future can only be moved.
  std::shared_future<void> gate = release->get_future().share();
  std::atomic<bool> started{false};
  r.async("audio_load", [gate, &started](Call& c) {
    c.blocking([gate, &started]() -> Answer {
      started = true;
      gate.wait();
      return Json("loaded");
    });
  });
  r.sync("audio_state", [](Call&) -> Answer { return Json("state"); });

  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto slow = promise->get_future();
  shell::Invoke load{"audio_load", Json::object(), "main", [promise](Result<Json> v) { promise->set_value(v); }};
  // The gate is opened further down on this same thread, so a dispatch that ran the work in place
  // would never return.
  ASSERT_TRUE(r.dispatch(*t.app, load));  // returns at once
  EXPECT_EQ(*run(*t.app, r, "audio_state").value, "state");
  // A zero wait only polls: it shows that the slow command was still unanswered after audio_state
  // had been answered.
  EXPECT_NE(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  release->set_value();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*slow.get(), "loaded");
  // Checked after the answer, since the pool may not have picked up the work any earlier. The flag
  // is set before "loaded" is returned.
  EXPECT_TRUE(started);
}

// An exception derived from std::exception contributes its what() text to the answer. The thrown
// int has none, so it takes the fixed text for an unknown error.
TEST(Failures, AThrowingBodyIsAnsweredNotPropagated) {
  auto& t = test_app();
  ipc::Registry r;
  r.sync("audio_play", [](Call&) -> Answer { throw std::runtime_error("urządzenie zniknęło"); });
  r.sync("audio_pause", [](Call&) -> Answer { throw 42; });
  EXPECT_EQ(run(*t.app, r, "audio_play").value.error(), "polecenie audio_play zawiodło: urządzenie zniknęło");
  EXPECT_EQ(run(*t.app, r, "audio_pause").value.error(), "polecenie audio_pause zawiodło: nieznany błąd");
}
