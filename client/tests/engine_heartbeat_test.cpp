// The heartbeat: its body from the combined status, its failures, its 3 s limit.
#include <gtest/gtest.h>

#include <thread>

#include "tolvane/engine/heartbeat.hpp"
#include "tolvane/engine/status.hpp"

#if TOLVANE_HAVE_TEST_SERVER
#include "sync_harness.hpp"
#endif

namespace tolvane::engine {
namespace {

// Covers how the status of one or more folders becomes the heartbeat, and how sending it behaves
// when the server refuses, stalls or is gone. The first tests build heartbeats from statuses made
// by this helper, where a pending count above zero also brings an error text; engines sharing a
// StatusMap report one combined status. The tests that need a server run a whole device against it
// and inject faults on the heartbeat route. They also check that the status is published locally
// whatever becomes of the request.
Status folder_status(std::string folder, SyncState state, std::int64_t pending, std::optional<std::int64_t> ok_at) {
  Status s;
  s.folder = std::move(folder);
  s.state = state;
  s.pending = pending;
  s.last_sync_ok_at = ok_at;
  if (pending) s.last_error = "x.txt : échec";
  return s;
}

TEST(EngineHeartbeat, OneFolderSendsItsOwnStatus) {
  Engine e;
  e.id = "aaaaaaaaaaaa";
  e.status = folder_status(e.id, SyncState::UpToDate, 0, 1700000000);
  Heartbeat hb = build_heartbeat(e);
  // The whole text is compared, so the order of the fields counts too; a missing error is written
  // as null, not left out.
  EXPECT_EQ(write_heartbeat(hb),
            R"({"state":"up_to_date","pending_count":0,"last_sync_ok_at":1700000000,"last_error":null,"client_version":"0.1.0","locked":false})");
  e.screen_locked = true;
  // The lock comes from the engine, not from the folder's status.
  EXPECT_TRUE(build_heartbeat(e).locked);
}

TEST(EngineHeartbeat, TwoFoldersSendTheCombination) {
  auto map = std::make_shared<StatusMap>();
  Engine blocked, ok;
  blocked.id = "111111111111";
  ok.id = "222222222222";
  // Sharing one map is what makes the two engines report together.
  blocked.status_map = ok.status_map = map;
  blocked.status = folder_status(blocked.id, SyncState::Blocked, 2, std::nullopt);
  ok.status = folder_status(ok.id, SyncState::UpToDate, 0, 1700000000);
  (void)build_heartbeat(blocked);
  // The call just before put the blocked folder's status in the map. Without it the first turn
  // would know only the folder that is up to date. Both engines must then give the same
  // combination, the worse state winning.
  for (Engine* e : {&ok, &blocked}) {
    Heartbeat hb = build_heartbeat(*e);
    EXPECT_EQ(hb.state, "blocked");
    EXPECT_EQ(hb.pending_count, 2);
    // One folder has never completed a sync, so the combination has no time, although the other
    // one does.
    EXPECT_FALSE(hb.last_sync_ok_at);
    EXPECT_EQ(hb.last_error, "x.txt : échec");
  }
  // Stopped only when every folder is stopped.
  ok.status.state = SyncState::Stopped;
  // A changed status reaches the other engine only once a heartbeat is built from it, hence the
  // discarded builds that follow.
  blocked.status = folder_status(blocked.id, SyncState::UpToDate, 0, 1600000000);
  (void)build_heartbeat(blocked);
  EXPECT_EQ(build_heartbeat(ok).state, "up_to_date");
  blocked.status.state = SyncState::Stopped;
  (void)build_heartbeat(blocked);
  EXPECT_EQ(build_heartbeat(ok).state, "stopped");
  // With both times known, the older one is kept: 1600000000 rather than 1700000000.
  EXPECT_EQ(build_heartbeat(ok).last_sync_ok_at, 1600000000);
}

#if TOLVANE_HAVE_TEST_SERVER

using sync_test::OneDevice;
using testing::Fault;

TEST(EngineHeartbeat, SentAfterEveryPassWithThePassResult) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  h.sync_once();
  auto beats = h.server->heartbeats(h.dev.session.device_id);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].state, "up_to_date");
  EXPECT_EQ(beats[0].pending_count, 0);
  EXPECT_EQ(beats[0].last_sync_ok_at, h.dev.status().last_sync_ok_at);
  EXPECT_FALSE(beats[0].last_error);
  EXPECT_EQ(beats[0].client_version, "0.1.0");
  EXPECT_FALSE(beats[0].locked);
  // Published before it was sent: the watch holds the same status.
  EXPECT_EQ(h.dev.watch->second.borrow().state, SyncState::UpToDate);
}

