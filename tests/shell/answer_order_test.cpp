// Answers and events together reach a page in the order the back end produced
// them, whichever thread produced them: the queue commands' answers against the
// queue views of other threads, forced to interleave both ways.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/internal.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
using Json = nlohmann::ordered_json;

namespace {

std::vector<playlist::Entry> entries(std::size_t n) {
  std::vector<playlist::Entry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"/muzyka/" + std::to_string(i) + ".flac", "Utwór", 60.0});
  return out;
}

std::string current_of(const Json& j) { return j["current"].is_null() ? "null" : j["current"].dump(); }

// The application with its GUI queue in place, as under the real loop: everything
// for the pages is posted to the default main context, which this thread runs.
struct Page {
  quelp::testing::TestApp& t = quelp::testing::test_app("answer-order");
  shell::App& app = *t.app;
  std::vector<std::string> seen;  // in the order a page would take them
  std::vector<shell::App::ListenerId> ids;
  // Runs once, on the thread that emits, for the first event of that name.
  std::string trigger;
  std::function<void()> on_trigger;

  Page() {
    app.internal().gui_thread = std::this_thread::get_id();
    app.internal().loop_started = true;
    // A listener runs right after the event's delivery to the pages was posted, on
    // the same thread and under the same locks: what it posts takes the place the
    // event has in the pages' queue.
    for (std::string name : {"playlist:changed", "playlist:current", "playlist:play"})
      ids.push_back(app.listen(name, [this, name](const Json& p) {
        std::string text = name.substr(9);
        if (name == "playlist:changed") text += " " + std::to_string(p["entries"].size()) + " " + current_of(p);
        if (name == "playlist:current") text += " " + current_of(p);
        app.post([this, text] { seen.push_back(text); });
        if (on_trigger && name == trigger) std::exchange(on_trigger, nullptr)();
      }));
  }
  ~Page() {
    for (auto id : ids) app.unlisten(id);
    drain();
    app.internal().loop_started = false;
  }
  void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Dispatches as the shell does on the GUI thread; the answer is written down
  // when it reaches the page.
  void call(const std::string& command, Json args) {
    shell::Invoke invoke;
    invoke.command = command;
    invoke.args = std::move(args);
    invoke.label = "main";
    invoke.reply = [this](Result<Json> r) {
      ASSERT_TRUE(r) << r.error();
      seen.push_back("answer " + std::to_string((*r)["entries"].size()) + " " + current_of(*r));
    };
    ASSERT_TRUE(t.registry->dispatch(app, invoke));
  }
};

// Another thread's change of the queue: one entry more, announced.
void append_one(shell::App& app) {
  app.state<playlist::Playlist>().change(app, [](playlist::Inner& in) { in.entries.push_back(entries(1)[0]); });
}

}  // namespace

