#include "engine/pass.hpp"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <thread>

#include "tolvane/api/operations.hpp"
#include "engine/conflict.hpp"
#include "tolvane/util/utf8.hpp"
#include "engine/decision.hpp"
#include "engine/download.hpp"
#include "tolvane/engine/heartbeat.hpp"
#include "engine/mass_delete.hpp"
#include "engine/publish.hpp"
#include "engine/deletions.hpp"
#include "engine/folder_phase.hpp"
#include "engine/shares.hpp"
#include "engine/upload.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

namespace {

constexpr std::string_view kUnsafeServerPath =
    "chemin refusé : le serveur a donné un chemin avec un segment vide, « . » ou « .. », un « / » initial ou un "
    "caractère nul ; rien n'est écrit hors du dossier synchronisé";

Error stopped_error() { return Error::message("arrêt demandé"); }

constexpr std::string_view kUnreadableHere =
    "illisible sur ce poste (droits ou erreur du disque) : son contenu est laissé tel quel des deux côtés";

// NUL and other control characters are shown, not written raw into logs and issues.
std::string printable_path(std::string_view p) {
  std::string out;
  for (char c : p) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

// The server's tree, requested on a thread of its own while the local tree is scanned: the two
// waits overlap. That thread also builds the views as the entries are read, so that no entry is
// held beyond its own reading. Leaving scope stops the request (the pass's own stop also reaches
// it) and joins.
class TreeFetch {
 public:
  TreeFetch(const ApiClient& client, std::string remote_root, std::stop_token pass_stop)
      : builder_(remote_root),
        forward_(std::move(pass_stop), [this] { stop_.request_stop(); }),
        thread_([this, &client, root = std::move(remote_root)] {
          outcome_ = fetch_tree_each(
              client, root, true, [this](Entry&& entry) { builder_.take(std::move(entry)); }, stop_.get_token());
        }) {}
  ~TreeFetch() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  TreeFetch(const TreeFetch&) = delete;
  TreeFetch& operator=(const TreeFetch&) = delete;

  // Waits for the end of the answer: whether the tree is whole. Then the views may be taken.
  Result<void> wait() {
    thread_.join();
    return std::move(outcome_);
  }
  RemoteViewsBuilder& views() { return builder_; }

 private:
  RemoteViewsBuilder builder_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  Result<void> outcome_;
  std::thread thread_;  // last: it starts once the rest is made
};

// The three item-error rules.
Result<void> item_error(PassContext& ctx, const std::string& rel, Error err) {
  if (ctx.stop.stop_requested()) return fail(stopped_error());
  if (err.is_refused_login()) {
    TRY(ctx.save_if_changed());
    return fail(std::move(err));
  }
  if (err.has_status(409, "changed_on_server")) {
    ctx.stats.more_work = true;
    return {};
  }
  record_error(ctx.engine, ctx.stats, rel, err.render_full());
  return {};
}

Result<void> item_completion(PassContext& ctx, const std::string& rel) {
  ctx.engine.in_progress.erase(rel);
  take_installed(ctx, false);
  const PassStats& s = ctx.stats;
  const std::uint64_t counted = s.up + s.down + s.del_remote + s.del_local + s.conflicts;
  const std::uint64_t round = (counted + 1) / kCheckpointEvery;
  if (round > ctx.checkpoint_rounds || counted % kCheckpointEvery == kCheckpointEvery - 1) {
    ctx.checkpoint_rounds = round;
    return ctx.checkpoint();
  }
  return ctx.continue_checkpoint();
}

bool under_any(std::span<const std::string> dirs, std::string_view rel) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return equals_or_under(rel, d); });
}

// Whether some folder of `folders` under `dir` is unknown to the state: made there since the last
// pass, even empty.
bool new_folder_under(const PassContext& ctx, const std::set<std::string>& folders, const std::string& dir) {
  const std::string prefix = dir + "/";
  for (auto it = folders.lower_bound(prefix); it != folders.end() && it->starts_with(prefix); ++it)
    if (!ctx.engine.state.dirs.contains(*it)) return true;
  return false;
}

