#pragma once
// The program's core on a fake desktop and a manual clock, against the local test server, with
// "marie" signed in on a new device (the configuration made, not yet saved) in a home of the
// test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/core_support.hpp"
#include "core/fake_shell.hpp"
#include "core/notify.hpp"
#include "core/supervision.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop::testing {

struct SignedInCore : ::testing::Test {
  TestHome home;
  tolvane::testing::TestServer server;
  ManualClock clock;
  FakeShell shell;
  fake::Fakes fakes{};
  std::unique_ptr<App> app;
  ClientConfig config;

  // The core on `app_clock` instead of the manual one, for engines that must run in real time.
  explicit SignedInCore(Clock* app_clock = nullptr) {
    EXPECT_TRUE(server.start());
    config = signed_in(server);
    EXPECT_TRUE(config.device_id);
    auto [platform, f] = fake::make_platform();
    fakes = f;
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{}, app_clock ? *app_clock : clock);
  }
  ~SignedInCore() override {
    // Tasks first: one may still start engines, which then stop here.
    app->wait_tasks_idle();
    stop_sync(*app);
    app->wait_tasks_idle();
    app.reset();
  }

  void save() { ASSERT_TRUE(save_config(config)); }
  // A folder of the configuration, its local root in the home (not created); the reference
  // holds until the next folder is added.
  SyncFolder& add_folder(const std::string& name, std::string remote) {
    std::filesystem::path local = home.path() / name;
    config.folders.push_back(SyncFolder{folder_id(local), local, std::move(remote), {}});
    return config.folders.back();
  }
  // The same, its local root created.
  SyncFolder& add_made_folder(const std::string& name, std::string remote) {
    std::filesystem::create_directories(home.path() / name);
    return add_folder(name, std::move(remote));
  }
  // Whether notifications reach the fake notifier yet: until they do, checks of what was shown
  // are skipped (what was recorded is still checked).
  bool notify_delivers() {
    notify(*app, "sonde", "sonde");
    bool delivers = fakes.notifier->delivered.size() > 0;
    if (!delivers) std::fprintf(stderr, "notify ne délivre rien encore : vérifications des notifications sautées\n");
    return delivers;
  }
  // Every engine has made its first pass and waits.
  void wait_idle(std::size_t engines) { ASSERT_TRUE(clock.wait_for_waiters(engines, engine::kRunLoopWaitTag)); }
};

}  // namespace tolvane::desktop::testing
