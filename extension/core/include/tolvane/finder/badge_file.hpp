#pragma once
// Decoding of one badge file written by the desktop program: {"root": text, "files": {relative
// path: identifier}}, other members ignored.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tolvane/finder/status_map.hpp"

namespace tolvane::finder {

struct BadgeFile {
  std::string root;  // as the file has it
  StatusMap files;
};

// The largest badge file read. Any program of the user can write into the folder: a file far
// larger than any real folder's badges must not fill the file manager's memory.
inline constexpr std::size_t kMaxBadgeFileBytes = std::size_t{256} << 20;

// The document, or the French description of what is wrong with it.
std::expected<BadgeFile, std::string> decode_badge_file(std::string_view text);

// "badges.json", "badges-{id}.json": a name beginning with "badges" and ending with ".json".
bool is_badge_file_name(std::string_view name);

}  // namespace tolvane::finder
