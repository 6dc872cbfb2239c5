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
#include <string>
#include <string_view>
#include <vector>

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

// What the extension keeps of one badge file.
struct Folder {
  std::string root;       // the "root" text as a normalised path
  std::string root_text;  // the "root" text as the file has it
  StatusMap statuses;
  FileStamp modified;     // of the version read
};

struct LogLine {
  enum class Level { Default, Error };
  Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Items whose badge changed: absolute path and new identifier ("" for no badge), every text in
// one block.
class ChangeList {
 public:
  struct Change {
    std::string_view path;
    std::string_view identifier;
  };
  void add(std::string_view root, std::string_view relative, std::string_view identifier);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Change operator[](std::size_t i) const {
    const Item& item = items_[i];
    std::string_view text(text_);
    return {text.substr(item.offset, item.path_length), text.substr(item.offset + item.path_length, item.id_length)};
  }

 private:
  struct Item {
    std::size_t offset;
    std::uint32_t path_length, id_length;
  };
  std::string text_;
  std::vector<Item> items_;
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

  ReloadPlan prepare(const std::string& state_dir) const;
  ReloadResult apply(ReloadPlan plan);
  ReloadResult reload(const std::string& state_dir) { return apply(prepare(state_dir)); }

  // The badge file whose root is the longest one at or above `path`, with the path below it.
  std::optional<Match> lookup(std::string_view path) const;
  // The badge of an item: nothing for a root itself or an item outside every root; "" for an
  // item under a root that has no status.
  std::optional<std::string_view> badge(std::string_view path) const;

  // Sorted, each root once.
  std::vector<std::string> roots() const;
  const std::map<std::string, Folder>& folders() const { return folders_; }

 private:
  std::map<std::string, Folder> folders_;  // by badge-file name
  std::string last_error_;                 // the last listing failure logged
};

}  // namespace tolvane::finder
