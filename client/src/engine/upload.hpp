#pragma once
// The actions that change one file on one side: the upload of a local change, the deletion on
// the server of a file deleted here, and the move into the trash folder of a local file that the
// server deleted. Each updates the base, one counter, the recent activity and the log; each error
// goes to the item-error rules of the pass.
#include <optional>
#include <string>
#include <string_view>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

// Streams the local file to join_remote(server root, rel) with its hash L, its modification time
// and the base R that the server listed ("" when it listed none).
Result<void> upload_local(PassContext& ctx, const std::string& rel, const LocalFile& local, std::string_view hash,
                          std::optional<std::string_view> remote_hash);

// Deletes the server's file, based on the version R it listed (404 counts as done).
Result<void> delete_on_server(PassContext& ctx, const std::string& rel, std::string_view remote_hash);

// Moves the local file into corbeille/{stamp}/{rel}.
Result<void> trash_local_file(PassContext& ctx, const std::string& rel);

}  // namespace tolvane::engine