// Whether the folder `dir` is new here (unknown to the state, even empty), holds a folder new here,
// or the scan found under it a file that is new or differs in size or time from its base: what a
// person made there since it was last synchronised.
bool local_folder_changed(const PassContext& ctx, const std::string& dir) {
  if (!ctx.engine.state.dirs.contains(dir) || new_folder_under(ctx, ctx.scan.dirs, dir)) return true;
  const std::string prefix = dir + "/";
  auto first = std::partition_point(ctx.scan.files.begin(), ctx.scan.files.end(),
                                    [&](const LocalFiles::Item& f) { return f.key() < prefix; });
  for (auto it = first; it != ctx.scan.files.end() && it->key().starts_with(prefix); ++it) {
    auto base = ctx.engine.state.files.find(std::string(it->key()));
    if (base == ctx.engine.state.files.end() || base->second.size != it->file.size ||
        base->second.mtime_ms != it->file.mtime_ms)
      return true;
  }
  return false;
}

// Whether the server's folder `dir` is new there (unknown to the state, even empty), holds a folder
// new there, or holds a file this side has not synchronised (new there, or another version than
// the base).
bool remote_folder_changed(const PassContext& ctx, const std::string& dir) {
  if (!ctx.engine.state.dirs.contains(dir) || new_folder_under(ctx, ctx.remote.folders, dir)) return true;
  const std::string prefix = dir + "/";
  for (auto it = ctx.remote.files.lower_bound(prefix); it != ctx.remote.files.end() && it->rel.starts_with(prefix);
       ++it) {
    auto base = ctx.engine.state.files.find(std::string(it->rel));
    if (base == ctx.engine.state.files.end() || !it->hash || base->second.hash != *it->hash) return true;
  }
  return false;
}

// A name that is a file on one side and a folder on the other, changed on both: the local item
// moves aside under a conflict name (as a conflict copy does) and the server's takes the name;
// the next pass sends what was moved under its new name. Where only one side changed, the
// ordinary decisions already follow that side. Whether the path was settled here.
Result<bool> settle_type_clash(PassContext& ctx, const std::string& rel, const LocalFile* local,
                               const RemoteFile* remote, const Base* base) {
  const bool folder_here_file_there = !local && remote && remote->hash && ctx.scan.dirs.contains(rel) &&
                                      (!base || base->hash != *remote->hash) && local_folder_changed(ctx, rel);
  const bool file_here_folder_there = local && !remote && ctx.remote.folders.contains(rel) &&
                                      (!base || base->size != local->size || base->mtime_ms != local->mtime_ms) &&
                                      remote_folder_changed(ctx, rel);
  if (!folder_here_file_there && !file_here_folder_there) return false;
  TRY(ctx.check_root());
  ctx.local_tree_touched = true;
  TRY_ASSIGN(const std::string copy, move_aside_as_conflict(ctx, rel));
  if (file_here_folder_there) {
    // The server's folder comes down under the name, its files visited after this path.
    ctx.state.drop_base(rel);
    ctx.state.record_conflict(copy, rel);
    return true;
  }
  ctx.moved_aside.push_back(rel);
  // The folder and what lies under it: "a b" or "a.txt" sort between "a" and "a/…", so the
  // folders under it are found from "a/" on.
  ctx.scan.dirs.erase(rel);
  const std::string prefix = rel + "/";
  for (auto it = ctx.scan.dirs.lower_bound(prefix); it != ctx.scan.dirs.end() && it->starts_with(prefix);)
    it = ctx.scan.dirs.erase(it);
  return true;
}

