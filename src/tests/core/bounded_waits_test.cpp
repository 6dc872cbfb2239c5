// Every wait of the core on something outside the program has a bound, and none holds the
// configuration: a server that accepts a request and never answers it, a keyring that never
// answers and a notification service that hangs leave restarts, the pause and Quit answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/command_support.hpp"
#include "core/menu_actions.hpp"
#include "core/prefs.hpp"
#include "core/reconnect.hpp"
#include "core/view.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Fault;

// Runs `f` on a thread of its own; true when it returned within `limit`. A call that did not
// is left to end with the test (the server's stop or a release lets it go).
template <class F>
bool returns_within(std::chrono::milliseconds limit, F f, std::vector<std::jthread>& late) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  late.emplace_back([f = std::move(f), done] {
    f();
    done->set_value();
  });
  return ended.wait_for(limit) == std::future_status::ready;
}

struct BoundedWaits : testing::CommandTest {
  std::vector<std::jthread> late;
  ~BoundedWaits() override {
    // What stalls on the server ends with it; what waits on a fake ends with its release.
    fakes.credentials->gate.release();
    fakes.notifier->gate.release();
    server.stop();
    late.clear();
  }
  void remember_marie(const std::string& password) {
    save_prefs(Prefs{server.base_url(), "marie", "Portable", true});
    ASSERT_TRUE(fakes.credentials->set_password(server.base_url(), "marie", password));
  }
  nlohmann::json login_args(const std::string& password) {
    return {{"server", server.base_url()}, {"login", "marie"}, {"password", password}, {"device", "Portable"},
            {"remember", true}};
  }
  // A change of the configuration with nothing running: it needs only the configuration lock.
  bool configuration_free(std::chrono::milliseconds limit = 10s) {
    return returns_within(limit, [this] { stop_sync(*app); }, late);
  }
};

TEST_F(BoundedWaits, AnAutomaticSignInWaitingForTheServerHoldsNoConfiguration) {
  save();
  remember_marie("secret");
  server.inject(Fault::on("POST", "/api/auth/login").always().stall());
  std::atomic<bool> reconnected{false};
  late.emplace_back([&] {
    auto_reconnect_task(*app, load_prefs(), "secret");
    reconnected = true;
  });
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/auth/login", 1, 20s));
  EXPECT_TRUE(configuration_free());
  EXPECT_FALSE(reconnected);
  server.stop();  // the stalled request ends
  ASSERT_TRUE(testing::eventually([&] { return reconnected.load(); }));
  EXPECT_EQ(shell.main_window_shown(), 1);  // the reconnection failed: the user signs in
}

TEST_F(BoundedWaits, AnAutomaticSignInDoesNotOverwriteAChangeMadeWhileTheServerAnswered) {
  save();
  remember_marie("secret");
  // The server takes 6 s to answer; the change comes 2 s after the request went.
  server.inject(Fault::on("POST", "/api/auth/login").delay(6s));
  std::atomic<bool> reconnected{false};
  late.emplace_back([&] {
    auto_reconnect_task(*app, load_prefs(), "secret");
    reconnected = true;
  });
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(reconnected);
  ClientConfig changed = config;
  changed.full_interval_secs = 1234;
  ASSERT_TRUE(save_config(changed));
  ASSERT_TRUE(testing::eventually([&] { return reconnected.load(); }, 30s));
  auto kept = load_config();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->full_interval_secs, 1234u);
  EXPECT_EQ(kept->token, config.token);
  EXPECT_EQ(shell.main_window_shown(), 1);
}

TEST_F(BoundedWaits, TheWipeReportWaitsForTheServerWithoutTheConfiguration) {
  add_made_folder("Docs", "Docs");
  save();
  ASSERT_TRUE(server.order_wipe(*config.device_id));
  server.inject(Fault::on("POST", "/api/devices/wiped").always().stall());
  std::atomic<bool> wiped{false};
  late.emplace_back([&] {
    remote_wipe_task(*app, config);
    wiped = true;
  });
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/devices/wiped", 1, 20s));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "client.json"));  // the local wipe is done
  EXPECT_TRUE(configuration_free());
  EXPECT_FALSE(wiped);
  server.stop();
  ASSERT_TRUE(testing::eventually([&] { return wiped.load(); }));
  EXPECT_EQ(shell.main_window_shown(), 1);
}

