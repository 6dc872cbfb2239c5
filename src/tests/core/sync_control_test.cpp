// Synchronisation as a whole from the pages: synchronise now, pause and resume with their
// heartbeats, the mass-deletion answer, the folder list, stopping a folder, the folder lookup.
#include <gtest/gtest.h>

#include "core/command_support.hpp"
#include "core/commands/sync_control.hpp"

namespace tolvane::desktop {
namespace {

using nlohmann::json;
using testing::CommandTest;

struct SyncControl : CommandTest {
  // Serves as a count of passes: an idle engine that is told to synchronise asks for the tree
  // once.
  std::size_t tree_requests() { return server.requests("GET", "/api/tree").size(); }
  std::vector<std::string> heartbeats() { return testing::heartbeat_states(server, config); }
};

// The command must wake the engines already there: two more tree requests for two engines, one
// null answer, and the same tasks in the same places.
TEST_F(SyncControl, SyncNowReachesEveryRunningEngineOnceWithoutRestartingIt) {
  add_folder("A", "A");
  add_folder("B", "B");
  save();
  start_sync(*app);
  wait_idle(2);
  auto engines = app->host().engines.get();
  std::size_t trees = tree_requests();
  auto answer = call("sync_now");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_EQ(answer.answers, 1);
  // Waiting for idle engines alone could succeed at once, before they have taken the command. So
  // the requests are awaited first, then the idle state, and only then is the exact count checked,
  // which also catches a pass too many.
  ASSERT_TRUE(testing::eventually([&] { return tree_requests() >= trees + 2; }));
  wait_idle(2);
  EXPECT_EQ(tree_requests(), trees + 2);  // one pass each
  auto after = app->host().engines.get();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].task, engines[0].task);  // the same engines
  EXPECT_EQ(after[1].task, engines[1].task);
}

// With no engine running, the command starts them as a start would. While paused it still answers
// null, but starts nothing and leaves the pause in the file.
TEST_F(SyncControl, SyncNowWithoutEnginesStartsThemAndWhilePausedStartsNothing) {
  add_folder("A", "A");
  save();
  EXPECT_TRUE(call("sync_now").value().is_null());
  wait_idle(1);
  EXPECT_EQ(app->host().engines.get().size(), 1u);

  auto paused = call("pause");
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_TRUE(paused.value()["paused_since"].is_number());
  EXPECT_TRUE(call("sync_now").value().is_null());
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_TRUE(load_config()->paused_since);
}

TEST_F(SyncControl, PauseStopsEveryEngineAndTellsTheServerOnceResumeStartsThemAgain) {
  add_folder("A", "A");
  save();
  start_sync(*app);
  wait_idle(1);
  auto before = heartbeats().size();
  auto paused = call("pause");
  ASSERT_TRUE(paused.ok()) << paused.error();
  auto states = heartbeats();
  // Exactly two more than before: the engine's own "stopped" while it ends, then a single "paused"
  // for the whole device.
  ASSERT_EQ(states.size(), before + 2);
  EXPECT_EQ(states[before], "stopped");  // the engine's last heartbeat
  EXPECT_EQ(states[before + 1], "paused");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The pause is dated by the system clock in whole seconds, not by the test's manual clock; five
  // seconds leave room for a slow run.
  EXPECT_NEAR(paused.value()["paused_since"].get<double>(), static_cast<double>(now.count()), 5.0);

  auto resumed = call("resume");
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_TRUE(resumed.value()["paused_since"].is_null());
  EXPECT_FALSE(load_config()->paused_since);
  wait_idle(1);
  EXPECT_EQ(app->host().engines.get().size(), 1u);
  // Resuming when not paused still rewrites the file and restarts the engines.
  auto engine = app->host().engines.get()[0].task;
  ASSERT_TRUE(call("resume").ok());
  wait_idle(1);
  // A different task shows that the engine was replaced and not merely left running.
  EXPECT_NE(app->host().engines.get()[0].task, engine);
}

// Nothing is saved here, so there is no client.json. The commands that would change it fail with
// the same text, the folder list is simply empty, and none of them creates the file.
TEST_F(SyncControl, WithoutAConfigurationPauseAndResumeAnswerTheConfigurationsOwnText) {
  const std::string not_connected = "poste non connecté : lancer `tolvane-client login`";
  EXPECT_EQ(call("pause").error(), not_connected);
  EXPECT_EQ(call("resume").error(), not_connected);
  EXPECT_EQ(call("remove_folder", args(R"({"id":"x"})")).error(), not_connected);
  EXPECT_EQ(call("sync_folders").value(), nlohmann::ordered_json::array());
  EXPECT_FALSE(std::filesystem::exists(home.config() / "client.json"));
}

