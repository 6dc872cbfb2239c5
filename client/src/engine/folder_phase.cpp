#include "engine/folder_phase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "tolvane/api/operations.hpp"
#include "engine/local/walk.hpp"
#include "engine/publish.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

namespace {

std::string under_prefix(std::string_view dir) { return std::string(dir) + "/"; }

}  // namespace

Result<std::set<std::string>> list_dirs_task(const std::filesystem::path& local_root, const ExcludeRules& rules,
                                             std::stop_token stop) {
  Walk::Options options;
  options.min_depth = 1;
  options.dirs_only = true;
  Walk walk = Walk::of_folder(local_root, rules, options);
  std::set<std::string> out;
  while (auto dir = list_dirs(walk)) {
    if (stop.stop_requested()) return fail(Error::system(ECANCELED));
    if (auto key = relative_key(local_root, *dir)) out.insert(std::move(*key));
  }
  return out;
}

bool under_share_root(std::span<const ShareRecord> shares, std::string_view dir) {
  for (const auto& s : shares)
    if (!s.writable && equals_or_under(dir, s.path)) return true;
  return false;
}

bool has_listed_descendant(std::span<const std::string> list, std::string_view dir) {
  for (const auto& p : list)
    if (lies_under(p, dir)) return true;
  return false;
}

bool any_under(const std::set<std::string>& set, std::string_view dir) {
  const std::string prefix = under_prefix(dir);
  auto it = set.lower_bound(prefix);
  return it != set.end() && it->starts_with(prefix);
}

namespace {

// A file under D that the server still holds as far as this pass knows: listed in its tree and
// not deleted by this pass. Unlike a bare base record, this also counts files that never reached
// this computer (a download that failed in this pass), which a folder deletion would destroy.
bool server_still_holds_file_under(const PassContext& ctx, std::string_view dir) {
  const std::string prefix = under_prefix(dir);
  for (auto it = ctx.remote.files.lower_bound(prefix); it != ctx.remote.files.end() && it->rel.starts_with(prefix);
       ++it)
    if (!ctx.deleted_on_server.contains(it->rel)) return true;
  return false;
}

// A sub-folder of D that the server still holds: listed at the start of the pass and not deleted
// by this pass. A tree of folders deleted here thus goes in one pass, children first, instead of
// leaving its upper folders on the server to come back here at the next pass.
bool server_still_holds_folder_under(const PassContext& ctx, std::string_view dir) {
  const std::string prefix = under_prefix(dir);
  for (auto it = ctx.remote.folders.lower_bound(prefix); it != ctx.remote.folders.end() && it->starts_with(prefix);
       ++it)
    if (!ctx.dirs_deleted_on_server.contains(*it)) return true;
  return false;
}

// Folders under a share left in this pass, or under a local folder the scan could not read, are
// not looked at: what the pass knows of them is stale or unknown.
bool skipped_folder(const PassContext& ctx, const std::string& dir) {
  for (const auto& s : ctx.left_shares)
    if (equals_or_under(dir, s)) return true;
  for (const auto& s : ctx.unsettled_shares)
    if (equals_or_under(dir, s)) return true;
  return is_unreadable(ctx.scan, dir);
}

// One folder of the phase, with where it is at the start of the phase.
struct FolderItem {
  const std::string* path;
  bool here = false, there = false, known = false;
  bool handled = false;  // created on one side by the creation sweep
};

// The folders found here, listed by the server and known from the state, in byte order: one walk
// through the three sorted sets. Paths point into `here` and `there` (neither changes during the
// phase) or, for a folder known only from the state (the phase may forget it), into `copies`.
std::vector<FolderItem> merged_folders(const std::set<std::string>& here, const std::set<std::string>& there,
                                       const std::set<std::string>& known, std::deque<std::string>& copies) {
  std::vector<FolderItem> out;
  out.reserve(std::max({here.size(), there.size(), known.size()}));
  auto h = here.begin();
  auto t = there.begin();
  auto k = known.begin();
  while (h != here.end() || t != there.end() || k != known.end()) {
    const std::string* next = nullptr;
    if (h != here.end()) next = &*h;
    if (t != there.end() && (!next || *t < *next)) next = &*t;
    if (k != known.end() && (!next || *k < *next)) next = &*k;
    FolderItem item{next};
    if (h != here.end() && *h == *next) item.here = true, ++h;
    if (t != there.end() && *t == *next) item.there = true, ++t;
    if (k != known.end() && *k == *next) item.known = true, ++k;
    if (!item.here && !item.there) item.path = &copies.emplace_back(*next);
    out.push_back(item);
  }
  return out;
}

// A failure of the whole phase: recorded under "(dossiers)" unless it ends the pass.
struct PhaseEnd {
  Error error;
  bool ends_pass = false;
};

}  // namespace

