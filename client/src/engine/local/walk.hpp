#pragma once
// The walk of a folder, one entry at a time: what the folder phase lists and the tests compare the
// scan with. The scan itself walks on its own (several threads, no entry objects).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "tolvane/config/excludes.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

enum class EntryKind { File, Dir, Symlink, Other };

// "." and "..", which a folder's listing holds and a walk passes over.
inline bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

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

}  // namespace tolvane::engine