Result<void> visit_path(PassContext& ctx, const std::string& rel, const PathSetItem& item) {
  Engine& e = ctx.engine;
  if (ctx.stop.stop_requested()) return fail(stopped_error());
  for (const auto& left : ctx.left_shares)
    if (lies_under(rel, left)) return {};
  for (const auto& share : ctx.unsettled_shares)
    if (lies_under(rel, share)) return {};
  for (const auto& moved : ctx.moved_aside)
    if (lies_under(rel, moved)) return {};

  const LocalFile* local = item.local;
  const RemoteFile* remote = item.remote;
  // Read only before the action: the action may replace or erase the record.
  const Base* base = item.base;

  // Left alone before anything is read: a server entry without a hash, a file whose folder could
  // not be read here.
  DecisionInput in;
  in.remote_entry = remote != nullptr;
  in.local_unreadable = !local && is_unreadable(ctx.scan, rel);
  if (remote && remote->hash) in.remote = *remote->hash;
  if (in.local_unreadable || (remote && !remote->hash)) return {};

  if (auto clash = settle_type_clash(ctx, rel, local, remote, base); !clash) {
    TRY(item_error(ctx, rel, std::move(clash.error())));
    return item_completion(ctx, rel);
  } else if (*clash) {
    if (!local) {
      // The folder moved aside: the server's file comes down in its place.
      item_started(e, rel);
      if (auto done = download_file(ctx, rel, std::nullopt, *remote); !done)
        TRY(item_error(ctx, rel, std::move(done.error())));
    }
    return item_completion(ctx, rel);
  }

  bool shared = false;
  for (const auto& s : ctx.remote.shares)
    if (equals_or_under(rel, s.path)) shared = true;
  if (local && shared) apply_share_permissions(ctx, rel);

  // L: the base's hash when size and time are unchanged (a view of it: what replaces the base
  // copies it first), else the content's hash.
  std::string hashed;
  std::string_view local_hash;
  if (local) {
    if (base && base->size == local->size && base->mtime_ms == local->mtime_ms) {
      local_hash = base->hash;
    } else {
      auto read = hash_file_task(ctx.scan.disk_path(rel), ctx.stop);
      if (!read) {
        if (ctx.stop.stop_requested()) return fail(stopped_error());
        record_error(e, ctx.stats, rel, "lecture : " + read.error().render_full());
        return {};
      }
      hashed = std::move(*read);
      local_hash = hashed;
    }
    in.local = local_hash;
  }
  if (base) in.base = base->hash;

  in.under_read_only = under_any(ctx.read_only_roots, rel);
  bool is_share_item = false;
  for (const auto& s : ctx.remote.shares)
    if (s.path == rel) is_share_item = true;
  in.inside_read_only = in.under_read_only && !is_share_item;
  in.deletions_held = ctx.deletions_held;

  const Action action = decide(in);
  if (action == Action::LeaveAsIs) return {};
  if (action == Action::InSync) {
    if (!local) {
      ctx.state.drop_base(rel);
    } else if (!(base && base->hash == local_hash && base->size == local->size && base->mtime_ms == local->mtime_ms)) {
      // A base that already says so (an unchanged file) is left as it is, without a search.
      ctx.state.set_base(rel, Base{HashText(local_hash), local->size, local->mtime_ms});
    }
    return {};
  }

  item_started(e, rel);

  if (action == Action::RefuseReadOnly) {
    record_error(e, ctx.stats, rel, kReadOnlyRefused);
    e.in_progress.erase(rel);
    return {};
  }

  Result<void> done;
  switch (action) {
    case Action::Nothing:
    case Action::HoldDeletion:
      break;
    case Action::ConflictThenDownload:
      TRY(ctx.check_root());
      ctx.local_tree_touched = true;
      done = make_conflict_copy(ctx, rel, *remote);
      break;
    case Action::Upload:
      TRY(ctx.check_root());
      done = upload_local(ctx, rel, *local, local_hash,
                          remote && remote->hash ? std::optional<std::string_view>(*remote->hash) : std::nullopt);
      break;
    case Action::DownloadDeletedHere:
    case Action::RestoreReadOnly:
      TRY(ctx.check_root());
      ctx.local_tree_touched = true;
      done = download_file(ctx, rel, std::nullopt, *remote);
      break;
    case Action::Download:
      TRY(ctx.check_root());
      ctx.local_tree_touched = true;
      done = download_file(ctx, rel,
                           local ? std::optional<ExpectedLocal>(ExpectedLocal{local->size, local->mtime_ms}) : std::nullopt,
                           *remote);
      break;
    case Action::DeleteOnServer:
      TRY(ctx.check_root());
      done = delete_on_server(ctx, rel, *in.remote);
      break;
    case Action::TrashLocal:
      TRY(ctx.check_root());
      ctx.local_tree_touched = true;
      done = trash_local_file(ctx, rel);
      break;
    case Action::InSync:
    case Action::LeaveAsIs:
    case Action::RefuseReadOnly:
      break;
  }
  if (!done) TRY(item_error(ctx, rel, std::move(done.error())));
  return item_completion(ctx, rel);
}

