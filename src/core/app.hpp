#pragma once
// The application handle: what every handler, command and background task of the program
// reaches. It owns the shared Host, the desktop's facilities, the task workers and the clock.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/commands/permissions.hpp"
#include "core/host.hpp"
#include "core/shell.hpp"
#include "core/task_pool.hpp"
#include "platform/platform.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane::desktop {

// The program's version, as the settings page and the update check read it.
inline constexpr std::string_view kAppVersion = "0.1.25";

// The process's command line and working folder (a second launch hands over its own).
struct LaunchArgs {
  std::vector<std::string> args;  // argv[0] included
  std::filesystem::path cwd;
};

// Task workers: a page can send many requests at once, and a folder dialog or a stop of every
// engine (up to 10 s per engine) holds a worker for seconds, so there are more workers than cores;
// the bound keeps a flood of requests from making a thread each.
inline constexpr std::size_t kTaskWorkers = 8;

class App {
 public:
  App(Shell& shell, Platform platform, LaunchArgs launch, Clock& clock = Clock::real(),
      std::size_t workers = kTaskWorkers);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Host& host() { return host_; }
  Shell& shell() { return shell_; }
  Platform& platform() { return platform_; }
  Clock& clock() { return clock_; }
  const LaunchArgs& launch() const { return launch_; }
  // Which window and page may invoke which command; the explorer's grant is added at run time.
  PermissionTable& permissions() { return permissions_; }

  // Runs a task on a worker (page commands, restarts).
  void spawn(std::function<void(std::stop_token)> task) { tasks_.spawn(std::move(task)); }
  // Starts a loop that lives as long as the program, on a thread of its own; its token is
  // requested when the App ends.
  void spawn_loop(std::function<void(std::stop_token)> loop);
  // Keeps a thread that was given up but ends by itself soon (a status watcher left in a bounded
  // call when its engine stopped); it is joined when the App ends.
  void adopt(std::thread thread);
  // Requested when the program ends: loops and waits give up.
  std::stop_token stopping() const { return stopping_.get_token(); }

  // Serialises every change of the configuration (load, change, save, restart), so that
  // restarts never overlap.
  std::recursive_mutex& config_changes() { return config_changes_; }

  // Blocks until every queued task has run (tests).
  void wait_tasks_idle() { tasks_.wait_idle(); }

 private:
  Host host_;
  Shell& shell_;
  Platform platform_;
  LaunchArgs launch_;
  PermissionTable permissions_;
  Clock& clock_;
  std::stop_source stopping_;
  std::recursive_mutex config_changes_;
  std::mutex loops_mutex_;
  std::vector<std::jthread> loops_;
  std::vector<std::thread> adopted_;  // under loops_mutex_
  TaskPool tasks_;  // last: its workers go first, while everything they use still exists
};

// True when an argument (the program's own path included) is exactly "--background".
bool has_background_flag(const std::vector<std::string>& args);

}  // namespace tolvane::desktop