TEST(EngineHeartbeat, OnlyARefusedLoginIsReturned) {
  struct Case {
    int status;
    const char* code;
    // The code decides, not the HTTP status: of two answers with 401, only token_revoked comes
    // back to the caller.
    bool returned;
  } cases[] = {{401, "invalid_credentials", false}, {401, "token_revoked", true}, {500, "internal", false},
               {403, "forbidden", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    OneDevice h;
    h.server->inject(Fault::on("POST", "/api/devices/heartbeat").respond(c.status, c.code));
    auto r = send_heartbeat(*h.dev.engine, h.dev.watch->first);
    EXPECT_EQ(!r, c.returned);
    if (!r) { EXPECT_TRUE(r.error().is_refused_login()); }
  }
}

TEST(EngineHeartbeat, StatusIsPublishedEvenWhenTheServerIsGone) {
  OneDevice h;
  h.server->stop();
  h.dev.engine->status.state = SyncState::Sleeping;
  // A server that cannot be reached is not reported as an error either.
  EXPECT_TRUE(send_heartbeat(*h.dev.engine, h.dev.watch->first));
  EXPECT_EQ(h.dev.watch->second.borrow().state, SyncState::Sleeping);
  EXPECT_TRUE(std::filesystem::exists(h.dev.config_dir / "status.json"));
}

TEST(EngineHeartbeat, LimitedHeartbeatIsAbandonedAfterThreeSeconds) {
  OneDevice h;
  ManualClock clock;
  h.dev.engine->clock = &clock;
  h.dev.engine->status.state = SyncState::Sleeping;
  h.server->inject(Fault::on("POST", "/api/devices/heartbeat").stall());
  // Three layers: the outer one is empty until the thread has finished, the middle one is empty
  // when the limit won, and the innermost is the outcome of the sending.
  std::optional<std::optional<Result<void>>> outcome;
  // The call blocks until the clock moves, and this thread is the one that moves it.
  std::thread sender([&] { outcome = send_heartbeat_limited(*h.dev.engine, h.dev.watch->first); });
  ASSERT_TRUE(h.server->wait_for_requests("POST", "/api/devices/heartbeat", 1));
  // The clock may move only once the limit is waiting on it, otherwise the advance could come
  // before the wait began.
  ASSERT_TRUE(clock.wait_for_waiters(1, "heartbeat-limit"));
  EXPECT_EQ(h.dev.watch->second.borrow().state, SyncState::Sleeping);
  clock.advance(std::chrono::milliseconds(2999));
  // Together with the 2999 ms before it, this reaches exactly 3000.
  clock.advance(std::chrono::milliseconds(1));
  // The join comes before outcome is read, since the thread writes it without a lock.
  sender.join();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // the limit won
}

TEST(EngineHeartbeat, LimitedHeartbeatAnsweredInTimeGivesItsOutcome) {
  OneDevice h;
  ManualClock clock;
  h.dev.engine->clock = &clock;
  h.dev.engine->screen_locked = true;
  // No other thread is needed here: nobody moves the manual clock, so the limit cannot run out and
  // the answer wins.
  auto r = send_heartbeat_limited(*h.dev.engine, h.dev.watch->first);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto beats = h.server->heartbeats(h.dev.session.device_id);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_TRUE(beats[0].locked);
}

#endif

}  // namespace
}  // namespace tolvane::engine