TEST(AnswerOrder, QueueAnswersKeepTheirPlaceAmongTheQueueViewsOfOtherThreads) {
  struct Case {
    const char* command;
    Json args;
    std::optional<std::size_t> current;  // before the command, in a queue of 10
    // Another thread's change: "before" is announced before the command runs
    // but not yet taken in by the page; "after" starts while the command holds
    // the queue, from the event named here, and waits for it.
    const char* after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"playlist_select", {{"index", 7}}, {}, nullptr,
       {"changed 11 null", "current 7", "play", "answer 11 7"}},
      {"playlist_select", {{"index", 7}}, {}, "playlist:current",
       {"current 7", "play", "answer 10 7", "changed 11 7"}},
      // An index out of range still announces and answers, without a target.
      {"playlist_select", {{"index", 40}}, 2, "playlist:current", {"current 2", "answer 10 2", "changed 11 2"}},
      {"playlist_next", Json::object(), 3, nullptr, {"changed 11 3", "current 4", "play", "answer 11 4"}},
      {"playlist_next", Json::object(), 3, "playlist:play", {"current 4", "play", "answer 10 4", "changed 11 4"}},
      {"playlist_previous", Json::object(), 3, "playlist:current",
       {"current 2", "play", "answer 10 2", "changed 11 2"}},
      {"playlist_remove", {{"index", 0}}, 5, nullptr, {"changed 11 5", "changed 10 4", "answer 10 4"}},
      {"playlist_remove", {{"index", 0}}, 5, "playlist:changed", {"changed 9 4", "answer 9 4", "changed 10 4"}},
      {"playlist_clear", Json::object(), 5, nullptr, {"changed 11 5", "changed 0 null", "answer 0 null"}},
      {"playlist_clear", Json::object(), 5, "playlist:changed", {"changed 0 null", "answer 0 null", "changed 1 null"}},
      {"playlist_view", Json::object(), 1, nullptr, {"changed 11 1", "answer 11 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + (c.after ? " / after" : " / before"));
    Page page;
    auto& app = page.app;
    quelp::testing::reset_settings(app.state<state::Settings>());
    app.state<playlist::Playlist>().restore(entries(10), c.current);
    playlist::announce_view(app);  // the page's starting view
    page.drain();
    page.seen.clear();

    std::thread other;
    if (c.after) {
      page.trigger = c.after;
      page.on_trigger = [&] { other = std::thread([&app] { append_one(app); }); };
    } else {
      std::thread([&app] { append_one(app); }).join();
    }
    page.call(c.command, c.args);
    EXPECT_TRUE(page.seen.empty()) << "reached the page inside the call: " << page.seen.front();
    if (other.joinable()) other.join();
    page.drain();
    EXPECT_EQ(page.seen, c.want);
  }
}

TEST(AnswerOrder, AnAnswerOnTheGuiThreadFollowsTheEventsPostedBeforeIt) {
  Page page;
  auto& app = page.app;
  app.state<playlist::Playlist>().restore(entries(3), 0);
  shell::Invoke invoke;
  invoke.label = "main";
  invoke.reply = [&](Result<Json> r) { page.seen.push_back("answer " + r->dump()); };
  std::thread([&] { playlist::announce_view(app); }).join();
  app.answer(invoke, Json(1));
  // Answered once: a second answer of the same call is dropped.
  app.answer(invoke, Json(2));
  playlist::announce_view(app);
  EXPECT_TRUE(page.seen.empty());
  page.drain();
  EXPECT_EQ(page.seen, (std::vector<std::string>{"changed 3 0", "answer 1", "changed 3 0"}));
}

// The queue's view answered as text, through the pages' channel: whatever changed
// the queue since its last event, the answer is the queue as it is, and a change
// after the answer was taken never writes over the text the answer still holds.
TEST(AnswerOrder, TheQueueViewAnsweredAsTextIsTheQueueAsItIs) {
  using Change = std::function<void(shell::App&)>;
  struct Case {
    const char* what;
    Change before;  // after the page's starting view, without an event
    bool changed_while_held;
  };
  auto q = [](shell::App& app) -> playlist::Playlist& { return app.state<playlist::Playlist>(); };
  const Case cases[] = {
      {"nothing changed", [](shell::App&) {}, false},
      {"restored", [&](shell::App& app) { q(app).restore(entries(4), 2); }, false},
      {"renamed", [&](shell::App& app) { q(app).rename("/muzyka/1.flac", "Nowy \"tytuł\" \u00e9"); }, false},
      {"changed in place", [&](shell::App& app) { q(app).with([](auto& in) { in.entries.erase(in.entries.begin()); }); },
       false},
      {"emptied", [&](shell::App& app) { q(app).restore({}, std::nullopt); }, false},
      {"changed while the answer is out", [](shell::App&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    auto& app = page.app;
    q(app).restore(entries(10), 1);
    playlist::announce_view(app);
    page.drain();
    page.seen.clear();
    c.before(app);
    const Json want = playlist::to_json(q(app).view());

    shell::Invoke invoke;
    invoke.command = "playlist_view";
    invoke.args = Json::object();
    invoke.label = "main";
    std::optional<std::string> text;
    invoke.reply = [&](Result<Json>) { ADD_FAILURE() << "answered as a tree"; };
    invoke.reply_text = [&](std::string_view v) {
      text = std::string(v);
      page.seen.push_back("answer");
    };
    ASSERT_TRUE(page.t.registry->dispatch(app, invoke));
    if (c.changed_while_held) append_one(app);
    page.drain();
    ASSERT_TRUE(text);
    auto got = json::parse_strict(*text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    if (c.changed_while_held) {
      EXPECT_EQ(page.seen, (std::vector<std::string>{"answer", "changed 11 1"}));
    }
  }
}
