// Where the start-up restore puts the main window: the saved point only when it
// lies on a monitor's full rectangle.
#include <gtest/gtest.h>

#include "state/neighbours.hpp"
#include "state/persisted.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
using namespace quelp::state;

TEST(MainWindowPlace, ThePointMustLieInsideAMonitorsFullRectangle) {
  // A laptop panel with a taller monitor to its right, the second one scaled.
  const std::vector<shell::Monitor> monitors = {
      {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.0},
      {{1920, -200, 2560, 1440}, {1920, -200, 2560, 1400}, 2.0},
  };
  struct Case {
    int x, y;
    bool on;
  } cases[] = {
      {0, 0, true},        {1919, 1079, true},  {1920, 0, true},     {0, 10, true},  // inside the panel bar too
      {1920, 1080, true},  {4479, 1239, true},  {4480, 0, false},    {-1, 0, false},
      {100, 1080, false},  {1920, -201, false}, {2000, -200, true},  {5000, 5000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_some_monitor(monitors, c.x, c.y), c.on) << c.x << "," << c.y;
  EXPECT_FALSE(on_some_monitor({}, 0, 0));
}

TEST(MainWindowPlace, WithoutAMainWindowThereIsNoAnchor) {
  auto& t = quelp::testing::test_app();
  EXPECT_EQ(place_main_window(*t.app, std::nullopt), std::nullopt);
  EXPECT_EQ(place_main_window(*t.app, MainLayout{10, 20}), std::nullopt);
}
