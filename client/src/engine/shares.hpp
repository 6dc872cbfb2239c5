#pragma once
// Shared items at the top of the folder, as a pass handles them: leaving a share deleted here,
// keeping read-only shares read-only.
#include <string>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

// Leaves every shared folder whose local folder is really gone (it does not exist while the root
// does; a permission or read error never counts as gone) and whose files were synchronised here.
Result<void> leave_deleted_shares(PassContext& ctx);

// Keeps a local file under a share in line with it: no write bit under a read-only share, the
// owner's write bit (when it has none) under a writable one. Failures are silent.
void apply_share_permissions(PassContext& ctx, const std::string& rel);

}  // namespace tolvane::engine
