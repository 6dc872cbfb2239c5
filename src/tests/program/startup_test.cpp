#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "program/program_support.hpp"

namespace tolvane::desktop::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainTitle = "Réglages — Tolvane";

// Polls `ready` for up to `limit`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

TEST(Startup, AFirstStartShowsTheSettingsWindowAndClosingItOnlyHidesIt) {
  TempDir home;
  Program program(home.path());
  program.start({"--background"});  // without a configuration the window shows anyway
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));

  QProcess close;
  close.start("xdotool", {"search", "--name", QString("^") + kMainTitle + "$", "windowclose"});
  close.waitForFinished(5000);
  ASSERT_TRUE(eventually([] { return !window_visible(kMainTitle); }));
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
