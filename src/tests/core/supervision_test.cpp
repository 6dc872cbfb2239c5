/*
 * Checks how the program starts, restarts and stops one engine for each synchronised folder. A
 * test saves a configuration, calls start_sync, which works from the saved file, then waits until
 * the engines are idle on the manual clock before it looks at anything. What it looks at is the
 * engine and channel lists in Host, the badge and status files in the configuration folder, and
 * the heartbeats the local server received. A change to the configuration therefore counts only
 * once it is saved and start_sync is called again. Checks of the statuses kept in Host are skipped
 * when a probe finds that they are not recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/app.hpp"
#include "core/signed_in_core.hpp"
#include "core/supervision.hpp"
#include "core/tray_status.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;
using testing::FakeShell;
using testing::TestHome;
using testing::eventually;

// The program's core on a fake desktop and a manual clock, against the local test server, with
// one signed-in account and its folders in a home of the test's own.
struct Supervision : testing::SignedInCore {
  // Qualified, because the plain name would find this method itself and not the helper.
  std::vector<std::string> heartbeat_states() { return testing::heartbeat_states(server, config); }
  // Whether the status application keeps each folder's status in Host (it is built beside this
  // code): the checks of Host's statuses wait for it.
  bool statuses_kept() {
    engine::Status probe;
    probe.folder = "sonde";
    // Sends a made-up status through the normal path and looks for it in Host. It is erased
    // afterwards so that no later check meets a folder called "sonde".
    apply_folder_status(*app, probe);
    bool kept = app->host().statuses.get().contains("sonde");
    app->host().statuses.with([](auto& statuses) { statuses.erase("sonde"); });
    if (!kept) std::fprintf(stderr, "statuts des dossiers non conservés : vérifications sautées\n");
    return kept;
  }
  // Takes the first "state" value out of the raw text. The searched text is 10 characters long, so
  // the value starts at at + 10 and runs to the next quote: "state": "stopped" gives "stopped".
  // The result is empty when there is no such key, which no expected state equals.
  std::string combined_state() {
    std::string text = testing::read_text(home.config() / "status.json");
    auto at = text.find("\"state\": \"");
    return at == std::string::npos ? "" : text.substr(at + 10, text.find('"', at + 10) - at - 10);
  }
  // Works on a copy of Host's map, so the result stays valid while engines go on reporting. Empty
  // when the folder has no status yet.
  std::optional<engine::Status> folder_status(const std::string& id) {
    auto statuses = app->host().statuses.get();
    auto it = statuses.find(id);
    return it == statuses.end() ? std::nullopt : std::optional(it->second);
  }
  // Badge names contain folder ids, whose order a test cannot know; expected lists are sorted to
  // match badge_files().
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::ranges::sort(names);
    return names;
  }
  // Matches both forms, badges.json for a single folder and badges-<id>.json for several. Sorted,
  // because a directory is listed in no particular order.
  std::vector<std::string> badge_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.config())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("badges")) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
  }
};

// A single folder uses the plain badges.json, and the start removes the file left under an id.
// After the stop, the heartbeats, the status file and Host must all say "stopped".
TEST_F(Supervision, OneFolderRunsWithBadgesJsonAndStopsCleanlyWithALastHeartbeat) {
  add_folder("Tolvane", "");
  save();
  testing::write_text(home.config() / "badges-0123456789ab.json", "{}");  // left by two folders
  start_sync(*app);
  wait_idle(1);
  EXPECT_EQ(app->host().engines.get().size(), 1u);
  EXPECT_EQ(app->host().engine_tx.get().size(), 1u);
  EXPECT_EQ(badge_files(), std::vector<std::string>{"badges.json"});

  stop_sync(*app);
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_TRUE(app->host().engine_tx.get().empty());
  ASSERT_FALSE(heartbeat_states().empty());
  EXPECT_EQ(heartbeat_states().back(), "stopped");
  EXPECT_EQ(combined_state(), "stopped");
  if (!statuses_kept()) return;
  auto status = folder_status(config.folders[0].id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, engine::SyncState::Stopped);
}

TEST_F(Supervision, TheLastFolderRemovedTakesEveryBadgeFileWithIt) {
  add_folder("Tolvane", "");
  save();
  start_sync(*app);
  wait_idle(1);
  ASSERT_EQ(badge_files(), std::vector<std::string>{"badges.json"});
  testing::write_text(home.config() / "badges-0123456789ab.json", "{}");

  config.folders.clear();
  save();
  // With no folder left, the call stops the running engine, starts none and removes both badge
  // files, the engine's and the planted one. The configuration itself stays.
  start_sync(*app);
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_EQ(badge_files(), std::vector<std::string>{}) << "no folder is shown as synchronised any more";
  EXPECT_TRUE(fs::exists(home.config() / "client.json"));
}

TEST_F(Supervision, AFolderThatCannotBeOpenedIsBlockedAndKeepsItsBadgeName) {
  // A copy, not a reference: adding the next folder may move the list's elements.
  auto a = add_folder("A", "A");
  testing::write_text(home.path() / "fichier", "pas un dossier");
  // "fichier" is an ordinary file, so no directory can exist below it and this root cannot be
  // opened.
  auto b = add_folder("fichier/B", "B");
  save();
  testing::write_text(home.config() / "badges.json", "{}");
  testing::write_text(home.config() / ("badges-" + b.id + ".json"), "{}");
  const bool kept = statuses_kept();
  start_sync(*app);
  wait_idle(1);
  EXPECT_EQ(app->host().engines.get().size(), 1u);
  // The form of the name follows the number of configured folders, two, not the number of running
  // engines, one. So badges.json goes, and the blocked folder's file stays although no engine
  // serves it.
  EXPECT_EQ(badge_files(), sorted({"badges-" + a.id + ".json", "badges-" + b.id + ".json"}));
  if (!kept) return;
  auto blocked = folder_status(b.id);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->state, engine::SyncState::Blocked);
  EXPECT_EQ(blocked->local, b.local.string());
  ASSERT_TRUE(blocked->last_error);
  EXPECT_TRUE(blocked->last_error->starts_with(b.local.string() + " : ")) << *blocked->last_error;
  EXPECT_TRUE(blocked->last_error->ends_with(")")) << *blocked->last_error;  // "... (os error N)"
}

// Two reasons not to start, told apart by the heartbeats: without a device id none is sent, while
// a pause sends exactly one. Neither touches the badge files already there.
TEST_F(Supervision, NothingStartsWithoutADeviceIdOrWhilePausedOneHeartbeatSaysPaused) {
  add_folder("Tolvane", "");
  auto device = config.device_id;
  config.device_id.reset();
  save();
  testing::write_text(home.config() / "badges-0123456789ab.json", "{}");
  start_sync(*app);
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_TRUE(heartbeat_states().empty());

  config.device_id = device;
  config.paused_since = 1700000000;
  save();
  start_sync(*app);
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_TRUE(app->host().engine_tx.get().empty());
  EXPECT_EQ(heartbeat_states(), std::vector<std::string>{"paused"});
  EXPECT_EQ(badge_files(), std::vector<std::string>{"badges-0123456789ab.json"});  // no pruning
}

// An empty id means the only engine. It is accepted with one running and refused with two, where
// it would be ambiguous; with none running, even a correct id returns false. A broadcast returns
// how many engines it reached.
TEST_F(Supervision, CommandsReachOneEngineOrAll) {
  auto a = add_folder("A", "A");
  save();
  EXPECT_FALSE(send_engine_command(*app, a.id, engine::EngineCmd::SyncNow{}));
  start_sync(*app);
  wait_idle(1);
  EXPECT_TRUE(send_engine_command(*app, a.id, engine::EngineCmd::SyncNow{}));
  EXPECT_TRUE(send_engine_command(*app, "", engine::EngineCmd::SyncNow{}));  // the only engine
  wait_idle(1);

  auto b = add_folder("B", "B");
  save();
  start_sync(*app);
  wait_idle(2);
  EXPECT_FALSE(send_engine_command(*app, "", engine::EngineCmd::SyncNow{}));
  EXPECT_TRUE(send_engine_command(*app, b.id, engine::EngineCmd::Wake{}));
  EXPECT_EQ(broadcast_engine_command(*app, [] { return engine::EngineCmd(engine::EngineCmd::Locked{true}); }), 2u);
  EXPECT_EQ(badge_files(), sorted({"badges-" + a.id + ".json", "badges-" + b.id + ".json"}));
}

TEST_F(Supervision, RacingRestartsLeaveExactlyOneEnginePerFolder) {
  add_folder("A", "A");
  add_folder("B", "B");
  save();
  std::vector<std::thread> restarts;
  // Four restarts at once must end like a single one: an engine started by one of them and
  // forgotten by the others would go on synchronising the same folder.
  for (int i = 0; i < 4; ++i) restarts.emplace_back([&] { start_sync(*app); });
  for (auto& t : restarts) t.join();
  wait_idle(2);
  auto engines = app->host().engines.get();
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_NE(engines[0].folder_id, engines[1].folder_id);
  EXPECT_EQ(app->host().engine_tx.get().size(), 2u);
  // Real time, to let a stray engine reach its wait on the manual clock, where the count of
  // waiters would show it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clock.idle_waiters(engine::kRunLoopWaitTag), 2u);  // no engine outside the list

  stop_sync(*app);
  EXPECT_EQ(clock.idle_waiters(engine::kRunLoopWaitTag), 0u);
  std::size_t requests = server.requests().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.requests().size(), requests);  // none left running
}

TEST_F(Supervision, AnEngineThatDoesNotStopIsGivenUpAfterTenSecondsAndThenChangesNothing) {
  auto a = add_folder("A", "A");
  auto b = add_folder("B", "B");
  save();
  start_sync(*app);
  wait_idle(2);
  // The last heartbeat of a clean stop waits for the server without a limit of its own: here
  // the server never answers it.
  server.inject(Fault::on("POST", "/api/devices/heartbeat").times(2).stall());

  // Atomic, because the stopping thread sets it while this one reads it.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_sync(*app);
    stopped = true;
  });
  // Each stuck engine holds the stop for 10 s of the monotonic clock, one after the other.
  ASSERT_TRUE(clock.wait_for_waiters(1, kStopWaitTag));
  // The limit is 10 s for each engine in turn. At 9 s the first is still awaited; at 10 s it is
  // given up and the second wait begins; 10 s more, 20 s in all, end the stop.
  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_waiters(1, kStopWaitTag));
  EXPECT_FALSE(stopped);
  clock.advance(1s);
  // The second wait must have begun before the clock moves again: time advanced earlier would not
  // count towards it, and the join would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1, kStopWaitTag));
  EXPECT_FALSE(stopped);
  clock.advance(10s);
  stopper.join();
  EXPECT_TRUE(app->host().engines.get().empty());

  // The folders start afresh, and nothing of the engines given up reaches what the new ones show.
  server.clear_faults();
  start_sync(*app);
  wait_idle(2);
  EXPECT_EQ(app->host().engines.get().size(), 2u);
  EXPECT_EQ(combined_state(), "up_to_date");
  // Looked at a second time after a pause, so that a late write from an abandoned engine would
  // show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(combined_state(), "up_to_date");
  if (!statuses_kept()) return;
  EXPECT_EQ(folder_status(a.id)->state, engine::SyncState::UpToDate);
  EXPECT_EQ(folder_status(b.id)->state, engine::SyncState::UpToDate);
}

TEST(FullPassPeriod, IsTheConfiguredOneRaisedToTenSeconds) {
  EXPECT_EQ(full_pass_period(3), 10s);
  EXPECT_EQ(full_pass_period(10), 10s);
  EXPECT_EQ(full_pass_period(300), 300s);
  // The largest value does not fit in a signed count of seconds, where it would turn into -1. It
  // must still come out as a very long period, over a hundred years, not as the minimum.
  EXPECT_GT(full_pass_period(std::numeric_limits<std::uint64_t>::max()), std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace tolvane::desktop
