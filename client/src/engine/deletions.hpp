#pragma once
// The deletions a pass carries out, one per side: on the server, of a file deleted here; here,
// into the trash folder, of a file the server deleted. Each updates the base, one counter, the
// recent activity and the log; each error goes to the item-error rules of the pass.
#include <string>
#include <string_view>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

// Deletes the server's file, based on the version R it listed (404 counts as done).
Result<void> delete_on_server(PassContext& ctx, const std::string& rel, std::string_view remote_hash);

// Moves the local file into corbeille/{stamp}/{rel}.
Result<void> trash_local_file(PassContext& ctx, const std::string& rel);

}  // namespace tolvane::engine
