#pragma once
// The application handle: what every handler, command and background task of the program
// reaches. It owns the shared Host, the desktop's facilities, the task workers and the clock.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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

// Task workers for work that may wait on something outside the program (page commands, the
// server, a folder dialog, a stop of every engine at up to 10 s each): there are more workers
// than cores, and the bound keeps a flood of requests from making a thread each.
inline constexpr std::size_t kTaskWorkers = 8;
// Workers for quick work (menu actions, second launches, notifications): nothing that waits on
// the network, a dialog or a page's command runs there, so a stalled server or a page that sends
// request after request never leaves them queued behind.
inline constexpr std::size_t kQuickWorkers = 2;
// The most tasks a page of the explorer window may have under way at once: its pages are the
// server's, and each restart they ask for stops every engine.
inline constexpr std::size_t kExplorerTasks = 3;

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

  // Runs a task on a worker of the blocking lane (page commands, restarts, anything that waits
  // on the server, the desktop or the user).
  void spawn(std::function<void(std::stop_token)> task) { tasks_.spawn(std::move(task)); }
  // Runs a short task on the quick lane, which blocking work never fills: menu actions, second
  // launches, notifications. Whatever such a task finds it must wait for goes to spawn().
  void spawn_quick(std::function<void(std::stop_token)> task) { quick_.spawn(std::move(task)); }
  // Runs the end of the program (stopping the engines, then quitting) on a worker of its own;
  // a request while one runs changes nothing.
  void spawn_ending(std::function<void(std::stop_token)> task);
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

  // Takes one of the explorer window's task places: false when it has kExplorerTasks under way.
  bool take_explorer_task();
  void release_explorer_task();

  // Where start_sync folds a restart asked while another is still waiting to begin.
  struct Restarts {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t asked = 0;              // restarts asked so far (numbers them)
    std::optional<std::uint64_t> waiting;  // the restart asked that has not read the configuration yet
    std::uint64_t finished = 0;           // every restart up to this number has ended
    std::uint64_t folded = 0;             // calls that waited for another restart instead
  };
  Restarts& restarts() { return restarts_; }

  // Blocks until every queued task of every lane has run (tests).
  void wait_tasks_idle();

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
  Restarts restarts_;
  std::atomic<std::size_t> explorer_tasks_{0};
  std::atomic<bool> ending_asked_{false};
  std::vector<std::thread> adopted_;  // under loops_mutex_
  // Last: their workers go first, while everything they use still exists.
  TaskPool ending_{1};
  TaskPool quick_;
  TaskPool tasks_;
};

// True when an argument (the program's own path included) is exactly "--background".
bool has_background_flag(const std::vector<std::string>& args);

}  // namespace tolvane::desktop
