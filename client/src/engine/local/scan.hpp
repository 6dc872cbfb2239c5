#pragma once
// The scan of a synchronised folder: every file the rules keep, with its size and time, the
// folders, and what could not be read. Keys are as paths.hpp says.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/local/local_files.hpp"
#include "tolvane/config/excludes.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

inline constexpr std::string_view kPartFileSuffix = ".tolvane-part";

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
  // Downloads' temporary files (".{name}.tolvane-part"), as paths below the root on disk: at the
  // start of a pass, what an interrupted run (a crash, a kill) left behind.
  std::vector<std::string> part_files;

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
// The same for a folder already open (taken), found at `root`: for a caller that reached it
// without following links.
Result<LocalScan> scan_local_tree(Fd dir, const std::filesystem::path& root, const ExcludeRules& rules,
                                  std::stop_token stop = {});

}  // namespace tolvane::engine
