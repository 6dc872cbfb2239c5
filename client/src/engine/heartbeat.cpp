/*
 * Reports the engine's status, to local watchers and then as a heartbeat posted through its
 * client. The snapshot comes from the shared status map when there is one, otherwise from the
 * engine's own status. Only a refused login reaches the caller as an error; any other failed post
 * is logged and counts as success.
 */
#include "tolvane/engine/heartbeat.hpp"

#include <thread>

#include "engine/publish.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

Heartbeat build_heartbeat(Engine& engine) {
  Status combined = engine.status_map ? engine.status_map->store_and_combine(engine.id, engine.status) : engine.status;
  Heartbeat hb;
  hb.state = std::string(sync_state_text(combined.state));
  hb.pending_count = combined.pending;
  hb.last_sync_ok_at = combined.last_sync_ok_at;
  hb.last_error = combined.last_error;
  hb.client_version = std::string(kClientVersion);
  hb.locked = engine.screen_locked;
  return hb;
}

Result<void> send_heartbeat(Engine& engine, WatchSender<Status>& watch, std::stop_token stop) {
  publish_status(engine, watch);
  Heartbeat hb = build_heartbeat(engine);
  auto sent = post_heartbeat(engine.client, hb, std::move(stop));
  if (sent) return {};
  if (sent.error().is_refused_login()) return fail(std::move(sent.error()));
  logger("engine")->warn("heartbeat non envoyé : {}", sent.error().render_full());
  return {};
}

std::optional<Result<void>> send_heartbeat_limited(Engine& engine, WatchSender<Status>& watch,
                                                   std::chrono::milliseconds limit) {
  std::stop_source abandon;
  Clock& clock = *engine.clock;
  const SteadyTime deadline = clock.now() + limit;
  // The timer runs beside the request; when it wins, the transfer is aborted through its token.
  std::jthread timer([&clock, deadline, abandon](std::stop_token done) mutable {
    if (clock.sleep_until(deadline, done, "heartbeat-limit")) abandon.request_stop();
  });
  auto result = send_heartbeat(engine, watch, abandon.get_token());
  // The join must come before the check below: until the timer thread has ended, it could still
  // request the abort.
  timer.request_stop();
  timer.join();
  // The token decides, not the result, because send_heartbeat turns most failed posts into
  // success.
  if (abandon.stop_requested()) return std::nullopt;
  return result;
}

}  // namespace tolvane::engine
