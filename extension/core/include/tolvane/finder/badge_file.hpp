#pragma once
// Decoding of one badge file written by the desktop program: {"root": text, "files": {relative
// path: identifier}}, other members ignored.
#include <cstddef>
#include <expected>
#include <stop_token>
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
// The most that the maps decoded by one reload may take together. The file itself is read in
// small chunks and never held whole, so this and the list of changed paths (8 bytes a path) are
// what one reload holds.
inline constexpr std::size_t kMaxReloadBytes = std::size_t{256} << 20;

struct DecodeOptions {
  std::size_t map_budget = kMaxReloadBytes;   // bytes the "files" map may take
  std::size_t max_bytes = kMaxBadgeFileBytes;  // bytes read at most (from a file)
  std::stop_token stop;                        // gives up soon after a stop is asked
};

// The document, or the French description of what is wrong with it. After a stop the result
// is a failure that the caller drops.
std::expected<BadgeFile, std::string> decode_badge_file(std::string_view text, const DecodeOptions& options = {});
// The same, read from an open file in chunks.
std::expected<BadgeFile, std::string> read_badge_file(int fd, const DecodeOptions& options = {});

// "fichier trop volumineux (plus de 256 Mio)": the refusal of a file beyond `bytes`.
std::string too_large_text(std::size_t bytes);

// "badges.json", "badges-{id}.json": a name beginning with "badges" and ending with ".json".
bool is_badge_file_name(std::string_view name);

}  // namespace tolvane::finder
