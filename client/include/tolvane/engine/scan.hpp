#pragma once
// The local side of a synchronised folder: the ignore rules shared by the scan, the file watcher
// and the pass, the scan itself, and the small path and time helpers that go with them.
//
// Relative paths ("keys") are the paths below the synchronised folder as text: components joined
// by "/", no leading "/", invalid UTF-8 replaced by U+FFFD. A "\" is an ordinary character of a
// file name here and stays as it is in every key.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "tolvane/util/error.hpp"
#include "tolvane/util/text_blocks.hpp"

namespace tolvane::engine {

// What the scan, the watcher and the pass of one folder leave out.
struct ExcludeRules {
  // The configuration's exclusion patterns, matched against single path components.
  std::vector<std::string> patterns;
  // Paths relative to the folder that this computer leaves out (each covers what lies below it).
  std::vector<std::string> unsynced_paths;
};

// Each entry trimmed of Unicode white space and then of "/" at both ends; empty ones dropped.
std::vector<std::string> collect_patterns(std::span<const std::string> entries);
// Rules from the configuration's patterns and a pair's unsynced list, both through collect_patterns.
ExcludeRules make_exclude_rules(std::span<const std::string> excludes, std::span<const std::string> unsynced);

// System clutter, office lock files and our own temporary downloads (case-sensitive).
bool is_builtin_ignored(std::string_view component);
// Whole-name match of one component: "*" any run, "?" one Unicode character, nothing else special.
bool glob_match(std::string_view pattern, std::string_view name);
// One component against the built-in names and every pattern.
bool is_excluded_component(const ExcludeRules& rules, std::string_view component);
// A relative path: a component is ignored or matched, or the path is (under) an unsynced path.
bool is_excluded(const ExcludeRules& rules, std::string_view relative_path);

// ---- Walking a folder -------------------------------------------------------------------

enum class EntryKind { File, Dir, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;
  std::size_t depth = 0;  // 0 for the root
  EntryKind kind = EntryKind::Other;
};

// Whether a walk of a synchronised folder keeps `entry` (true = kept): the root always; otherwise
// not when its name is ignored or matched by a pattern, nor when it is (under) an unsynced path.
// A dropped folder is not descended into.
bool is_excluded_entry(const ExcludeRules& rules, const std::filesystem::path& root, const WalkEntry& entry);

struct WalkOptions {
  std::size_t min_depth = 0;  // entries above it are walked through but not yielded
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Yield folders only (other entries are passed over without being examined further).
  bool dirs_only = false;
};

// Depth-first walk that never follows symbolic links below the root (the root itself is opened
// even when it is a link), in the order the system lists each folder. A folder is yielded before
// what it holds; a folder that cannot be opened is yielded and then followed by an error item.
class Walk {
 public:
  using Filter = std::function<bool(const WalkEntry&)>;
  using Options = WalkOptions;

  explicit Walk(std::filesystem::path root);
  Walk(std::filesystem::path root, Options options, Filter keep = {});
  // The walk of a synchronised folder, filtered by is_excluded_entry (the rules are copied).
  static Walk of_folder(std::filesystem::path root, ExcludeRules rules, Options options = {});
  ~Walk();
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;

  const std::filesystem::path& root() const;
  // The next entry, an error for what could not be read, or nothing at the end.
  std::optional<Result<WalkEntry>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The next directory of the walk, skipping errors and entries that are not directories.
std::optional<std::filesystem::path> list_dirs(Walk& walk);

// ---- The scan ---------------------------------------------------------------------------

struct LocalFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool operator==(const LocalFile&) const = default;
};

// The files of a scan, by relative path, in byte order of the paths (found by binary search), and
// read-only once built. A scan holds tens of thousands of them: the paths' bytes are kept in a
// few large blocks rather than in one allocation each, next to 24 bytes per file.
class LocalFiles {
 public:
  class Item {
   public:
    std::string_view key() const { return TextBlocks::text_at(key_); }
    LocalFile file;

   private:
    friend class LocalFiles;
    Item(const char* key, const LocalFile& f) : file(f), key_(key) {}
    const char* key_;  // in the blocks
  };
  using const_iterator = std::vector<Item>::const_iterator;

  // Collects files in any order, then sorts them by key (the keys must be distinct).
  class Builder {
   public:
    void add(std::string_view key, const LocalFile& file);
    void sort();
    std::size_t size() const { return items_.size(); }

   private:
    friend class LocalFiles;
    std::vector<Item> items_;
    TextBlocks keys_;
  };

  LocalFiles() = default;
  // Where two entries have one key, the later one is kept.
  LocalFiles(std::initializer_list<std::pair<std::string_view, LocalFile>> files);
  LocalFiles(const LocalFiles& other);
  LocalFiles& operator=(const LocalFiles& other);
  LocalFiles(LocalFiles&&) noexcept = default;
  LocalFiles& operator=(LocalFiles&&) noexcept = default;

  // The union of sorted builders whose keys are all distinct (the builders are emptied).
  static LocalFiles merge(std::span<Builder> parts);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // The file at `key`, or null.
  const LocalFile* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The file at `key`; throws std::out_of_range when there is none.
  const LocalFile& at(std::string_view key) const;

  // Tells, for keys asked in ascending byte order, whether the files hold them: one walk over
  // the files for all the questions, no search per key.
  class InOrder {
   public:
    explicit InOrder(const LocalFiles& files) : it_(files.begin()), end_(files.end()) {}
    bool contains(std::string_view key) {
      while (it_ != end_ && it_->key() < key) ++it_;
      return it_ != end_ && it_->key() == key;
    }

   private:
    const_iterator it_, end_;
  };

 private:
  std::vector<Item> items_;
  TextBlocks keys_;
};

struct LocalScan {
  // The folder scanned, as given.
  std::filesystem::path root;
  // Every regular file the rules keep, by relative path.
  LocalFiles files;
  // The path below the root, as it is on disk, of each file whose name holds bytes that are not
  // UTF-8 (its key has U+FFFD there), by key. Every other file lies at its key.
  std::map<std::string, std::string, std::less<>> on_disk_paths;
  // Relative paths of what could not be read: folders that could not be opened or listed
  // (their contents are unknown), entries whose metadata could not be read. "" is the root.
  // What lies at or under these paths is unknown, not deleted. In the order a depth-first walk
  // meets them.
  std::vector<std::string> unreadable;
  // Every folder below the root that the rules keep and that could be opened, by relative path.
  std::set<std::string> dirs;

  // The path of `key` below the root as it is on disk: the key itself unless the scan found
  // the file under other bytes.
  std::string on_disk(std::string_view key) const;
  // The same, joined to the root.
  std::filesystem::path disk_path(std::string_view key) const;
};

// True when `relative_path` is, or lies under, one of the scan's unreadable paths.
bool is_unreadable(const LocalScan& scan, std::string_view relative_path);

// Lists every regular file under `root` that the rules keep, with its size and modification
// time (one metadata read per file, relative to the open folder; folders are opened once).
// Links are never followed below the root. A large tree is walked on a few threads, with the
// same result. Fails only when `stop` is requested.
Result<LocalScan> scan_local_tree(const std::filesystem::path& root, const ExcludeRules& rules,
                                  std::stop_token stop = {});

// `path` relative to `root`, component-wise, as text; nothing when it is not under root.
std::optional<std::string> relative_key(const std::filesystem::path& root, const std::filesystem::path& path);

// Milliseconds since the Unix epoch, truncated; 0 for a time before 1970.
std::int64_t unix_millis(const struct timespec& time);
std::int64_t unix_millis(std::filesystem::file_time_type time);

}  // namespace tolvane::engine
