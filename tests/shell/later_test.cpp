#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/later.hpp"

namespace {

// A queue view emitted by the folder add's worker waits for the GUI thread; the
// user's selection is then emitted on the GUI thread itself. The page must get
// them in that order, or an older view (no current entry) follows the newer
// selection and the page forgets it.
TEST(RunLater, WorkHandedOverByAWorkerRunsBeforeLaterWorkOfTheLoopsOwnThread) {
  GMainContext* context = g_main_context_new();
  ASSERT_TRUE(g_main_context_acquire(context));
  std::vector<std::string> ran;

  std::thread worker([&] {
    quelp::shell::run_later(context, [&] { ran.push_back("view 1 (current null)"); });
    quelp::shell::run_later(context, [&] { ran.push_back("view 2 (current null)"); });
  });
  worker.join();
  quelp::shell::run_later(context, [&] { ran.push_back("current 7"); });
  EXPECT_TRUE(ran.empty()) << "ran inside the call: " << ran.front();
  quelp::shell::run_later(context, [&] { ran.push_back("view 3 (current 7)"); });

  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"view 1 (current null)", "view 2 (current null)", "current 7",
                                           "view 3 (current 7)"}));
  g_main_context_release(context);
  g_main_context_unref(context);
}

TEST(RunLater, WorkThatThrowsIsLoggedAndTheNextStillRuns) {
  GMainContext* context = g_main_context_new();
  ASSERT_TRUE(g_main_context_acquire(context));
  bool next = false;
  quelp::shell::run_later(context, [] { throw std::runtime_error("boom"); });
  quelp::shell::run_later(context, [&] { next = true; });
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_TRUE(next);
  g_main_context_release(context);
  g_main_context_unref(context);
}

}  // namespace
