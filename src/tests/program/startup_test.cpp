#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "program/program_support.hpp"

namespace tolvane::desktop::testing {
namespace {

using namespace std::chrono_literals;

TEST(Startup, AFirstStartShowsTheSettingsWindowAndClosingItOnlyHidesIt) {
  TempDir home;
  Program program(home.path());
  program.start({"--background"});  // without a configuration the window shows anyway
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));

  // A close asked too early, while the window is still being mapped, can be lost: ask again.
  bool hidden = false;
  for (int attempt = 0; attempt < 5 && !hidden; ++attempt) {
    QProcess close;
    close.start("xdotool", {"search", "--name", QString("^") + kMainTitle + "$", "windowclose"});
    close.waitForFinished(5000);
    hidden = eventually([] { return !window_visible(kMainTitle); }, 4s);
  }
  ASSERT_TRUE(hidden);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program.running());
}

TEST(Startup, SigtermEndsTheProgram) {
  TempDir home;
  Program program(home.path());
  program.start({"--background"});
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  program.terminate();
  EXPECT_TRUE(program.wait_exit(15s).has_value() || !program.running());
}

}  // namespace
}  // namespace tolvane::desktop::testing
