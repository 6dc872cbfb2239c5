#pragma once
// The synchronisation pass: the local files, the server's tree and the saved bases, brought
// together path by path, then the folders; and its frame, which turns the outcome into the
// folder's status and sends the heartbeat.
#include <stop_token>

#include "tolvane/engine/engine.hpp"
#include "engine/hash_file.hpp"
#include "engine/pass_context.hpp"
#include "engine/pass_stats.hpp"
#include "tolvane/engine/status.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::engine {

// Counted actions between two saves of the state during a pass (saved when the sum of the
// counters leaves this remainder: 19, 39, 59, ...).
inline constexpr std::uint64_t kCheckpointEvery = 20;

// One pass with its status bookkeeping. Gives whether more work remains (the next pass follows
// 1 s later), or the refused login, the only error it returns; every other failure ends up in the
// status. A stop request ends the pass early (as an interrupted pass).
Result<bool> run_pass(Engine& engine, WatchSender<Status>& watch, std::stop_token stop = {});

// The pass proper: its counters, or the error that interrupted it.
Result<PassStats> sync_pass(Engine& engine, std::stop_token stop = {});

}  // namespace tolvane::engine