// Adding a folder whose server folder is still being made: the server holds the request, the
// configuration stays free for a restart, the pause toggle and Quit.
TEST_F(BoundedWaits, AnAdditionWaitingForTheServersFolderHoldsNoConfiguration) {
  save();
  server.inject(Fault::on("POST", "/api/dirs/*").always().stall());
  std::atomic<bool> added{false};
  testing::Answer answer;
  late.emplace_back([&] {
    answer = call("add_folder", nlohmann::json{{"local", (home.path() / "Nouveau").string()}, {"makeTolvane", false},
                                 {"remote", "Nouveau"}, {"createRemote", true}});
    added = true;
  });
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/dirs/*", 1, 20s));
  EXPECT_TRUE(configuration_free());
  handle_menu_event(*app, "pause");
  EXPECT_TRUE(testing::eventually([] { return load_config().value().paused_since.has_value(); }, 20s));
  handle_menu_event(*app, "quit");
  EXPECT_TRUE(testing::eventually([&] { return shell.quit_status() == 0; }, 20s));
  EXPECT_FALSE(added);
  server.stop();  // the stalled request ends: no folder on the server, none added here
  ASSERT_TRUE(testing::eventually([&] { return added.load(); }));
  EXPECT_FALSE(answer.ok());
  EXPECT_TRUE(load_config().value().folders.empty());
}

// What changed while the server made the folder stands: another account's configuration gets
// no folder of the first one, and a change of the same account is kept beside the new folder.
TEST_F(BoundedWaits, AnAdditionCommitsOnlyToTheAccountItMadeTheServersFolderFor) {
  struct Case {
    const char* name;
    const char* folder;
    bool other_account;
  };
  for (const Case& c : {Case{"autre compte", "Autre", true}, Case{"même compte, exclusion ajoutée", "Meme", false}}) {
    SCOPED_TRACE(c.name);
    config.excludes.clear();
    config.folders.clear();
    save();
    ClientConfig changed = config;
    if (c.other_account) {
      changed.login = "paul";
      changed.token = "jeton-de-paul";
    } else {
      changed.excludes.push_back("*.tmp");
    }
    // The change lands while the server is making the folder, before it answers.
    server.set_request_hook([changed](const tolvane::testing::RequestRecord& request) {
      if (request.method == "POST" && request.path.starts_with("/api/dirs/")) (void)save_config(changed);
    });
    testing::Answer answer = call("add_folder", nlohmann::json{{"local", (home.path() / c.folder).string()},
                                                               {"makeTolvane", false},
                                                               {"remote", c.folder},
                                                               {"createRemote", true}});
    server.set_request_hook({});
    ClientConfig after = load_config().value();
    if (c.other_account) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "la session a changé pendant la création du dossier sur le serveur : réessayez");
      EXPECT_TRUE(after.folders.empty());
      EXPECT_EQ(after.login, "paul");
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      ASSERT_EQ(after.folders.size(), 1u);
      EXPECT_EQ(after.folders[0].remote, c.folder);
      EXPECT_EQ(after.excludes, std::vector<std::string>{"*.tmp"});
    }
    stop_sync(*app);
  }
}

// The keyring: a read that failed is remembered until the user signs in again, and the view
// never waits for it.
TEST_F(BoundedWaits, AKeyringThatFailedIsNotAskedAgainUntilTheNextSignIn) {
  save();
  remember_marie("secret");
  fakes.credentials->forget(server.base_url(), "marie");
  fakes.credentials->set_unavailable(true);
  EXPECT_EQ(build_view(*app).has_password, false);
  int reads = fakes.credentials->reads();
  EXPECT_EQ(reads, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(build_view(*app).has_password, false);
  try_auto_reconnect(*app);  // a refused login: no password, the settings window
  EXPECT_EQ(fakes.credentials->reads(), reads);
  EXPECT_EQ(shell.main_window_shown(), 1);

  // Signing in without typing the password is the user's retry: the keyring is asked again.
  fakes.credentials->set_unavailable(false);
  auto answer = call("login", login_args(""));
  EXPECT_EQ(fakes.credentials->reads(), reads + 1);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["has_password"], true);
}

TEST_F(BoundedWaits, TheViewNeverWaitsForTheKeyringAndIsSentAgainOnceItAnswers) {
  save();
  remember_marie("secret");
  fakes.credentials->forget(server.base_url(), "marie");
  fakes.credentials->gate.hold();
  View first;
  ASSERT_TRUE(returns_within(5s, [&] { first = build_view(*app); }, late));
  EXPECT_FALSE(first.has_password);
  EXPECT_FALSE(build_view(*app).has_password);  // still being read: asked once
  shell.clear_events();
  fakes.credentials->gate.release();
  ASSERT_TRUE(testing::eventually([&] { return !shell.events_named("view").empty(); }));
  EXPECT_NE(shell.events_named("view").back().payload.find("\"has_password\":true"), std::string::npos);
  EXPECT_TRUE(build_view(*app).has_password);
  EXPECT_EQ(fakes.credentials->reads(), 1);
}

TEST_F(BoundedWaits, SignInAndSignOutReachTheKeyringWithoutHoldingTheConfiguration) {
  fakes.credentials->gate.hold();
  std::atomic<bool> answered{false};
  late.emplace_back([&] {
    (void)call("login", login_args("secret"));
    answered = true;
  });
  ASSERT_TRUE(fakes.credentials->gate.wait_arrivals(1, 30s));  // saving the password
  EXPECT_TRUE(load_config());
  EXPECT_TRUE(configuration_free());
  fakes.credentials->gate.release();
  ASSERT_TRUE(testing::eventually([&] { return answered.load(); }));
  EXPECT_EQ(get_password(*fakes.credentials, server.base_url(), "marie"), "secret");

  fakes.credentials->gate.hold();
  answered = false;
  int before = fakes.credentials->gate.arrivals();
  late.emplace_back([&] {
    (void)call("logout");
    answered = true;
  });
  ASSERT_TRUE(fakes.credentials->gate.wait_arrivals(before + 1, 30s));  // deleting the password
  EXPECT_FALSE(load_config());
  EXPECT_TRUE(configuration_free());
  fakes.credentials->gate.release();
  ASSERT_TRUE(testing::eventually([&] { return answered.load(); }));
  EXPECT_EQ(get_password(*fakes.credentials, server.base_url(), "marie"), std::nullopt);
}

// A status watcher busy in a notification that hangs does not hold the stop beyond its 10 s.
TEST_F(BoundedWaits, AStopGivesUpAWatcherStillBusyAfterTenSeconds) {
  add_made_folder("Docs", "Docs");
  save();
  if (!notify_delivers()) GTEST_SKIP() << "notifications non délivrées";
  fakes.notifier->gate.hold();
  server.inject(Fault::on("GET", "/api/tree").always().respond(500, "internal", "arbre indisponible"));
  start_sync(*app);
  ASSERT_TRUE(fakes.notifier->gate.wait_arrivals(2, 30s));  // the watcher announces the error

  std::atomic<bool> stopped{false};
  late.emplace_back([&] {
    stop_sync(*app);
    stopped = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, kWatcherStopWaitTag));
  EXPECT_FALSE(stopped);
  clock.advance(kStopWait);
  ASSERT_TRUE(testing::eventually([&] { return stopped.load(); }));
  EXPECT_TRUE(app->host().engines.get().empty());
  fakes.notifier->gate.release();
}

}  // namespace
}  // namespace tolvane::desktop
