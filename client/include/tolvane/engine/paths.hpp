#pragma once
// The paths the engine speaks in, and the times of files.
//
// Local paths are "keys": the paths below the synchronised folder as text, components joined by
// "/", no leading "/", invalid UTF-8 replaced by U+FFFD. A "\" is an ordinary character of a file
// name here and stays as it is in every key. Server paths are relative to the user's space.
//
// Everything here is pure (no file system, no shared state): any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <time.h>

namespace tolvane::engine {

// `path` relative to `root`, component-wise, as a key; nothing when it is not under root.
std::optional<std::string> relative_key(const std::filesystem::path& root, const std::filesystem::path& path);

// True when `path` equals `dir` or lies under it.
bool equals_or_under(std::string_view path, std::string_view dir);
// True when `path` lies strictly under `dir`.
bool lies_under(std::string_view path, std::string_view dir);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A server folder without "", "." segments and with "/" separators ("\" counts as one);
// nothing when a segment is "..", holds a NUL, or is 256 bytes or longer.
std::optional<std::string> normalize_remote_path(std::string_view text);
// "{a}/{b}", or the non-empty one of the two.
std::string join_remote(std::string_view a, std::string_view b);

// Milliseconds since the Unix epoch, truncated; 0 for a time before 1970.
std::int64_t unix_millis(const struct timespec& time);
std::int64_t unix_millis(std::filesystem::file_time_type time);

}  // namespace tolvane::engine
