// Answers and events together reach a page in the order the back end produced
// them, whichever thread produced them.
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

}  // namespace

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
