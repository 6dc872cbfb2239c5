#include "engine/shares.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/mass_delete.hpp"
#include "engine/publish.hpp"
#include "tolvane/api/operations.hpp"

namespace tolvane::engine {

namespace {

std::string under_prefix(std::string_view dir) { return std::string(dir) + "/"; }

// Does anything exist at `rel` below the root? Only a plain "no such entry" counts as gone.
enum class Presence { Present, Gone, Unknown };
Presence presence_at(const SafeDir& root, const std::string& rel) {
  auto parent = root.open_parent(rel, false);
  if (!parent) {
    const SystemError* se = parent.error().system_error();
    return se && se->code == ENOENT ? Presence::Gone : Presence::Unknown;
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Gone : Presence::Unknown;
}

}  // namespace

Result<void> leave_deleted_shares(PassContext& ctx) {
  Engine& e = ctx.engine;
  // In a folder replaced or emptied since the last pass a missing share says nothing of the
  // user's wish: it is kept on the server, as the files held back beside it (a folder that held
  // nothing but shares has no files held back, and no question: its shares are left as ever).
  const bool keep_all =
      e.root_replaced || (lost_every_synced_file(ctx) && !mass_delete_candidates(ctx).empty());
  for (const ShareRecord& share : ctx.remote.shares) {
    if (!share.is_dir) continue;
    const std::string prefix = under_prefix(share.path);
    auto it = e.state.files.lower_bound(prefix);
    if (it == e.state.files.end() || !it->first.starts_with(prefix)) continue;
    // Gone means gone: the root is still the folder we opened and nothing stands at the share's
    // place. A folder we cannot examine, or an unreadable one, is never taken for a deletion.
    const Presence presence = is_unreadable(ctx.scan, share.path) ? Presence::Unknown : presence_at(ctx.root, share.path);
    if (presence == Presence::Present) continue;
    if (presence == Presence::Unknown || keep_all) {
      ctx.unsettled_shares.push_back(share.path);
      continue;
    }
    TRY(ctx.check_root());
    auto left = delete_remote_file(e.client, join_remote(e.remote_root, share.path), std::nullopt, ctx.stop);
    if (!left) {
      if (left.error().is_refused_login()) {
        TRY(ctx.save_if_changed());
        return fail(std::move(left.error()));
      }
      if (ctx.stop.stop_requested()) return fail(std::move(left.error()));
      record_error(e, ctx.stats, share.path, "impossible de quitter le partage : " + left.error().render_plain());
      ctx.unsettled_shares.push_back(share.path);
      continue;
    }
    report_share_left(e, share.path);
    ctx.left_shares.push_back(share.path);
  }
  return {};
}

void apply_share_permissions(PassContext& ctx, const std::string& rel) {
  const ShareRecord* share = nullptr;
  for (const auto& s : ctx.remote.shares)
    if (equals_or_under(rel, s.path)) {
      share = &s;
      break;
    }
  if (!share) return;
  auto parent = ctx.root.open_parent(ctx.on_disk(rel), false);
  if (!parent) return;
  if (share->writable) {
    make_owner_writable_at(parent->dir.get(), parent->name);
    return;
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) return;
  (void)::fchmodat(parent->dir.get(), parent->name.c_str(), st.st_mode & 07555, AT_SYMLINK_NOFOLLOW);
}

}  // namespace tolvane::engine