Result<void> folder_phase(PassContext& ctx) {
  Engine& e = ctx.engine;
  auto log = logger("engine");

  auto run = [&]() -> std::expected<void, PhaseEnd> {
    // The scan's folders, unless the pass changed the local tree since: then a new walk.
    Result<std::set<std::string>> listed;
    if (ctx.local_tree_touched) listed = list_dirs_task(e.local_root, e.rules, ctx.stop);
    if (!listed) return std::unexpected(PhaseEnd{std::move(listed.error()), ctx.stop.stop_requested()});
    const std::set<std::string>& here = ctx.local_tree_touched ? *listed : ctx.scan.dirs;
    const std::set<std::string>& there = ctx.remote.folders;

    std::deque<std::string> copies;
    std::vector<FolderItem> all = merged_folders(here, there, e.state.dirs, copies);

    auto ends = [](Error err) { return std::unexpected(PhaseEnd{std::move(err), true}); };
    auto refused = [&](Error err) -> std::expected<void, PhaseEnd> {
      if (auto saved = ctx.save_if_changed(); !saved) return ends(std::move(saved.error()));
      return ends(std::move(err));
    };

    // Creation sweep, parents first.
    for (FolderItem& item : all) {
      const std::string& d = *item.path;
      if (skipped_folder(ctx, d)) continue;
      const bool is_here = item.here, is_there = item.there, known = item.known;
      if (is_here && is_there) {
        ctx.state.record_folder(d);
        item.known = true;
      } else if (is_here && !is_there && !known) {
        if (under_share_root(ctx.remote.shares, d)) continue;
        if (auto ok = ctx.check_root(); !ok) return ends(std::move(ok.error()));
        auto made = create_remote_dir(e.client, join_remote(e.remote_root, d), ctx.stop);
        if (!made) {
          if (made.error().is_refused_login()) return refused(std::move(made.error()));
          if (ctx.stop.stop_requested()) return ends(std::move(made.error()));
          record_error(e, ctx.stats, d, "création du dossier : " + made.error().render_plain());
          continue;
        }
        report_done(e, ctx.stats, Done::FolderMadeOnServer, d);
        ctx.state.record_folder(d);
        item.known = item.handled = true;
      } else if (!is_here && is_there && !known) {
        if (auto ok = ctx.check_root(); !ok) return ends(std::move(ok.error()));
        auto made = ctx.root.open_dir(d, true);
        if (!made) return std::unexpected(PhaseEnd{std::move(made.error()), false});
        log->info("↓ dossier {}", d);
        ctx.state.record_folder(d);
        item.known = item.handled = true;
      }
    }

    // Deletion sweep, children first.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::string& d = *it->path;
      if (it->handled || skipped_folder(ctx, d)) continue;
      const bool is_here = it->here, is_there = it->there, known = it->known;
      if (!is_here && !is_there) {
        ctx.state.forget_folder(d);
      } else if (!is_here && is_there && known) {
        if (!e.held_deletions.empty() || ctx.deletions_held) continue;
        bool is_share = false;
        for (const auto& s : ctx.remote.shares)
          if (s.path == d) is_share = true;
        if (is_share || under_share_root(ctx.remote.shares, d)) continue;
        if (server_still_holds_file_under(ctx, d) || server_still_holds_folder_under(ctx, d) ||
            any_under(ctx.left_out_remote, d)) {
          ctx.state.forget_folder(d);
          continue;
        }
        if (auto ok = ctx.check_root(); !ok) return ends(std::move(ok.error()));
        auto gone = delete_remote_file(e.client, join_remote(e.remote_root, d), std::nullopt, ctx.stop);
        if (!gone) {
          if (gone.error().is_refused_login()) return refused(std::move(gone.error()));
          if (ctx.stop.stop_requested()) return ends(std::move(gone.error()));
          record_error(e, ctx.stats, d, "suppression du dossier : " + gone.error().render_plain());
        } else {
          ctx.dirs_deleted_on_server.insert(d);
          report_done(e, ctx.stats, Done::FolderDeletedOnServer, d);
        }
        ctx.state.forget_folder(d);
      } else if (is_here && !is_there && known) {
        if (auto ok = ctx.check_root(); !ok) return ends(std::move(ok.error()));
        auto parent = ctx.root.open_parent(d, false);
        if (parent && ::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) == 0) {
          report_done(e, ctx.stats, Done::FolderDeletedHere, d);
        }
        ctx.state.forget_folder(d);
      }
    }
    return {};
  };

  auto outcome = run();
  if (outcome) return {};
  if (outcome.error().ends_pass || outcome.error().error.is_refused_login()) return fail(std::move(outcome.error().error));
  record_error(e, ctx.stats, "(dossiers)", outcome.error().error.render_full());
  return {};
}

}  // namespace tolvane::engine
