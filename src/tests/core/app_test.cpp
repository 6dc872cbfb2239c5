/*
 * Exercises the launch flag, the task pool and the life of an App's loops. The pool tests queue
 * work with spawn, then call wait_idle before reading counters that the tasks update by reference.
 * The App test closes a scope instead, and expects the loop's last statement to have run by then.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/fake_shell.hpp"
#include "platform/fake.hpp"

namespace tolvane::desktop {
namespace {

TEST(LaunchArguments, BackgroundFlagIsAnExactArgumentAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  const Case cases[] = {
      {{"tolvane-desktop"}, false},
      {{"tolvane-desktop", "--background"}, true},
      {{"--background"}, true},  // the program's own path counts too
      {{"tolvane-desktop", "--share", "/x", "--background"}, true},
      {{"tolvane-desktop", "--background=1"}, false},
      {{"tolvane-desktop", "--Background"}, false},
      {{"tolvane-desktop", " --background"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_background_flag(c.args), c.background) << ::testing::PrintToString(c.args);
  }
}

TEST(TaskPool, RunsManyTasksOnABoundedNumberOfThreads) {
  TaskPool pool(3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 30; ++i) {
    pool.spawn([&](std::stop_token) {
      int now = ++running;
      int seen = most.load();
      // A failed exchange reloads `seen`, so the loop stops once another task has recorded a peak
      // at least as high: with now = 2 and most = 3, nothing is written.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps tasks overlapping; if they ended at once, a pool exceeding its bound could go
      // unnoticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(most.load(), 3);
}

TEST(TaskPool, ATaskThatThrowsDoesNotTakeItsWorkerDown) {
  // With a single worker, the second task runs only if the pool survives the exception.
  TaskPool pool(1);
  std::atomic<bool> second{false};
  pool.spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  pool.spawn([&](std::stop_token) { second = true; });
  pool.wait_idle();
  EXPECT_TRUE(second.load());
}

TEST(App, LoopsEndWhenTheAppEnds) {
  testing::FakeShell shell;
  std::atomic<bool> ended{false};
  {
    auto [platform, fakes] = fake::make_platform();
    App app(shell, std::move(platform), LaunchArgs{});
    app.spawn_loop([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace tolvane::desktop
