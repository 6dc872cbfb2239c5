#pragma once
// The badges the extension shows: what it read of each badge file of the state folder, kept in
// step by a reload once a second, and the badge of one item.
//
// A reload has two halves so that the file manager's main loop never waits on the disk or on a
// parse: `prepare` lists the folder, reads the files that changed, decodes them and works out
// which paths changed, on any thread, reading the reader without changing it; `apply` then
// takes the result in on the thread that owns the reader, in time independent of the files'
// size. One `prepare` at a time, and no `apply` while one runs: the owner keeps to that.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/finder/badge_file.hpp"
#include "tolvane/finder/status_map.hpp"

namespace tolvane::finder {

// What identifies one version of a badge file. The desktop program replaces the file by a
// rename, so every write has a new inode: two writes within one tick of the file times still
// differ.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The absolute path with its symbolic links resolved; the path itself when that fails (a part
// of it missing, for instance) or when it is not absolute.
std::string resolve_links(const std::string& path);

// What the extension keeps of one badge file.
struct Folder {
  std::string root;           // the "root" text as a normalised path
  std::string resolved_root;  // the same with its symbolic links resolved (the root when that fails)
  std::string root_text;      // the "root" text as the file has it
  StatusMap statuses;
  FileStamp modified;         // of the version read
};

struct LogLine {
  enum class Level { Default, Error };
  Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Items whose badge changed, each as the map it comes from and its place there: 8 bytes a
// path, whatever the length of the root or of the path. The maps are shared, not copied.
class ChangeList {
 public:
  struct Change {
    std::string path;  // absolute, below the root as the badge file names it
    std::string_view identifier;  // "" for no badge
  };
  // Every path of `map` below the folder's root, with its identifier there or, when `cleared`,
  // with none: answers the source to give `add`.
  std::uint32_t add_source(const Folder& folder, const StatusMap& map, bool cleared);
  void add(std::uint32_t source, std::size_t index) { items_.push_back({source, static_cast<std::uint32_t>(index)}); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Change operator[](std::size_t i) const;
  // The absolute path below the root with its links resolved, into `out`.
  void resolved_path(std::size_t i, std::string& out) const;

 private:
  struct Source {
    std::string root, resolved_root;
    StatusMap map;
    bool cleared;
  };
  struct Item {
    std::uint32_t source, index;
  };
  std::vector<Source> sources_;
  std::vector<Item> items_;
};

// How much one reload may take in.
struct ReloadLimits {
  std::size_t file_bytes = kMaxBadgeFileBytes;  // one badge file, on disk
  std::size_t decoded_bytes = kMaxReloadBytes;  // the maps decoded by one reload, together
};

// The work of one reload, made by `prepare` and taken in by `apply`.
struct ReloadPlan {
  struct ListingFailure {
    std::string full;         // compared with the last one logged
    std::string description;  // what the log line says
  };
  std::optional<ListingFailure> listing_failure;
  std::vector<std::string> removed;  // names of files gone from the folder
  struct Read {
    std::string name;
    Folder folder;
  };
  std::vector<Read> read;       // files read anew, in listing order
  std::vector<LogLine> lines;   // per-file lines, in listing order
  ChangeList changes;
  bool stopped = false;         // given up on a stop: nothing to take in
};

struct ReloadResult {
  std::vector<LogLine> log;
  ChangeList changes;
  // The roots of every badge file, when a file was read or removed (the folders whose items
  // have badges); nothing when they stay as they were.
  std::optional<std::vector<std::string>> roots;
};

class BadgeReader {
 public:
  struct Match {
    const Folder* folder;
    std::string relative;  // "" for the root itself
  };

  explicit BadgeReader(ReloadLimits limits = {}) : limits_(limits) {}

  // Gives up soon after `stop` is asked, with a plan marked stopped.
  ReloadPlan prepare(const std::string& state_dir, std::stop_token stop = {}) const;
  ReloadResult apply(ReloadPlan plan);
  ReloadResult reload(const std::string& state_dir) { return apply(prepare(state_dir)); }

  // The badge file whose root is the longest one at or above `path`, with the path below it.
  // A root matches as its file names it and with its links resolved; when none is at or above
  // `path`, the item's path with its links resolved (`resolved`, when given) is tried.
  std::optional<Match> lookup(std::string_view path, std::string_view resolved = {}) const;
  // The badge of an item: nothing for a root itself or an item outside every root; "" for an
  // item under a root that has no status.
  std::optional<std::string_view> badge(std::string_view path, std::string_view resolved = {}) const;

  // Sorted, each root once.
  std::vector<std::string> roots() const;
  const std::map<std::string, Folder>& folders() const { return folders_; }

 private:
  ReloadLimits limits_;
  std::map<std::string, Folder> folders_;  // by badge-file name
  std::string last_error_;                 // the last listing failure logged
};

}  // namespace tolvane::finder
