#pragma once
// The commands that choose what is synchronised and how: adding a folder and the wizard's
// queries, leaving a sub-folder out, the exclusion patterns, settling conflicts, the explorer's
// mirror listing and the commands that open folders and pages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands/command.hpp"

namespace tolvane::desktop {

// Every command of this family (each group below).
void register_folder_commands(CommandBodies& bodies);

// add_folder, setup_folder, pick_folder, server_dirs, server_stats, local_stats, set_synced.
void register_folder_setup_commands(CommandBodies& bodies);
// set_excludes, add_exclude, remove_exclude, show_ignored.
void register_exclusion_commands(CommandBodies& bodies);
// resolve_conflict, compare_conflict.
void register_conflict_commands(CommandBodies& bodies);
// mirror_list.
void register_mirror_commands(CommandBodies& bodies);
// open_admin, open_web, open_remote, open_browser, open_folder, reveal_folder, reveal_local.
void register_opening_commands(CommandBodies& bodies);

// A local count stops at this many files.
inline constexpr std::uint64_t LOCAL_STATS_MAX_FILES = 200000;
// The regular files under `root` (the root itself may be one) and their total size, links not
// followed, the always-ignored names left out, stopping once `limit` files are counted.
std::pair<std::uint64_t, std::uint64_t> count_local_files(const std::filesystem::path& root,
                                                          std::uint64_t limit = LOCAL_STATS_MAX_FILES);

// Removes `path` and every entry below it ("Photos" takes "Photos/2020", not "Photoshop").
void drop_path_and_children(std::vector<std::string>& list, std::string_view path);

// True when `relative` names something inside a folder: not empty, no leading "/", no NUL, and
// no empty, "." or ".." component.
bool is_inner_relative_path(std::string_view relative);

// The refusal of a path a page sent that no file can have: one holding NUL (the server's path
// rules refuse it too). None when it may be looked up.
std::optional<std::string> refuse_page_path(std::string_view path);

}  // namespace tolvane::desktop
