// Where the program's work runs: quick work (the menus, Quit) is never queued behind work that
// waits on the server; the explorer's pages get a few tasks at a time; restarts asked while
// another waits to begin are folded into it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/commands/invocation.hpp"
#include "core/menu_actions.hpp"
#include "core/signed_in_core.hpp"
#include "core/supervision.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Fault;

struct Lanes : testing::SignedInCore {
  // Stalled requests end when the server stops, so that every task can end before the core goes.
  ~Lanes() override { server.stop(); }

  // A page request whose answer is not awaited here.
  std::shared_ptr<std::promise<CommandResult>> ask(const std::string& name, const std::string& window,
                                                   const std::string& page, nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    invoke_from_page(*app, Request{name, std::move(args), Caller{window, page}, [answer](CommandResult r) {
                                     answer->set_value(std::move(r));
                                   }});
    return answer;
  }
};

TEST_F(Lanes, QuitAndThePauseToggleAnswerWhileEightExplorerOpeningsStall) {
  save();
  server.inject(Fault::on("POST", "/api/auth/handoff").always().stall());
  for (int i = 0; i < static_cast<int>(kTaskWorkers); ++i) handle_menu_event(*app, "web");
  // Every worker of the blocking lane now waits on the server.
  std::this_thread::sleep_for(300ms);
  handle_menu_event(*app, "pause");
  EXPECT_TRUE(testing::eventually([] { return load_config().value().paused_since.has_value(); }, 60s));
  handle_menu_event(*app, "quit");
  EXPECT_TRUE(testing::eventually([&] { return shell.quit_status() == 0; }, 60s));
}

TEST_F(Lanes, TheExplorersPagesHoldAFewTasksAtATime) {
  add_made_folder("M", "M");
  save();
  server.inject(Fault::on("GET", "/api/tree").times(static_cast<int>(kExplorerTasks)).stall(5s));
  const std::string page = server.base_url() + "/files/";
  (void)app->permissions().add_capability(explorer_capability(server.base_url()));
  std::vector<std::shared_ptr<std::promise<CommandResult>>> held;
  for (std::size_t i = 0; i < kExplorerTasks; ++i) held.push_back(ask("mirror_list", "web", page, {{"path", "M"}}));
  auto refused = ask("mirror_list", "web", page, {{"path", "M"}})->get_future();
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  auto answer = refused.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kExplorerBusy);
  // The settings page is not held up by them.
  auto view = ask("pause", "main", "tolvane-app://localhost/index.html")->get_future();
  ASSERT_EQ(view.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(view.get());
  // Once the held tasks end, the explorer's page gets its places back.
  for (auto& h : held) EXPECT_EQ(h->get_future().wait_for(60s), std::future_status::ready);
  app->wait_tasks_idle();
  auto again = ask("sync_folders", "web", page)->get_future();
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST_F(Lanes, RestartsAskedWhileOneWaitsToBeginAreFoldedIntoIt) {
  add_made_folder("M", "M");
  config.paused_since = 1'700'000'000;
  save();
  auto paused_heartbeats = [&] {
    std::size_t n = 0;
    for (const auto& h : server.heartbeats(*config.device_id)) n += h.state == "paused";
    return n;
  };
  std::vector<std::thread> callers;
  {
    // A change of the configuration under way: every restart asked now waits for its end.
    std::lock_guard changing(app->config_changes());
    for (int i = 0; i < 4; ++i) callers.emplace_back([this] { start_sync(*app); });
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(app->restarts().mutex);
      return app->restarts().folded == 3;
    }));
  }
  for (auto& c : callers) c.join();
  // One restart did the work of the four: it read the configuration once, and told the server
  // of the pause once.
  EXPECT_EQ(paused_heartbeats(), 1u);
  EXPECT_EQ(app->restarts().asked, 1u);

  // A restart asked by whoever holds the lock runs at once, as before.
  {
    std::lock_guard changing(app->config_changes());
    start_sync(*app);
  }
  EXPECT_EQ(paused_heartbeats(), 2u);
}

// Opening a folder or a file starts a program, a fork of the whole process: the thread that hands
// the request over (the main thread, in the program) never does it, and still gets the outcome.
TEST_F(Lanes, WhatStartsAProgramRunsOffTheThreadThatAskedAndAnswersIt) {
  SyncFolder& docs = add_made_folder("Docs", "Docs");
  testing::write_text(docs.local / "a.txt", "a");
  testing::write_text(docs.local / "a (conflit).txt", "b");
  save();
  const auto asking = std::this_thread::get_id();
  struct Case {
    const char* name;
    nlohmann::json args;
    std::size_t starts;
  };
  const Case cases[] = {
      {"open_folder", {{"folder", nullptr}}, 1},
      {"compare_conflict", {{"folder", nullptr}, {"copy", "a (conflit).txt"}, {"original", "a.txt"}}, 2},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    auto answer = ask(c.name, "main", "tolvane-app://localhost/index.html", c.args);
    auto result = answer->get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << c.name;
    auto got = result.get();
    ASSERT_TRUE(got) << c.name << " : " << got.error();
    started += c.starts;
    ASSERT_EQ(fakes.opener->starters.size(), started) << c.name;
  }
  handle_menu_event(*app, "open");
  ASSERT_TRUE(testing::eventually([&] { return fakes.opener->starters.size() == started + 1; }, 60s));
  for (auto thread : fakes.opener->starters.items()) EXPECT_NE(thread, asking);
  EXPECT_EQ(fakes.opener->paths.items().back(), docs.local);

  // A folder that is gone is the command's error, from its task.
  std::filesystem::remove_all(docs.local);
  auto gone = ask("open_folder", "main", "tolvane-app://localhost/index.html", {{"folder", nullptr}})->get_future();
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  auto refused = gone.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Aucun fichier ou dossier de ce nom (os error 2)");
}

}  // namespace
}  // namespace tolvane::desktop
