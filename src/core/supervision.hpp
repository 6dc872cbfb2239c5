#pragma once
// Starting and stopping the engines, one per synchronised folder, always all together.
//
// Restarts never overlap: start_sync and stop_sync hold the application's configuration lock
// (App::config_changes) from beginning to end, so two restarts, or a restart and a stop, run one
// after the other and each folder has exactly one engine, one status watcher and one command
// sender. The status watchers hand each status to apply_folder_status on threads of their own;
// a stop waits for them within its 10 s per engine (their engine's last status is applied before
// the statuses are emptied, unless the watcher is still busy then), so whatever restarts
// synchronisation from there must spawn start_sync on a task, not call it.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "tolvane/config/folders.hpp"
#include "tolvane/engine/run_loop.hpp"

namespace tolvane::desktop {

// How long stop_sync waits for each engine before giving it up.
inline constexpr std::chrono::seconds kStopWait{10};
// The tag of that wait (ManualClock::wait_for_waiters).
inline constexpr std::string_view kStopWaitTag = "engine-stop";
// The tag of the wait for the engine's status watcher, within the same 10 s.
inline constexpr std::string_view kWatcherStopWaitTag = "engine-watcher-stop";

// Stops whatever runs, then starts one engine per folder of the configuration as it reads now.
// Asked while another restart waits for the configuration lock, it waits for that one instead,
// which reads the configuration later and so does this one's work too. The pause heartbeat is
// sent after the lock is let go.
void start_sync(App& app);
// Stops every engine; returns once each has stopped or was given up.
void stop_sync(App& app);
// Delivers a command to one engine: true when an engine accepted it. An id that matches no
// engine reaches the only one when exactly one runs.
bool send_engine_command(App& app, const std::string& folder_id, engine::EngineCmd command);
// Delivers a fresh copy of the command made by `make` to every engine, in ascending order of
// folder id; gives the number of engines that accepted it.
std::size_t broadcast_engine_command(App& app, const std::function<engine::EngineCmd()>& make);

// The configuration's full-pass period, raised to 10 s, within what the clock can count.
Duration full_pass_period(std::uint64_t seconds);
// "badges.json" while fewer than two folders are configured, else "badges-{id}.json".
std::string badge_file_name(const std::vector<SyncFolder>& folders, const SyncFolder& folder);
// Deletes the badge files of the configuration folder that belong to none of `folders` (all of
// them when there is none).
void prune_badge_files(const std::vector<SyncFolder>& folders);

}  // namespace tolvane::desktop