Result<void> reconcile(PassContext& ctx);

Result<PassStats> run_sync_pass(Engine& e, PassStats& stats, std::stop_token stop) {
  e.error_issues.clear();

  auto opened = SafeDir::open(e.local_root);
  if (!opened)
    return fail(std::move(opened.error())
                    .context("le dossier " + path_text(e.local_root) + " est inaccessible : rien n'est supprimé du serveur"));
  PassContext ctx(e, stats, std::move(*opened), stop);
  auto done = reconcile(ctx);
  if (!done && stop.stop_requested()) {
    // A stop lands between two items: what the pass did until then is kept, as at a checkpoint,
    // so that no conflict copy or transfer is forgotten.
    if (auto saved = ctx.save_if_changed(); !saved)
      logger("engine")->warn("état non enregistré à l'arrêt : {}", saved.error().render_full());
  }
  if (!done) return fail(std::move(done.error()));
  // Consecutive give-ups: only the paths given up in this pass keep counting.
  e.download_give_ups = std::move(ctx.give_ups);
  return stats;
}

Result<void> reconcile(PassContext& ctx) {
  Engine& e = ctx.engine;
  const std::stop_token& stop = ctx.stop;
  TRY(ctx.check_root());

  TreeFetch server_tree(e.client, e.remote_root, stop);

  // The local side.
  TRY_ASSIGN(ctx.scan, scan_local_tree(e.local_root, e.rules, stop));
  // A root that vanished while it was walked looks empty: that must never read as deletions.
  TRY(ctx.check_root());
  // Nothing can be told of a root that cannot be listed: the pass fails rather than read as done.
  for (const auto& unreadable : ctx.scan.unreadable)
    if (unreadable.empty())
      return fail(Error::message("le dossier " + path_text(e.local_root) +
                                 " est illisible : rien n'est synchronisé ni supprimé du serveur"));
  // A folder that cannot be listed stays as it is on both sides, and says so until it can be.
  for (const auto& unreadable : ctx.scan.unreadable) record_error(e, ctx.stats, unreadable, kUnreadableHere);
  // No download runs between passes: a part file found now was left by a run that ended in the
  // middle of one (a crash, a kill). Only such files go; a folder's other files are the user's.
  for (const auto& part : ctx.scan.part_files) {
    if (auto parent = ctx.root.open_parent(part, false))
      (void)::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
  }

  // Forget what the rules now exclude, and conflict copies that the user removed.
  // The scan applied the same rules: a path it found is kept, only the others need the test.
  LocalFiles::InOrder scanned(ctx.scan.files);
  // A large state takes a while here: once a stop is seen the rest is left as it is, and the
  // pass ends without waiting for the end of it.
  std::size_t tested = 0;
  bool stopping = false;
  ctx.state.drop_bases_if([&](const std::string& rel) {
    if (stopping || (++tested % 4096 == 0 && (stopping = stop.stop_requested()))) return false;
    return !scanned.contains(rel) && is_excluded(e.rules, rel);
  });
  if (stopping) return fail(stopped_error());
  ctx.state.forget_folders_if(
      [&](const std::string& dir) { return !ctx.scan.dirs.contains(dir) && is_excluded(e.rules, dir); });
  ctx.state.forget_conflicts_if(
      [&](const std::string& copy) { return !ctx.scan.files.contains(copy) && !is_unreadable(ctx.scan, copy); });

  // The server side. Paths that could lead out of the root become failed items once the tree is
  // known to be whole.
  if (auto fetched = server_tree.wait()) {
    RemoteViewsBuilder& views = server_tree.views();
    ctx.remote = std::move(views).finish(e.rules, &ctx.scan);
    ctx.left_out_remote = std::move(views.left_out);
    for (const auto& path : views.unsafe) record_error(e, ctx.stats, printable_path(path), kUnsafeServerPath);
  } else if (const ApiError* api = fetched.error().api_error(); !api || api->status != 404) {
    return fail(std::move(fetched.error()));
  }

  TRY(leave_deleted_shares(ctx));
  for (const auto& left : ctx.left_shares) ctx.state.drop_bases_under(left);

  ctx.read_only_roots = read_only_share_roots(ctx.remote.shares);

  run_mass_delete_guard(ctx);
  // A replaced root whose vanished files wait for the user's answer: neither side is touched,
  // not even by uploads of what the other folder holds.
  if (e.root_replaced) return fail(Error::message(replaced_root_message(e.local_root)));

  // The path is copied (a path known from its base alone goes if its base is erased), into one
  // buffer for all.
  std::string rel;
  for (auto walk = ctx.path_set(); auto item = walk.next();) {
    rel.assign(item->path);
    TRY(visit_path(ctx, rel, *item));
  }

  // The folders are settled once every file stands where it goes.
  take_installed(ctx, true);
  TRY(folder_phase(ctx));
  // A pass that changed nothing would write the same bytes again: the file already holds them.
  return ctx.save_if_changed();
}

}  // namespace

