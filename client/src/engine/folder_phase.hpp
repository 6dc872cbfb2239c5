#pragma once
// Shared items at the top of the folder (leaving a share deleted here, keeping read-only shares
// read-only) and the folder phase that reconciles folders after all files.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

// Leaves every shared folder whose local folder is really gone (it does not exist while the root
// does; a permission or read error never counts as gone) and whose files were synchronised here.
Result<void> leave_deleted_shares(PassContext& ctx);

// Keeps a local file under a share in line with it: no write bit under a read-only share, the
// owner's write bit (when it has none) under a writable one. Failures are silent.
void apply_share_permissions(PassContext& ctx, const std::string& rel);

// The local folders below the root (the root excluded), as sorted relative paths.
Result<std::set<std::string>> list_dirs_task(const std::filesystem::path& local_root, const ExcludeRules& rules,
                                             std::stop_token stop = {});

// D equals or lies under a read-only share.
bool under_share_root(std::span<const ShareRecord> shares, std::string_view dir);
// Some path of the list lies under D.
bool has_listed_descendant(std::span<const std::string> list, std::string_view dir);
// Some path of the set lies under D.
bool any_under(const std::set<std::string>& set, std::string_view dir);

// Creates missing folders on either side, parents first, then deletes folders, children first,
// keeping a server folder while anything under it is still there.
Result<void> folder_phase(PassContext& ctx);

}  // namespace tolvane::engine
