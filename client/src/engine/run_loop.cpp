#include "tolvane/engine/run_loop.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tolvane/engine/heartbeat.hpp"
#include "engine/pass.hpp"
#include "engine/publish.hpp"
#include "engine/state_changes.hpp"
#include "tolvane/engine/realtime.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

void on_fs_event(const FsNotification& notification, const fs::path& local_root, const ExcludeRules& rules,
                 const Sender<Kick>& kick) {
  if (!notification) return;  // the watcher logs what is worth it; the full pass covers the rest
  const FsEvent& event = *notification;
  if (event.kind == FsEventKind::Access) return;
  for (const fs::path& path : event.paths) {
    // The same key as the scan's, so that the event is judged by the rules the pass applies.
    std::optional<std::string> key = relative_key(local_root, path);
    if (!key || !is_excluded(rules, *key)) {
      (void)kick.send(Kick{});
      return;
    }
  }
}

namespace {

enum class StopKind { Clean, RefusedLogin, Failed };

struct StopReason {
  StopKind kind = StopKind::Clean;
  Error error;

  static StopReason clean() { return {}; }
  static StopReason from(Error e) {
    StopKind kind = e.is_refused_login() ? StopKind::RefusedLogin : StopKind::Failed;
    return {kind, std::move(e)};
  }
};

// `t + d`, or never when that lies beyond what the clock can tell (a full-pass period of
// centuries from a hand-edited configuration).
SteadyTime later_by(SteadyTime t, Duration d) { return d >= kNoDeadline - t ? kNoDeadline : t + d; }

// The arms of one wait, in the order they are gone through from a random start.
enum Arm { kCancel, kCommand, kKick, kConnected, kDeadline, kFullTimer, kTick, kArmCount };

class RunLoop {
 public:
  RunLoop(Engine engine, Duration full_interval, WatchSender<Status> status, std::stop_source cancel,
          Receiver<EngineCmd> commands, RunEngineOptions options)
      : engine_(std::move(engine)),
        clock_(*engine_.clock),
        full_interval_(std::max<Duration>(full_interval, kMinFullIntervalSecs)),
        status_(std::move(status)),
        cancel_(std::move(cancel)),
        commands_(std::move(commands)),
        options_(std::move(options)),
        rng_(std::random_device{}()) {}

  // Whatever happened, a listener still running watches the engine's token: cancel it before the
  // members go, or its thread could not be joined.
  ~RunLoop() {
    if (listener_.joinable()) cancel_.request_stop();
  }

  void run();

 private:
  // Start, steps 1 to 4: false when the watch could not be set up (the engine has ended).
  bool start();
  std::optional<StopReason> first_pass();
  StopReason loop();
  void stop(const StopReason& reason);

  std::optional<StopReason> pass();
  std::optional<StopReason> tick();
  std::optional<StopReason> command(EngineCmd cmd);
  void end_with_error(const Error& error);

  Result<bool> call_run_pass();
  Result<void> call_send_heartbeat(std::stop_token stop);
  void call_send_heartbeat_limited();
  void listen(ApiClient client, std::optional<std::string> device_id, Sender<bool> connected, Sender<Kick> kick,
              std::stop_token stop);

  Engine engine_;
  Clock& clock_;
  Duration full_interval_;
  WatchSender<Status> status_;
  std::stop_source cancel_;
  Receiver<EngineCmd> commands_;
  RunEngineOptions options_;
  std::minstd_rand rng_;
  std::shared_ptr<spdlog::logger> log_ = logger("engine");

  Sender<Kick> kick_tx_;  // never sent on: keeps the kick channel open while the loop runs
  Receiver<Kick> kicks_;
  Receiver<bool> connected_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::unique_ptr<FsWatcher> watcher_;
  std::jthread listener_;

