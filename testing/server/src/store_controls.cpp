// What tests set and read directly: users, tokens, devices and their questions, acting as a
// device or the web, shares, snapshots of a space, notifications.
#include <algorithm>
#include <iterator>

#include "json_fields.hpp"
#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

using ojson = nlohmann::ordered_json;

// Sets up and reads server state for tests without an authenticated request. The public methods
// take mu_, look up their user or device under it and return copies or shared contents, so results
// stay usable once the lock is gone. The act_ methods follow one path: acting_user checks who
// acts, a _locked helper changes the space and collects ChangeNotes, and finish receives the lock
// with those notes. Sharing and notifications end in finish too, while token revocations call
// their callback only after mu_ is released.
const char* const kDeviceStates[] = {"ok", "syncing", "sleeping", "stopped", "paused", "blocked", "lost", "disconnected"};

}  // namespace

Outcome<void> Store::add_user(const UserSpec& spec) {
  if (spec.login.empty() || !valid_utf8(spec.login)) return std::unexpected("identifiant vide ou invalide");
  Lock lock(mu_);
  if (user_by_login(spec.login)) return std::unexpected("l'utilisateur existe déjà : " + spec.login);
  User u;
  // The id comes from the current count, so with two users stored the next one is "u3"; ids stay
  // unique only while users_ never shrinks.
  u.id = "u" + std::to_string(users_.size() + 1);
  u.login = spec.login;
  u.password = spec.password;
  u.role = spec.role;
  u.quota = spec.quota_bytes;
  u.display_name = spec.display_name;
  u.email = spec.email;
  u.created_at = now_secs();
  Node root;
  root.id = new_id();
  root.is_dir = true;
  root.mtime = now_ms();
  root.version = next_version_++;
  // The root folder lives under the empty path. Lookups such as nodes.at("") in share and in the
  // web listing would throw for a user without it.
  u.space.nodes.emplace("", std::move(root));
  // Copied beforehand because u is moved away in the same call that needs its id as the key.
  std::string id = u.id;
  users_.emplace(id, std::move(u));
  return {};
}

Outcome<void> Store::set_quota(std::string_view login, std::optional<std::int64_t> quota) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  u->quota = quota;
  return {};
}

Outcome<void> Store::set_avatar(std::string_view login, std::string bytes) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  u->avatar = std::move(bytes);
  return {};
}

Outcome<Session> Store::issue_token(std::string_view login, std::string_view device_name,
                                    std::optional<std::string> device_id, bool web) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  // Tokens made here always carry the platform "linux". issue_locked expects mu_ to be held
  // already, and of its error only the message is passed on.
  auto s = issue_locked(*u, device_name, std::move(device_id), web, std::string("linux"), std::nullopt);
  if (!s) return std::unexpected(s.error().message);
  return *s;
}

// Registers a device without issuing a token for it; the returned id can be given to issue_token
// or to the act_ methods.
Outcome<std::string> Store::add_device(std::string_view login, std::string_view name, std::string_view platform) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  Device d;
  d.id = "dev-" + random_hex(8);
  d.user_id = u->id;
  d.name = std::string(name);
  d.platform = std::string(platform);
  std::string id = d.id;
  devices_.emplace(id, std::move(d));
  return id;
}

// The inner block ends the lock before the callback, so connections are never closed while mu_ is
// held. An unknown token returns early and announces nothing.
void Store::revoke_token(std::string_view token) {
  {
    Lock lock(mu_);
    auto it = tokens_.find(std::string(token));
    if (it == tokens_.end()) return;
    it->second.revoked = true;
  }
  if (callbacks_.tokens_revoked) callbacks_.tokens_revoked({std::string(token)});
}

// Tokens are gathered under the lock and announced together after it. Those already revoked are
// skipped, so a second call finds nothing and makes no callback.
void Store::revoke_device(std::string_view device_id) {
  std::vector<std::string> revoked;
  {
    Lock lock(mu_);
    for (auto& [token, t] : tokens_)
      if (t.device_id && *t.device_id == device_id && !t.revoked) {
        t.revoked = true;
        revoked.push_back(token);
      }
  }
  if (!revoked.empty() && callbacks_.tokens_revoked) callbacks_.tokens_revoked(std::move(revoked));
}

