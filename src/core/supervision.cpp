#include "core/supervision.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/time_limit.hpp"
#include "core/tray_status.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/heartbeat.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;
using engine::Status;

// The threads of one running engine: its run loop and its status watcher. An engine that did not
// stop within its wait is abandoned: it is told to give up every blocking operation, it sends no
// heartbeat and publishes nothing more, its watcher applies nothing more, and its thread is left
// to end on its own, so that it cannot touch what the engines started after it show. The watcher
// gets what is left of the same wait: one busy in a notification, a keyring read or a view when
// the time is up is given up too, and ends by itself once that call returns.
class EngineTask {
 public:
  EngineTask(App& app, engine::Engine engine, Duration full_interval, std::stop_source cancel,
             Receiver<engine::EngineCmd> commands)
      : life_(std::make_shared<Life>()) {
    auto [status_tx, status_rx] = Watch<Status>::create(Status{});
    watcher_ = std::thread([life = life_, &app, rx = std::move(status_rx)]() mutable {
      watch_statuses(app, *life, std::move(rx));
      life->watcher_ended = true;
      life->waker.notify();
    });
    engine::RunEngineOptions options;
    options.abort = life_->abort.get_token();
    guard_heartbeats(options.operations, life_);
    try {
      runner_ = std::thread([life = life_, engine = std::move(engine), full_interval, status = std::move(status_tx),
                             cancel = std::move(cancel), commands = std::move(commands),
                             options = std::move(options)]() mutable {
        engine::run_engine(std::move(engine), full_interval, std::move(status), std::move(cancel), std::move(commands),
                           std::move(options));
        life->ended = true;
        life->waker.notify();
      });
    } catch (...) {
      life_->watching.request_stop();
      watcher_.join();
      throw;
    }
  }

  ~EngineTask() {
    if (runner_.joinable()) {
      if (life_->ended) {
        runner_.join();
      } else {
        runner_.detach();  // abandoned: it ends by itself once its blocking operation gives up
      }
    }
    if (watcher_.joinable()) {
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();
      } else {
        watcher_.join();
      }
    }
  }
  EngineTask(const EngineTask&) = delete;
  EngineTask& operator=(const EngineTask&) = delete;

  // Waits for the run loop to end until `deadline` on `clock`: true when it ended.
  bool wait_until(Clock& clock, SteadyTime deadline) { return wait_for(clock, deadline, life_->ended, kStopWaitTag); }

  // Gives the watcher until `deadline` to apply the engine's last status and end; one still busy
  // then applies nothing more and is handed to the App, which joins it when it ends.
  void finish_watcher(App& app, SteadyTime deadline, const std::string& folder_id) {
    if (!watcher_.joinable() || watcher_.get_id() == std::this_thread::get_id()) return;
    if (!wait_for(app.clock(), deadline, life_->watcher_ended, kWatcherStopWaitTag)) {
      // (After an engine given up, its watcher is on its way out: nothing more to say.)
      if (!life_->abandoned) {
        logger("desktop")->warn("suivi d'état du moteur de {} abandonné : occupé au-delà de {} s", folder_id,
                                kStopWait.count());
      }
      life_->abandoned = true;
      life_->watching.request_stop();
      app.adopt(std::move(watcher_));
      return;
    }
    watcher_.join();
  }

  void abandon() {
    life_->abandoned = true;
    life_->abort.request_stop();
    life_->watching.request_stop();
  }

 private:
  struct Life {
    std::atomic<bool> ended{false};
    std::atomic<bool> watcher_ended{false};
    std::atomic<bool> abandoned{false};
    std::stop_source abort;     // every blocking operation of the engine gives up
    std::stop_source watching;  // the watcher gives up
    Waker waker;                // notified when the run loop or the watcher ends
  };

  bool wait_for(Clock& clock, SteadyTime deadline, const std::atomic<bool>& done, std::string_view tag) {
    for (;;) {
      std::uint64_t seen = life_->waker.epoch();
      if (done) return true;
      if (clock.wait_until(life_->waker, seen, deadline, {}, tag) == WaitResult::Deadline) return done.load();
    }
  }

  // The real heartbeats, but none once the engine was abandoned: a heartbeat publishes the
  // folder's status first, and an abandoned engine's status is no longer the folder's.
  static void guard_heartbeats(engine::LoopOperations& operations, const std::shared_ptr<Life>& life) {
    operations.send_heartbeat = [life](engine::Engine& e, WatchSender<Status>& watch, std::stop_token stop) -> Result<void> {
      if (life->abandoned) return {};
      return engine::send_heartbeat(e, watch, std::move(stop));
    };
    operations.send_heartbeat_limited = [life](engine::Engine& e, WatchSender<Status>& watch) {
      if (life->abandoned) return;
      (void)engine::send_heartbeat_limited(e, watch, engine::kCommandHeartbeatSecs);
    };
  }

  // Every status the engine publishes reaches the status application, the last one included,
  // until the engine is abandoned.
  static void watch_statuses(App& app, Life& life, WatchReceiver<Status> statuses) {
    std::stop_token stop = life.watching.get_token();
    for (;;) {
      if (!statuses.changed(stop)) return;  // the engine is gone (and its last status applied), or abandoned
      Status status = statuses.borrow_and_update();
      if (life.abandoned) return;
      apply_folder_status(app, std::move(status));
    }
  }

  std::shared_ptr<Life> life_;
  std::thread watcher_;
  std::thread runner_;
};