Result<PassStats> sync_pass(Engine& engine, std::stop_token stop) {
  PassStats stats;
  return run_sync_pass(engine, stats, std::move(stop));
}

Result<bool> run_pass(Engine& e, WatchSender<Status>& watch, std::stop_token stop) {
  auto log = logger("engine");
  e.status.state = SyncState::Syncing;
  publish_status(e, watch);

  auto outcome = sync_pass(e, stop);
  e.in_progress.clear();
  refresh_problems(e);

  if (!outcome && outcome.error().is_refused_login()) return fail(std::move(outcome.error()));
  // Stopped on request: no failure. The status keeps the outcome of the last finished pass and
  // the loop reports the stop itself.
  if (!outcome && stop.stop_requested()) return false;

  bool more_work = false;
  if (!outcome) {
    log->error("passage interrompu : {}", outcome.error().render_full());
    e.status.state = SyncState::Blocked;
    e.status.last_error = outcome.error().render_plain();
  } else {
    const PassStats& s = *outcome;
    if (s.up || s.down || s.del_remote || s.del_local || s.conflicts || s.failures)
      log->info("passage : ↑{} ↓{} ✗serveur {} ✗local {} conflits {} échecs {}", s.up, s.down, s.del_remote,
                s.del_local, s.conflicts, s.failures);
    e.status.pending = static_cast<std::int64_t>(s.failures);
    if (s.failures > 0) {
      e.status.state = SyncState::Blocked;
      e.status.last_error = s.last_error;
    } else {
      e.status.state = SyncState::UpToDate;
      e.status.last_sync_ok_at = unix_seconds(e.clock->wall_now());
      e.status.last_error.reset();
    }
    more_work = s.more_work;
  }
  TRY(send_heartbeat(e, watch, stop));
  return more_work;
}

}  // namespace tolvane::engine