// The order is stored before any token is revoked, and the block gives mu_ back first because
// revoke_device locks it again.
Outcome<void> Store::order_wipe(std::string_view device_id, bool revoke) {
  {
    Lock lock(mu_);
    Device* d = device(device_id);
    if (!d) return std::unexpected("poste inconnu : " + std::string(device_id));
    d->wipe_ordered = true;
    // Clearing the earlier report makes a repeated order count as pending again: wipe_status
    // answers true only while a wipe is ordered and not reported.
    d->wipe_reported = false;
  }
  if (revoke) revoke_device(device_id);
  return {};
}

bool Store::wipe_reported(std::string_view device_id) {
  Lock lock(mu_);
  Device* d = device(device_id);
  return d && d->wipe_reported;
}

// A device holds one question at a time, so a new one replaces the last. Without a given time, the
// current time in seconds is used; Store::answer later clears both fields.
Outcome<void> Store::ask_device(std::string_view device_id, std::string question, std::optional<std::int64_t> at) {
  Lock lock(mu_);
  Device* d = device(device_id);
  if (!d) return std::unexpected("poste inconnu : " + std::string(device_id));
  d->question = std::move(question);
  d->question_at = at ? at : std::optional(now_secs());
  return {};
}

// Answers come in the order they were received. An unknown device gives an empty list, just like
// one that has not answered.
std::vector<std::string> Store::device_answers(std::string_view device_id) {
  Lock lock(mu_);
  Device* d = device(device_id);
  return d ? d->answers : std::vector<std::string>{};
}

// Passing nullopt removes the override. A text must be one of kDeviceStates, a different set from
// what heartbeats may report: "lost" is accepted here but refused there.
Outcome<void> Store::set_device_status(std::string_view device_id, std::optional<std::string> status) {
  if (status && std::find(std::begin(kDeviceStates), std::end(kDeviceStates), *status) == std::end(kDeviceStates))
    return std::unexpected("état de poste inconnu : " + *status);
  Lock lock(mu_);
  Device* d = device(device_id);
  if (!d) return std::unexpected("poste inconnu : " + std::string(device_id));
  d->status_override = std::move(status);
  return {};
}

std::vector<HeartbeatRecord> Store::heartbeats(std::string_view device_id) {
  Lock lock(mu_);
  Device* d = device(device_id);
  return d ? d->heartbeats : std::vector<HeartbeatRecord>{};
}

std::size_t Store::heartbeat_count(std::string_view device_id) {
  Lock lock(mu_);
  Device* d = device(device_id);
  return d ? d->heartbeats.size() : 0;
}

// Counts all heartbeats since the device was added, not those since the call: with 3 recorded, n =
// 3 returns at once and n = 4 waits for one more. The wait gives up mu_ so that heartbeat can
// store its record.
bool Store::wait_heartbeats(std::string_view device_id, std::size_t n, std::chrono::milliseconds timeout) {
  Lock lock(mu_);
  return heartbeat_cv_.wait_for(lock, timeout, [&] {
    // Looked up afresh at each check, so a device added during the wait is found and no pointer is
    // kept while the lock is released.
    Device* d = device(device_id);
    return d && d->heartbeats.size() >= n;
  });
}

// Call with mu_ held, and use the returned pointer only under that lock. A device must belong to
// the user; no device means the change is made as the web.
Outcome<Store::User*> Store::acting_user(std::string_view login, const std::optional<std::string>& device_id) {
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  if (device_id) {
    Device* d = device(*device_id);
    if (!d || d->user_id != u->id) return std::unexpected("poste inconnu pour cet utilisateur : " + *device_id);
  }
  return u;
}

Outcome<ItemInfo> Store::act_put(std::string_view login, const std::optional<std::string>& device_id,
                                 std::string_view path, BlobPtr blob, std::int64_t mtime) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  auto actor = acting_user(login, device_id);
  if (!actor) return std::unexpected(actor.error());
  User* u = *actor;
  auto r = put_locked(*u, Who{u->id, device_id}, path, std::nullopt, std::move(blob), mtime, notes);
  // Built before finish, while the lock is certainly still held, because the item is read from the
  // user's space.
  Outcome<ItemInfo> out = acted_item(*u, path, r, r.has_value());
  finish(lock, notes);
  return out;
}

