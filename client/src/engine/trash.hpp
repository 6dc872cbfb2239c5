#pragma once
// The client's own trash folder, "corbeille" in the configuration folder: files that a pass
// removes from a synchronised folder land in corbeille/{stamp}/{relative path}; nothing here
// ever empties it.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// "%Y-%m-%d_%H%M%S", e.g. "2025-03-07_091502".
std::string trash_stamp(const std::tm& local);

// Moves root/rel to trash_dir/stamp/rel. The move never replaces a file already in the trash
// (another engine, or the same second: "name (2).ext"), falls back to copy and delete across
// file systems, gives a file without write bit the owner's write bit first, then removes the
// folders the move emptied (never the root). Gives the path used inside the trash folder.
Result<std::filesystem::path> move_to_trash(const SafeDir& root, std::string_view rel,
                                            const std::filesystem::path& trash_dir, std::string_view stamp);

// Removes the folders above `rel` that are now empty, deepest first, stopping at the first one
// that cannot be removed; never the root.
void remove_emptied_folders(const SafeDir& root, std::string_view rel);

}  // namespace tolvane::engine
