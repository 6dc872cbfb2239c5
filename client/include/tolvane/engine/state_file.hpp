#pragma once
// The saved state of one folder pair: what both sides last had in common. Read once when the
// engine opens, replaced whole (write then rename) whenever a change must survive.
//
// Threads: plain values, and functions of their arguments alone; any thread. A state file is
// written by its own engine only (its thread, or the background checkpoint, one write at a time);
// every write goes through a locked temporary file, so a reader sees the old or the new file.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tolvane/util/error.hpp"
#include "tolvane/util/hash_text.hpp"

namespace tolvane::engine {

// The last synchronised version of one file.
struct Base {
  HashText hash;          // lower-case hexadecimal BLAKE3 digest of the content, held inline
  std::uint64_t size = 0;  // local size when the base was taken
  std::int64_t mtime_ms = 0;  // local modification time then, milliseconds since the epoch
  bool operator==(const Base&) const = default;
};

struct State {
  // Relative path -> base, for every file in step on both sides.
  std::map<std::string, Base> files;
  // Relative path of a conflict copy -> relative path of the file it was made from.
  std::map<std::string, std::string> conflicts;
  // Folders known from earlier passes.
  std::set<std::string> dirs;
  bool operator==(const State&) const = default;
  bool empty() const { return files.empty() && conflicts.empty() && dirs.empty(); }
};

// The compact JSON form: {"files":{...},"conflicts":{...},"dirs":[...]}, keys in byte order.
std::string state_to_json(const State& state);
// The state in a text; any error (syntax, types, missing "files", trailing text) gives an error.
Result<State> state_from_json(std::string_view text);

// The state of a file; a missing, unreadable or damaged file gives an empty state, silently.
State load_state(const std::filesystem::path& path);
// The same, keeping only the paths (of files, conflict copies and folders) that `keep` accepts.
// The whole text is still read and checked: a damaged file gives an empty state all the same.
using KeepSavedPath = std::function<bool(std::string_view)>;
State load_state_where(const std::filesystem::path& path, const KeepSavedPath& keep);
// Writes "X.json.tmp" beside the file (mode 0666 before the umask), flushes it, renames it over.
Result<void> save_state(const State& state, const std::filesystem::path& path);

// What a file looked like on disk: any replacement, rewrite or removal changes it (the change
// time cannot be set back from outside).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Nothing when the file cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The state and the stamp of the file it was read from (none when the file gave no state).
std::pair<State, std::optional<FileStamp>> load_state_stamped(const std::filesystem::path& path);

}  // namespace tolvane::engine
