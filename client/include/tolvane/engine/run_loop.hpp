#pragma once
// The life of one synchronised folder: it watches the local folder, starts the realtime
// listener, runs a first pass at once and then runs a pass whenever there is a reason to (a
// change here or on the server, a command, the periodic full pass, a wake from sleep), sends a
// heartbeat every 30 s, and ends when the shell cancels it or the server refuses the login.
//
// The loop runs on the calling thread (the engine's own) and reads time only through the
// engine's clock, so that a manual clock drives every timer in tests.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/realtime.hpp"
#include "tolvane/engine/status.hpp"
#include "tolvane/engine/watcher.hpp"
#include "tolvane/util/channel.hpp"
#include "tolvane/util/clock.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::engine {

inline constexpr std::chrono::seconds kTickSecs{30};         // heartbeat and wake check
inline constexpr std::chrono::seconds kKickDelaySecs{2};    // from the latest kick to the pass
inline constexpr std::chrono::seconds kFollowUpSecs{1};     // after a pass that left work
inline constexpr std::chrono::seconds kWakeGapSecs{90};     // wall-clock gap between ticks that is a wake
inline constexpr std::chrono::seconds kMinFullIntervalSecs{10};

// The tag of the loop's one wait on the clock (see ManualClock::wait_for_waiters).
inline constexpr std::string_view kRunLoopWaitTag = "engine-loop";

// Answer of an engine to a sleep announcement: one empty message once the server was told.
using SleepReply = Sender<std::monostate>;

// One command to one engine. The variant's index is the command's number.
struct EngineCmd {
  struct SyncNow {};
  struct ConflictResolved {
    std::string path;  // relative path of the conflict copy the user settled
  };
  struct Sleep {
    std::optional<SleepReply> reply;
  };
  struct Wake {};
  struct Locked {
    bool locked = false;
  };
  struct MassDelete {
    bool confirm = false;
  };
  using Variant = std::variant<SyncNow, ConflictResolved, Sleep, Wake, Locked, MassDelete>;

  Variant value;

  EngineCmd(SyncNow c) : value(c) {}
  EngineCmd(ConflictResolved c) : value(std::move(c)) {}
  EngineCmd(Sleep c) : value(std::move(c)) {}
  EngineCmd(Wake c) : value(c) {}
  EngineCmd(Locked c) : value(c) {}
  EngineCmd(MassDelete c) : value(c) {}
};

// The pass, the heartbeats and the realtime listener as the loop calls them. Each one left
// empty is the real one; tests put their own in to watch the loop's timing without a server.
struct LoopOperations {
  // The pass with its status bookkeeping: whether more work remains, or the refused login.
  std::function<Result<bool>(Engine&, WatchSender<Status>&, std::stop_token)> run_pass;
  // The heartbeat: nothing, or the refused login.
  std::function<Result<void>(Engine&, WatchSender<Status>&, std::stop_token)> send_heartbeat;
  // The heartbeat limited to 3 s; its outcome is ignored by the loop.
  std::function<void(Engine&, WatchSender<Status>&)> send_heartbeat_limited;
  // The realtime listener, on a thread of its own, until the token is cancelled.
  std::function<void(Sender<bool> connected, Sender<Kick> kick, std::stop_token)> listen;
};

struct RunEngineOptions {
  // The shell's last resort once its wait for the stop ran out: every blocking operation gives
  // up (the clean-stop heartbeat included), so that the thread can be joined at once. Also
  // cancels the engine.
  std::stop_token abort;
  // Extra CA certificates (PEM) trusted by the realtime listener, for a test server's own.
  std::optional<std::filesystem::path> ca_file;
  // Passed to the file watcher (0: the system's limit), so tests can reach the limit.
  std::size_t watch_limit = 0;
  LoopOperations operations;
};

// Runs the engine until `cancel` is requested or the server refuses the login; returns once
// everything the engine started has ended (watcher, listener) and nothing more is written.
// Takes the engine: from the call on, the calling thread is the engine's own, and every other
// thread sees it through `status` and the files it publishes only.
// `full_interval` below kMinFullIntervalSecs is raised to it. The loop requests a stop on
// `cancel` itself when it ends on its own (the listener watches the same token).
void run_engine(Engine engine, Duration full_interval, WatchSender<Status> status, std::stop_source cancel,
                Receiver<EngineCmd> commands, RunEngineOptions options = {});

// The file watcher's handler: a kick for every event that touches a path the rules keep (or a
// path outside the root); nothing for watcher errors, accesses, or events whose paths are all
// excluded. A kick that cannot be sent (the loop has ended) is ignored.
void on_fs_event(const FsNotification& notification, const std::filesystem::path& local_root,
                 const ExcludeRules& rules, const Sender<Kick>& kick);

}  // namespace tolvane::engine
