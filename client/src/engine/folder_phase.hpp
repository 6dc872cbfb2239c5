#pragma once
// The folder phase of a pass: it reconciles the folders of both sides once every file is done.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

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