// With one engine the answer goes to it, whether the folder is left out or unknown. With two, only
// an exact id will do: an unknown or null folder gets the same error as when nothing runs.
TEST_F(SyncControl, MassDeleteReachesTheFolderOrTheOnlyEngine) {
  auto a = add_folder("A", "A");
  save();
  const std::string stopped = "synchro arrêtée : relancez-la puis réessayez";
  EXPECT_EQ(call("mass_delete", args(R"({"confirm":true})")).error(), stopped);
  start_sync(*app);
  wait_idle(1);
  EXPECT_TRUE(call("mass_delete", args(R"({"confirm":false})")).value().is_null());
  EXPECT_TRUE(call("mass_delete", json{{"folder", "inconnu"}, {"confirm", true}}).value().is_null());

  add_folder("B", "B");
  save();
  start_sync(*app);
  wait_idle(2);
  EXPECT_EQ(call("mass_delete", json{{"folder", "inconnu"}, {"confirm", true}}).error(), stopped);
  EXPECT_EQ(call("mass_delete", json{{"folder", nullptr}, {"confirm", true}}).error(), stopped);
  EXPECT_TRUE(call("mass_delete", json{{"folder", a.id}, {"confirm", true}}).value().is_null());
}

// No engine is started, so the state and the error are null and the count is 0. "B" is added
// before "A" to show that rows follow the configuration and are not sorted.
TEST_F(SyncControl, TheFolderListHasOneRowPerFolderInOrderNullBeforeItsFirstStatus) {
  auto b = add_folder("B", "B");
  auto a = add_folder("A", "");
  save();
  auto rows = call("sync_folders").value();
  ASSERT_EQ(rows.size(), 2u);
  // Compared as text from an ordered object, so the order of the keys is checked as well as their
  // values.
  EXPECT_EQ(rows[0].dump(), nlohmann::ordered_json({{"id", b.id},
                                                    {"local", b.local.string()},
                                                    {"remote", "B"},
                                                    {"state", nullptr},
                                                    {"pending", 0},
                                                    {"last_error", nullptr}})
                                .dump());
  EXPECT_EQ(rows[1]["id"], a.id);
  EXPECT_EQ(rows[1]["remote"], "");
}

TEST_F(SyncControl, RemoveFolderTakesEveryFolderWithThatIdAndKeepsTheFiles) {
  auto a = add_folder("A", "A");
  add_folder("B", "B");
  // The duplicate gets an engine of its own, hence three below. Removing the id must take out both
  // entries and leave only "B".
  config.folders.push_back(a);  // the same id twice
  save();
  start_sync(*app);
  wait_idle(3);
  // An unknown id is refused before anything is stopped, so the three engines are still there.
  EXPECT_EQ(call("remove_folder", args(R"({"id":"inconnu"})")).error(), "dossier synchronisé introuvable");
  EXPECT_EQ(app->host().engines.get().size(), 3u);  // still running

  auto view = call("remove_folder", json{{"id", a.id}});
  ASSERT_TRUE(view.ok()) << view.error();
  ASSERT_EQ(load_config()->folders.size(), 1u);
  EXPECT_EQ(load_config()->folders[0].remote, "B");
  EXPECT_EQ(view.value()["folders"].size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(a.local));
  wait_idle(1);
  EXPECT_EQ(app->host().engines.get().size(), 1u);
}

// The lookup goes through no configuration, no folder, one folder and two. With exactly one, any
// id finds it, even "autre"; with two, the id has to match, and an empty one finds nothing.
TEST_F(SyncControl, TheFolderLookupFallsBackToTheOnlyFolder) {
  EXPECT_EQ(find_folder_root("x").error(), "ce poste n'est pas connecté");
  save();
  EXPECT_EQ(find_folder_root("").error(), "dossier synchronisé introuvable");
  auto a = add_folder("A", "A");
  save();
  EXPECT_EQ(find_folder_root("").value().id, a.id);
  EXPECT_EQ(find_folder_root("autre").value().id, a.id);
  auto b = add_folder("B", "B");
  save();
  EXPECT_EQ(find_folder_root("").error(), "dossier synchronisé introuvable");
  EXPECT_EQ(find_folder_root(b.id).value().local, b.local);
}

TEST_F(SyncControl, TheViewTheHomeFolderAndTheComputersName) {
  save();
  auto view = call("get_view").value();
  EXPECT_EQ(view["connected"], true);
  EXPECT_EQ(view["login"], "marie");
  EXPECT_EQ(call("home_dir").value(), home.path().string());
  auto name = call("default_device").value();
  ASSERT_TRUE(name.is_string());
  EXPECT_EQ(name, default_device());
  // It must not be empty, since it replaces a blank device name at sign-in.
  EXPECT_FALSE(default_device().empty());
}

}  // namespace
}  // namespace tolvane::desktop