  std::optional<SteadyTime> deadline_;
  std::optional<Interval> tick_;
  std::optional<Interval> full_;
  WallTime wake_reference_{};
};

void RunLoop::run() {
  // The abort implies the cancellation: whatever watches the engine's token gives up too.
  std::stop_callback abort_cancels(options_.abort, [cancel = cancel_]() mutable { cancel.request_stop(); });
  if (!start()) return;
  std::optional<StopReason> reason;
  try {
    reason = first_pass();
    if (!reason) reason = loop();
  } catch (const std::exception& e) {
    reason = StopReason::from(Error::message(exception_text(e)));
  }
  stop(*reason);
}

bool RunLoop::start() {
  auto [kick_tx, kick_rx] = Channel<Kick>::create();
  kick_tx_ = std::move(kick_tx);
  kicks_ = std::move(kick_rx);

  FsWatcherOptions watch_options;
  watch_options.excluded = [rules = engine_.rules](std::string_view rel) { return is_excluded(rules, rel); };
  watch_options.watch_limit = options_.watch_limit;
  auto watcher = FsWatcher::start(
      engine_.local_root,
      [root = engine_.local_root, rules = engine_.rules, kick = kick_tx_](const FsNotification& n) {
        on_fs_event(n, root, rules, kick);
      },
      std::move(watch_options));
  if (!watcher) {
    end_with_error(watcher.error());
    return false;
  }
  watcher_ = std::move(*watcher);

  log_->info("synchro de {} ⇄ /{} (passage complet toutes les {} s)", path_text(engine_.local_root),
             engine_.remote_root, std::chrono::duration_cast<std::chrono::seconds>(full_interval_).count());

  auto [connected_tx, connected_rx] = Channel<bool>::create();
  connected_ = std::move(connected_rx);
  commands_.set_waker(waker_);
  kicks_.set_waker(waker_);
  connected_.set_waker(waker_);
  try {
    // The listener gets copies: the loop goes on changing the engine meanwhile.
    listener_ = std::jthread([this, client = engine_.client, device_id = engine_.device_id,
                              connected = std::move(connected_tx), kick = kick_tx_,
                              token = cancel_.get_token()]() mutable {
      try {
        listen(std::move(client), std::move(device_id), std::move(connected), std::move(kick), std::move(token));
      } catch (...) {
        // The listener never ends the engine; without it the loop still runs on the other arms.
      }
    });
  } catch (const std::exception& e) {
    // No thread for the listener: the folder is still synchronised, only not in real time.
    log_->warn("temps réel indisponible : {}", exception_text(e));
  }
  return true;
}

std::optional<StopReason> RunLoop::first_pass() {
  auto more = call_run_pass();
  if (!more) return StopReason::from(std::move(more.error()));
  SteadyTime now = clock_.now();
  tick_.emplace(now + kTickSecs, kTickSecs);
  full_.emplace(later_by(now, full_interval_), full_interval_);
  if (*more) deadline_ = now + kFollowUpSecs;
  wake_reference_ = clock_.wall_now();
  return std::nullopt;
}

StopReason RunLoop::loop() {
  std::stop_token cancelled = cancel_.get_token();
  for (;;) {
    std::uint64_t seen = waker_->epoch();
    // Cancellation is looked at first, whatever else is ready: a stop must not wait for a pass.
    if (cancelled.stop_requested()) return StopReason::clean();
    SteadyTime now = clock_.now();
    const int start = static_cast<int>(rng_() % kArmCount);
    std::optional<StopReason> outcome;
    bool taken = false;
    for (int i = 0; i < kArmCount && !taken; ++i) {
      switch ((start + i) % kArmCount) {
        case kCancel:
          break;  // examined above
        case kCommand:
          if (auto cmd = commands_.try_recv()) {
            taken = true;
            outcome = command(std::move(*cmd));
          }
          break;
        case kKick:
          if (kicks_.try_recv()) {
            taken = true;
            deadline_ = clock_.now() + kKickDelaySecs;
          }
          break;
        case kConnected:
          if (auto flag = connected_.try_recv()) {
            taken = true;
            engine_.status.realtime = *flag;
            publish_status(engine_, status_);
          }
          break;
        case kDeadline:
          if (deadline_ && now >= *deadline_) {
            taken = true;
            outcome = pass();
          }
          break;
        case kFullTimer:
          if (full_->take(now)) {
            taken = true;
            outcome = pass();
          }
          break;
        case kTick:
          if (tick_->take(now)) {
            taken = true;
            outcome = tick();
          }
          break;
      }
    }
    if (outcome) return std::move(*outcome);
    if (taken) continue;
    SteadyTime next = std::min(tick_->next_due(), full_->next_due());
    if (deadline_) next = std::min(next, *deadline_);
    clock_.wait_until(*waker_, seen, next, cancelled, kRunLoopWaitTag);
  }
}

std::optional<StopReason> RunLoop::pass() {
  auto more = call_run_pass();
  if (!more) return StopReason::from(std::move(more.error()));
  deadline_.reset();
  if (*more) deadline_ = clock_.now() + kFollowUpSecs;
  return std::nullopt;
}

std::optional<StopReason> RunLoop::tick() {
  WallTime wall = clock_.wall_now();
  Duration gap = std::max<Duration>(std::chrono::duration_cast<Duration>(wall - wake_reference_), Duration::zero());
  wake_reference_ = wall;
  if (gap > kWakeGapSecs) {
    log_->info("réveil détecté (pause de {} s) : synchro immédiate",
               std::chrono::duration_cast<std::chrono::seconds>(gap).count());
    deadline_ = clock_.now();
  }
  auto sent = call_send_heartbeat(cancel_.get_token());
  // The heartbeat logs its other failures itself; only a refused login ends the engine.
  if (!sent && sent.error().is_refused_login()) return StopReason::from(std::move(sent.error()));
  return std::nullopt;
}

std::optional<StopReason> RunLoop::command(EngineCmd cmd) {
  struct Visitor {
    RunLoop& loop;
    std::optional<StopReason> operator()(EngineCmd::SyncNow) {
      loop.deadline_ = loop.clock_.now();
      return std::nullopt;
    }
    std::optional<StopReason> operator()(EngineCmd::Wake) {
      loop.deadline_ = loop.clock_.now();
      return std::nullopt;
    }
    std::optional<StopReason> operator()(EngineCmd::ConflictResolved& c) {
      Engine& e = loop.engine_;
      StateChanges changes(e);
      changes.forget_conflict(c.path);
      if (auto saved = changes.save(); !saved) return StopReason::from(std::move(saved.error()));
      refresh_problems(e);
      publish_status(e, loop.status_);
      return std::nullopt;
    }
    std::optional<StopReason> operator()(EngineCmd::Sleep& s) {
      loop.log_->info("mise en veille : annoncée au serveur");
      loop.engine_.status.state = SyncState::Sleeping;
      loop.call_send_heartbeat_limited();
      if (s.reply) (void)s.reply->send(std::monostate{});  // nobody waiting any more is fine
      return std::nullopt;
    }
    std::optional<StopReason> operator()(EngineCmd::Locked l) {
      if (l.locked == loop.engine_.screen_locked) return std::nullopt;
      loop.engine_.screen_locked = l.locked;
      loop.call_send_heartbeat_limited();
      return std::nullopt;
    }
    std::optional<StopReason> operator()(EngineCmd::MassDelete m) {
      Engine& e = loop.engine_;
      // The user answered for the files that vanished with the old folder: this one is taken.
      if (e.root_replaced)
        if (auto adopted = adopt_local_root(e); !adopted)
          logger("engine")->warn("identité du dossier {} non enregistrée : {}", path_text(e.local_root),
                                 adopted.error().render_full());
      if (m.confirm) {
        e.mass_delete_confirmed = true;
      } else {
        // Without their bases the next pass finds these files on the server only and fetches
        // them again; nothing is deleted there.
        std::vector<std::string> held = std::exchange(e.held_deletions, {});
        StateChanges changes(e);
        for (const std::string& path : held) changes.drop_base(path);
        if (auto saved = changes.save(); !saved) return StopReason::from(std::move(saved.error()));
      }
      loop.deadline_ = loop.clock_.now();
      return std::nullopt;
    }
  };
  return std::visit(Visitor{*this}, cmd.value);
}

void RunLoop::stop(const StopReason& reason) {
  cancel_.request_stop();
  tick_.reset();
  full_.reset();
  if (listener_.joinable()) listener_.join();

  switch (reason.kind) {
    case StopKind::Clean:
      engine_.status.state = SyncState::Stopped;
      engine_.status.realtime = false;
      // The engine's token is cancelled by now; only the shell's abort may cut this one short.
      (void)call_send_heartbeat(options_.abort);
      log_->info("arrêt propre signalé au serveur");
      break;
    case StopKind::RefusedLogin:
      engine_.status.needs_login = true;
      engine_.status.last_error = reason.error.render_plain();
      engine_.status.state = SyncState::Stopped;
      publish_status(engine_, status_);
      break;
    case StopKind::Failed:
      break;
  }

  watcher_.reset();  // joins the watcher's thread: no kick comes after this
  if (reason.kind == StopKind::RefusedLogin) {
    log_->warn("session refusée par le serveur : reconnexion nécessaire");
  } else if (reason.kind == StopKind::Failed) {
    end_with_error(reason.error);
  }
}

// A dead engine must not keep showing its last state (say "syncing") as if it still ran: the
// folder shows the error that ended it.
void RunLoop::end_with_error(const Error& error) {
  std::string text = error.render_full();
  engine_.status.state = SyncState::Blocked;
  engine_.status.last_error = text;
  engine_.status.realtime = false;
  publish_status(engine_, status_);
  log_->error("moteur arrêté : {}", text);
}

Result<bool> RunLoop::call_run_pass() {
  if (options_.operations.run_pass) return options_.operations.run_pass(engine_, status_, cancel_.get_token());
  return run_pass(engine_, status_, cancel_.get_token());
}

Result<void> RunLoop::call_send_heartbeat(std::stop_token stop) {
  if (options_.operations.send_heartbeat) return options_.operations.send_heartbeat(engine_, status_, std::move(stop));
  return send_heartbeat(engine_, status_, std::move(stop));
}

// The outcome is ignored whatever it is: a refused login, an error, the limit reached.
void RunLoop::call_send_heartbeat_limited() {
  if (options_.operations.send_heartbeat_limited) return options_.operations.send_heartbeat_limited(engine_, status_);
  (void)send_heartbeat_limited(engine_, status_, kCommandHeartbeatSecs);
}

// Runs on the listener's thread: reads only what does not change while the loop runs.
void RunLoop::listen(ApiClient client, std::optional<std::string> device_id, Sender<bool> connected, Sender<Kick> kick,
                     std::stop_token stop) {
  if (options_.operations.listen)
    return options_.operations.listen(std::move(connected), std::move(kick), std::move(stop));
  RealtimeOptions realtime;
  realtime.clock = &clock_;
  realtime.ca_file = options_.ca_file;
  run_realtime(std::move(client), std::move(device_id), std::move(connected), std::move(kick), std::move(stop),
               std::move(realtime));
}

}  // namespace

void run_engine(Engine engine, Duration full_interval, WatchSender<Status> status, std::stop_source cancel,
                Receiver<EngineCmd> commands, RunEngineOptions options) {
  try {
    RunLoop loop(std::move(engine), full_interval, std::move(status), std::move(cancel), std::move(commands),
                 std::move(options));
    loop.run();
  } catch (const std::exception& e) {
    logger("engine")->error("moteur arrêté : {}", exception_text(e));
  }
}

}  // namespace tolvane::engine
