#pragma once
// Recursive file-system watcher of one synchronised folder. It reports changes made from the
// moment it starts, one event per change with absolute paths, on a thread of its own. Folders
// that appear later are watched as they come; whatever they already hold when the watch is set
// is reported once, so nothing written into a fresh folder is missed. Opening, reading and
// closing a file without changing it is not reported.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tolvane/util/error.hpp"

namespace tolvane::engine {

enum class FsEventKind {
  Create,  // a file or folder appeared (also: the content of a folder that appeared)
  Modify,  // content or metadata changed
  Remove,  // a file or folder was deleted
  Rename,  // moved away from (or into) the path
  Access,  // opened or read without change; this watcher never reports it
  Rescan,  // something changed that cannot be told precisely (events were lost, or the watched
           // folder itself was removed or moved): look at everything; paths holds the root
};

struct FsEvent {
  FsEventKind kind = FsEventKind::Modify;
  std::vector<std::filesystem::path> paths;  // absolute
};

// One notification: an event, or an error of the watcher (a watch limit reached, a read failure).
using FsNotification = Result<FsEvent>;
using FsEventHandler = std::function<void(const FsNotification&)>;
// Given a folder's path relative to the root ("/"-separated, no leading "/", raw bytes of the
// name), true leaves that folder and everything below it unwatched.
using FolderExcluded = std::function<bool(std::string_view relative_path)>;

struct FsWatcherOptions {
  FolderExcluded excluded;
  // Behave as if the system allowed only this many watches (0: the system's own limit). Lets
  // tests reach the limit without changing the system's settings.
  std::size_t watch_limit = 0;
};

class FsWatcher {
 public:
  // Watches `root` (a folder) and calls `handler` on the watcher's thread for each notification.
  // Fails when the root itself cannot be watched; a sub-folder that cannot be watched is logged
  // and skipped.
  static Result<std::unique_ptr<FsWatcher>> start(const std::filesystem::path& root, FsEventHandler handler,
                                                  FsWatcherOptions options = {});
  ~FsWatcher();  // stops
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Stops the thread and waits for it; the handler is not called any more once this returns.
  // Must not be called from the handler itself.
  void stop();
  // Number of folders watched right now (the root included).
  std::size_t watched_folders() const;

  struct Impl;

 private:
  explicit FsWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::engine
