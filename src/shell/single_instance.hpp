#pragma once
// One running program per user session. The first start listens on a local socket in a folder
// only the user can open; a later start hands its arguments and working folder to it as one JSON
// line and exits. A lock file held from the check until the socket listens closes the race
// between two starts at the same moment.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"

class QLocalServer;

namespace tolvane::desktop {

// The folder of the socket and the lock: "$XDG_RUNTIME_DIR/tolvane", or a "tolvane-{uid}" folder
// of the temporary folder when the session sets no runtime folder; made with mode 0700 and refused
// when it belongs to someone else or others may open it. A runtime folder that is set but
// unusable is an error, not a reason to look elsewhere: a program of the same session may be
// listening in it.
Result<std::filesystem::path> instance_dir();

// The hand-over message and its reading (a bad message reads as nothing).
std::string launch_message(const LaunchArgs& launch);
std::optional<LaunchArgs> read_launch_message(std::string_view text);

class SingleInstance {
 public:
  enum class Outcome {
    First,      // no program runs: this one goes on (and must listen)
    HandedOver, // a running program took the arguments: exit 0
    Failed,     // a program answered but did not take them
    Unavailable,  // no folder, or the lock not taken in time: whether a program runs is unknown,
                  // so this one does not run (`why` says what failed)
  };

  // How long a start waits for another start that holds the lock (a start on a busy machine
  // can take many seconds from its check to listening).
  static constexpr int kLockWaitMs = 60'000;

  // Before the application is built: either hands `launch` to the running program, or takes the
  // lock and becomes the first. `why` gets the French text of an Unavailable outcome.
  static std::pair<Outcome, std::unique_ptr<SingleInstance>> claim(const LaunchArgs& launch, std::string* why = nullptr);
  ~SingleInstance();

  // Once the application exists: listens for later starts (user-only socket), then lets go of
  // the lock. Each message read is given to `on_launch` on the main thread. False (with the
  // French text of the failure) when it cannot listen: a later start would not find this one.
  Result<void> listen(std::function<void(LaunchArgs)> on_launch);

 private:
  SingleInstance(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  void release_lock();

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;  // lives until the process ends
};

}  // namespace tolvane::desktop
