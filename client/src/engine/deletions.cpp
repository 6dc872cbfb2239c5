#include "engine/deletions.hpp"

#include "engine/trash.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

Result<void> delete_on_server(PassContext& ctx, const std::string& rel, std::string_view remote_hash) {
  Engine& e = ctx.engine;
  TRY(delete_remote_file(e.client, join_remote(e.remote_root, rel), remote_hash, ctx.stop));
  logger("engine")->info("✗ serveur : {}", rel);
  ctx.state.drop_base(rel);
  ctx.deleted_on_server.insert(rel);
  ++ctx.stats.del_remote;
  push_recent(e.status, "del_remote", rel, unix_seconds(e.clock->wall_now()));
  return {};
}

Result<void> trash_local_file(PassContext& ctx, const std::string& rel) {
  Engine& e = ctx.engine;
  TRY(move_to_trash(ctx.root, ctx.on_disk(rel), e.trash_dir, trash_stamp(local_calendar_time(e.clock->wall_now()))));
  logger("engine")->info("✗ local : {}", rel);
  ++ctx.stats.del_local;
  push_recent(e.status, "del_local", rel, unix_seconds(e.clock->wall_now()));
  ctx.state.drop_base(rel);
  return {};
}

}  // namespace tolvane::engine
