#pragma once
// The heartbeat: the combined synchronisation state of every folder, reported to the server by
// each engine after its passes, on its ticks, at sleep, screen lock and clean stop.
//
// Every function here runs on the engine's own thread (it reads and writes the engine).
#include <chrono>
#include <optional>
#include <stop_token>

#include "tolvane/api/operations.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::engine {

// Time limit of the heartbeats sent for the sleep and screen-lock commands.
inline constexpr std::chrono::seconds kCommandHeartbeatSecs{3};

// The body from the combined status (the status map's, or the engine's own) and the engine's
// screen-lock flag. Stores the engine's status in the map first.
Heartbeat build_heartbeat(Engine& engine);

// Publishes the status, then posts the heartbeat without a time limit of its own. Returns only
// the refused login; any other failure is logged ("heartbeat non envoyé : {}") and swallowed.
Result<void> send_heartbeat(Engine& engine, WatchSender<Status>& watch, std::stop_token stop = {});

// The same, abandoned after 3 s on the engine's monotonic clock: nullopt when the limit won.
std::optional<Result<void>> send_heartbeat_limited(Engine& engine, WatchSender<Status>& watch,
                                                   std::chrono::milliseconds limit = kCommandHeartbeatSecs);

}  // namespace tolvane::engine