Outcome<ItemInfo> Store::act_mkdir(std::string_view login, const std::optional<std::string>& device_id,
                                   std::string_view path) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  auto actor = acting_user(login, device_id);
  if (!actor) return std::unexpected(actor.error());
  User* u = *actor;
  auto r = make_dirs_locked(*u, Who{u->id, device_id}, path, notes);
  // A folder that already exists counts as success, so a test can call this repeatedly and still
  // get the item back.
  Outcome<ItemInfo> out = acted_item(*u, path, r, r || r.error().code == "already_exists");
  finish(lock, notes);
  return out;
}

Outcome<void> Store::act_remove(std::string_view login, const std::optional<std::string>& device_id,
                                std::string_view path) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  auto actor = acting_user(login, device_id);
  if (!actor) return std::unexpected(actor.error());
  User* u = *actor;
  auto r = remove_locked(*u, Who{u->id, device_id}, path, std::nullopt, true, notes);
  // Runs even when the removal failed, with whatever notes were collected; the error is turned
  // into "code : message" afterwards.
  finish(lock, notes);
  if (!r) return std::unexpected(r.error().code + " : " + r.error().message);
  return {};
}

// All checks come before the first change, so a refused share leaves both users as they were. On
// success the result is the name under which the recipient sees the folder.
Outcome<std::string> Store::share(std::string_view owner_login, std::string_view folder, std::string_view to_login,
                                  bool writable, std::optional<std::string> name) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* owner = user_by_login(owner_login);
  User* to = user_by_login(to_login);
  if (!owner || !to) return std::unexpected("utilisateur inconnu");
  if (owner == to) return std::unexpected("on ne partage pas avec soi-même");
  if (folder.empty() || !valid_item_path(folder, false)) return std::unexpected("dossier invalide");
  // Only the first segment decides whether a path lies in a received share: for "team/docs" it is
  // "team". Without a slash, find gives npos and substr keeps the whole name. This prevents
  // sharing onwards what belongs to someone else.
  if (owner->mounts.contains(std::string(folder.substr(0, folder.find('/')))))
    return std::unexpected("seuls les dossiers propres se partagent");
  auto node = owner->space.nodes.find(std::string(folder));
  if (node == owner->space.nodes.end() || !node->second.is_dir) return std::unexpected("dossier introuvable");
  // Without a given name the folder's own last segment is used, so "work/plans" appears as
  // "plans". A mount sits at the top of the recipient's space, hence no slash is allowed in it.
  std::string mount = name ? *name : std::string(last_segment(folder));
  if (!valid_item_path(mount, false) || mount.find('/') != std::string::npos) return std::unexpected("nom invalide");
  // Mounts and the recipient's own top-level items share one set of names; a clash would make a
  // path ambiguous and list the same name twice.
  if (to->mounts.contains(mount) || to->space.nodes.at("").children.contains(mount))
    return std::unexpected("le nom est déjà pris chez le destinataire : " + mount);
  for (auto sid : owner->shares_out) {
    const Share& s = shares_.at(sid);
    if (s.to == to->id && s.folder == folder) return std::unexpected("déjà partagé");
  }
  Share s;
  s.id = next_share_++;
  s.owner = owner->id;
  s.folder = std::string(folder);
  s.to = to->id;
  s.mount = mount;
  s.writable = writable;
  // Stored as a copy, so s.id can still be used for the two indexes below. shares_out and mounts
  // must both point to an entry in shares_, since readers fetch it with at().
  shares_.emplace(s.id, s);
  owner->shares_out.push_back(s.id);
  to->mounts[mount] = s.id;
  node->second.share_count += 1;
  // The folder's share_count is part of its listing, so its version moves on with it.
  node->second.version = next_version_++;
  Who who{owner->id, std::nullopt};
  // Each side is told in its own terms: the recipient gets the mount name, the owner the folder's
  // path.
  note_for(to->id, mount, who, notes);
  note_for(owner->id, folder, who, notes);
  finish(lock, notes);
  return mount;
}