namespace {

Status state_only(engine::SyncState state) {
  Status status;
  status.state = state;
  return status;
}

// While paused nothing runs, but the server hears once that this computer is paused. The pause
// (and whatever waits for the restart) waits for the server only as long as for the heartbeat of
// an engine's command.
void announce_pause(App& app, const ClientConfig& config) {
  auto client = new_api_client(config.server, config.token);
  if (!client) return;
  Heartbeat heartbeat;
  heartbeat.state = "paused";
  heartbeat.pending_count = 0;
  heartbeat.client_version = std::string(kClientVersion);
  heartbeat.locked = false;
  TimeLimit limit(engine::kCommandHeartbeatSecs, app.stopping());
  (void)post_heartbeat(*client, heartbeat, limit.token());
}

Status open_failure(const SyncFolder& folder, const Error& error) {
  Status status = state_only(engine::SyncState::Blocked);
  status.folder = folder.id;
  status.local = folder.local.string();
  status.last_error = folder.local.string() + " : " + error.render_full();
  return status;
}

// Without the restart lock: start_sync holds it already. Each engine's task is dropped once it
// stopped (or was given up), which joins its watcher after the engine's last status was applied.
void stop_engines(App& app) {
  std::vector<EngineHandle> handles = app.host().engines.exchange({});
  // The senders go first, so that no command reaches an engine that is stopping.
  (void)app.host().engine_tx.exchange({});
  for (auto& handle : handles) handle.cancel.request_stop();
  for (auto& handle : handles) {
    if (!handle.task) continue;
    SteadyTime deadline = app.clock().now() + kStopWait;
    if (!handle.task->wait_until(app.clock(), deadline)) {
      logger("desktop")->warn("moteur de {} arrêté de force après {} s", handle.folder_id, kStopWait.count());
      handle.task->abandon();
    }
    handle.task->finish_watcher(app, deadline, handle.folder_id);
    handle.task.reset();
  }
}

// Opens every folder's engine at once: each reads its saved state, which for a large folder is
// most of a restart, and the reads do not depend on one another.
std::vector<Result<engine::Engine>> open_engines(App& app, const ClientConfig& config) {
  const auto& folders = config.folders;
  auto status_map = folders.size() >= 2 ? std::make_shared<engine::StatusMap>() : nullptr;
  auto dir = config_dir();
  auto open = [&](std::size_t i) {
    engine::EngineOptions options;
    options.status_map = status_map;
    if (dir) options.badge_path = *dir / badge_file_name(folders, folders[i]);
    options.clock = &app.clock();
    return engine::open_engine(config, folders[i], std::move(options));
  };
  std::vector<std::optional<Result<engine::Engine>>> opened(folders.size());
  {
    std::vector<std::jthread> openers;
    for (std::size_t i = 1; i < folders.size(); ++i) {
      try {
        openers.emplace_back([&, i] { opened[i].emplace(open(i)); });
      } catch (const std::system_error&) {
        break;  // no thread to spare: the rest open here, one after the other
      }
    }
    if (!folders.empty()) opened[0].emplace(open(0));
  }
  std::vector<Result<engine::Engine>> engines;
  engines.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) engines.push_back(opened[i] ? std::move(*opened[i]) : open(i));
  return engines;
}

}  // namespace

Duration full_pass_period(std::uint64_t seconds) {
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2;
  auto period = std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, most)));
  return std::chrono::duration_cast<Duration>(std::max<std::chrono::seconds>(period, engine::kMinFullIntervalSecs));
}

std::string badge_file_name(const std::vector<SyncFolder>& folders, const SyncFolder& folder) {
  return folders.size() < 2 ? std::string("badges.json") : "badges-" + folder.id + ".json";
}

