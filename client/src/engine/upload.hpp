#pragma once
// The upload of a local change. It updates the base, the counter, the recent activity and the
// log; its error goes to the item-error rules of the pass.
#include <optional>
#include <string>
#include <string_view>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

// Streams the local file to join_remote(server root, rel) with its hash L, its modification time
// and the base R that the server listed ("" when it listed none).
Result<void> upload_local(PassContext& ctx, const std::string& rel, const LocalFile& local, std::string_view hash,
                          std::optional<std::string_view> remote_hash);

}  // namespace tolvane::engine