Outcome<void> Store::unshare(std::string_view owner_login, std::string_view folder, std::string_view to_login) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* owner = user_by_login(owner_login);
  User* to = user_by_login(to_login);
  if (!owner || !to) return std::unexpected("utilisateur inconnu");
  for (auto sid : owner->shares_out) {
    const Share& s = shares_.at(sid);
    if (s.to == to->id && s.folder == folder) {
      // sid is a copy and the method returns straight after, so the loop never goes on over a
      // shares_out list that the removal may have changed.
      remove_share_locked(sid, Who{owner->id, std::nullopt}, notes);
      finish(lock, notes);
      return {};
    }
  }
  return std::unexpected("partage introuvable");
}

// Lists the user's own items and those shared with them under the paths they see. An unknown login
// gives an empty snapshot, not an error.
Snapshot Store::snapshot(std::string_view login, std::size_t content_limit) {
  Lock lock(mu_);
  Snapshot snap;
  User* u = user_by_login(login);
  if (!u) return snap;
  auto add = [&](const std::string& path, const Node& n) {
    SnapshotItem item;
    item.is_dir = n.is_dir;
    item.mtime = n.mtime;
    item.version = n.version;
    if (!n.is_dir) {
      item.size = static_cast<std::int64_t>(n.blob->size);
      item.hash = n.blob->hash;
      // Contents are loaded only up to the limit, inclusive, while size and hash are set for every
      // file. A failed read yields empty content.
      if (n.blob->size <= content_limit) item.content = n.blob->read_all().value_or("");
    }
    snap.emplace(path, std::move(item));
  };
  for (auto& [path, node] : u->space.nodes)
    if (!path.empty()) add(path, node);
  for (auto& [name, sid] : u->mounts) {
    const Share& s = shares_.at(sid);
    auto& nodes = user_by_id(s.owner)->space.nodes;
    // The shared folder itself is added first, under its mount name, since the prefix scan below
    // matches only what lies inside it.
    add(name, nodes.at(s.folder));
    // With "work" mounted as "plans", "work/a.txt" becomes "plans/a.txt". The slash keeps out
    // neighbours such as "workshop", and the sorted keys let the scan stop at the first path
    // without the prefix.
    std::string prefix = s.folder + "/";
    for (auto it = nodes.lower_bound(prefix); it != nodes.end() && it->first.starts_with(prefix); ++it)
      add(name + "/" + it->first.substr(prefix.size()), it->second);
  }
  return snap;
}

std::optional<ItemInfo> Store::item(std::string_view login, std::string_view path) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u || !valid_item_path(path, false)) return std::nullopt;
  Target t = resolve(*u, path);
  auto it = t.owner->space.nodes.find(t.path);
  if (it == t.owner->space.nodes.end()) return std::nullopt;
  // The owner's login is given only for the shared folder itself, not for items inside it, as in
  // the tree listing.
  std::optional<std::string> shared_by;
  if (t.share_root) shared_by = t.owner->login;
  return item_info(it->second, std::string(path), perms_of(t), shared_by);
}

// Hands out the blob pointer rather than the bytes, so the possibly slow read happens in the
// caller, outside mu_.
Outcome<BlobPtr> Store::file_blob(std::string_view login, std::string_view path) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu");
  if (!valid_item_path(path, false)) return std::unexpected("chemin invalide");
  Target t = resolve(*u, path);
  auto it = t.owner->space.nodes.find(t.path);
  if (it == t.owner->space.nodes.end() || it->second.is_dir) return std::unexpected("fichier introuvable");
  return it->second.blob;
}

Outcome<std::int64_t> Store::add_notification(std::string_view login, const NotificationSpec& spec) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  // Ids come from one counter for the whole store, so they rise within a user's list but may have
  // gaps. Store::notifications relies on that order.
  NotificationRec n{next_notification_++, spec, now_secs()};
  u->notifications.push_back(n);
  ojson j;
  j["id"] = n.id;
  j["kind"] = spec.kind;
  j["title"] = spec.title;
  j["body"] = spec.body;
  j["link"] = opt(spec.link);
  j["created_at"] = n.created_at;
  j["read"] = spec.read;
  // The event wraps the same fields that Store::notifications lists, with an empty path and no
  // device because no item changed.
  notes.push_back(ChangeNote{u->id, "{\"path\":\"\",\"device_id\":null,\"notification\":" + j.dump() + "}"});
  finish(lock, notes);
  return n.id;
}

}  // namespace tolvane::testing::detail
