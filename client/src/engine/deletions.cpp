/*
 * Carries out a deletion on either side: the file goes first, then the base is dropped and the
 * deletion reported. A failure returns before that, so the base stays for a later pass.
 */
#include "engine/deletions.hpp"

#include "engine/trash.hpp"
#include "tolvane/api/operations.hpp"
#include "engine/publish.hpp"

namespace tolvane::engine {

Result<void> delete_on_server(PassContext& ctx, const std::string& rel, std::string_view remote_hash) {
  Engine& e = ctx.engine;
  TRY(delete_remote_file(e.client, join_remote(e.remote_root, rel), remote_hash, ctx.stop));
  ctx.state.drop_base(rel);
  ctx.deleted_on_server.insert(rel);
  report_done(e, ctx.stats, Done::DeletedOnServer, rel);
  return {};
}

Result<void> trash_local_file(PassContext& ctx, const std::string& rel) {
  Engine& e = ctx.engine;
  // The move needs the on-disk name; the base is keyed by `rel`.
  TRY(move_to_trash(ctx.root, ctx.on_disk(rel), e.trash_dir, trash_stamp(local_calendar_time(e.clock->wall_now()))));
  ctx.state.drop_base(rel);
  report_done(e, ctx.stats, Done::DeletedHere, rel);
  return {};
}

}  // namespace tolvane::engine