void prune_badge_files(const std::vector<SyncFolder>& folders) {
  auto dir = config_dir();
  if (!dir) return;
  std::vector<std::string> keep;
  // No folder left keeps no file: a badge file would go on showing a folder that is no longer
  // synchronised as synchronised, and offer to share its items.
  for (const auto& folder : folders) keep.push_back(badge_file_name(folders, folder));
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("badges") || !name.ends_with(".json")) continue;
    if (std::ranges::find(keep, name) != keep.end()) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

void stop_sync(App& app) {
  std::lock_guard restart(app.config_changes());
  stop_engines(app);
}

namespace {

// The restart itself, under the configuration lock that the caller holds. Gives the
// configuration whose pause the server is to hear of, once the lock is let go.
std::optional<ClientConfig> restart_engines(App& app) {
  stop_engines(app);
  (void)app.host().statuses.exchange({});

  auto config = load_config();
  if (config && config->folders.empty()) prune_badge_files({});
  if (!config || config->folders.empty() || !config->device_id) {
    refresh_tray(app, std::nullopt);
    return std::nullopt;
  }
  if (config->paused_since) {
    refresh_tray(app, state_only(engine::SyncState::Paused));
    return std::move(*config);
  }

  const auto& folders = config->folders;
  const Duration period = full_pass_period(config->full_interval_secs);
  std::vector<EngineHandle> handles;
  std::vector<Result<engine::Engine>> engines = open_engines(app, *config);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const SyncFolder& folder = folders[i];
    Result<engine::Engine>& opened = engines[i];
    if (!opened) {
      apply_folder_status(app, open_failure(folder, opened.error()));
      continue;
    }
    engine::Engine& e = *opened;

    std::stop_source cancel;
    auto [command_tx, command_rx] = Channel<engine::EngineCmd>::create();
    std::shared_ptr<EngineTask> task;
    try {
      task = std::make_shared<EngineTask>(app, std::move(e), period, cancel, std::move(command_rx));
    } catch (const std::exception& failure) {
      apply_folder_status(app, open_failure(folder, Error::message(exception_text(failure))));
      continue;
    }
    app.host().engine_tx.with([&](auto& senders) { senders.insert_or_assign(folder.id, std::move(command_tx)); });
    handles.push_back(EngineHandle{folder.id, std::move(cancel), std::move(task)});
  }
  prune_badge_files(folders);
  (void)app.host().engines.exchange(std::move(handles));
  return std::nullopt;
}

}  // namespace

void start_sync(App& app) {
  App::Restarts& restarts = app.restarts();
  std::unique_lock changes(app.config_changes(), std::try_to_lock);
  std::optional<std::uint64_t> mine;
  if (!changes.owns_lock()) {
    // Another thread changes the configuration or restarts. A restart that waits to begin will
    // read whatever was saved before this call: it does this one's work, which waits for it
    // instead of stopping and starting every engine once more.
    std::unique_lock lock(restarts.mutex);
    if (restarts.waiting) {
      ++restarts.folded;
      std::uint64_t target = *restarts.waiting;
      restarts.done.wait(lock, [&] { return restarts.finished >= target; });
      return;
    }
    mine = ++restarts.asked;
    restarts.waiting = mine;
    lock.unlock();
    changes.lock();
    lock.lock();
    if (restarts.waiting == mine) restarts.waiting.reset();
  }
  std::optional<ClientConfig> paused = restart_engines(app);
  if (mine) {
    std::lock_guard lock(restarts.mutex);
    restarts.finished = std::max(restarts.finished, *mine);
    restarts.done.notify_all();
  }
  changes.unlock();
  // The server hears of the pause once, outside the lock: it may be slow to answer.
  if (paused) announce_pause(app, *paused);
}

bool send_engine_command(App& app, const std::string& folder_id, engine::EngineCmd command) {
  return app.host().engine_tx.with([&](const std::map<std::string, Sender<engine::EngineCmd>>& senders) {
    auto it = senders.find(folder_id);
    if (it == senders.end() && senders.size() == 1) it = senders.begin();
    return it != senders.end() && it->second.send(std::move(command));
  });
}

std::size_t broadcast_engine_command(App& app, const std::function<engine::EngineCmd()>& make) {
  return app.host().engine_tx.with([&](const std::map<std::string, Sender<engine::EngineCmd>>& senders) {
    std::size_t accepted = 0;
    for (const auto& [id, sender] : senders) {
      if (sender.send(make())) ++accepted;
    }
    return accepted;
  });
}

}  // namespace tolvane::desktop
