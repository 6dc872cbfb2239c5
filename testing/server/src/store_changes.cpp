// Changes of a space: uploads, deletions, folders, and the change events they cause for the
// owner and for everyone a folder is shared with.
#include <algorithm>

#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {

// Only queues the event; it goes out when the caller passes the notes to finish, which unlocks
// first. The path must already be in the view of the user named by user_id. A change without a
// device gets a null device_id.
void Store::note_for(const std::string& user_id, std::string_view path, const Who& who, std::vector<ChangeNote>& notes) {
  std::string text = "{\"path\":";
  append_json_string(text, path);
  text += ",\"device_id\":";
  if (who.device_id) append_json_string(text, *who.device_id);
  else text += "null";
  text += ",\"notification\":null}";
  notes.push_back(ChangeNote{user_id, std::move(text)});
}

// Tells the owner first, even when someone else made the change, then the recipient of each share
// it touches, with the path rewritten to that recipient's view. With folder "docs" mounted as
// "Team", a change at "docs/a.txt" is cut after 4 characters and reported as "Team/a.txt". A
// change above the shared folder is reported as the mount itself.
void Store::note_change(User& owner, std::string_view owner_path, const Who& who, std::vector<ChangeNote>& notes) {
  note_for(owner.id, owner_path, who, notes);
  for (auto sid : owner.shares_out) {
    const Share& s = shares_.at(sid);
    if (is_under(owner_path, s.folder))
      note_for(s.to, s.mount + std::string(owner_path.substr(s.folder.size())), who, notes);
    else if (is_under(s.folder, owner_path))
      note_for(s.to, s.mount, who, notes);
  }
}

// Walks the path from the top and fails if a file sits where a folder is needed. For "a/b/c" it
// tests "a", "a/b" and "a/b/c". The first missing prefix ends the walk with success, because
// nothing can exist below it; the callers create those folders afterwards.
Res<void> Store::check_chain(Space& space, std::string_view folder) {
  if (folder.empty()) return {};
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = folder.find('/', pos);
    std::string prefix(folder.substr(0, slash));
    auto it = space.nodes.find(prefix);
    if (it == space.nodes.end()) return {};
    if (!it->second.is_dir) return failure(400, "not_a_directory", "un fichier occupe le chemin : " + prefix);
    if (slash == std::string_view::npos) return {};
    pos = slash + 1;
  }
}

// The parent node must already exist, since at() throws otherwise, so callers create folders from
// the top down. They also test that the path is free first: emplace would keep an existing node.
void Store::create_dir_node(Space& space, const std::string& path, const Who& who) {
  Node n;
  n.id = new_id();
  n.is_dir = true;
  n.mtime = now_ms();
  n.version = next_version_++;
  if (User* u = user_by_id(who.user_id)) n.modified_by = u->login;
  n.origin_device = who.device_id;
  n.origin_via = who.device_id ? "client" : "web";
  space.nodes.emplace(path, std::move(n));
  space.nodes.at(std::string(parent_of(path))).children.insert(std::string(last_segment(path)));
}

// Changes nothing, so it can run both before the body is read and at commit. The order decides
// which error wins: a stale base is reported before a full quota. Space and quota are those of the
// owner, even when the upload comes through a share.
Res<void> Store::check_upload(const Target& t, const std::optional<std::string>& base, std::uint64_t size) {
  if (t.share && !t.share->writable) return failure(403, "read_only", "partage en lecture seule");
  if (t.share_root) return failure(409, "is_a_directory", "un dossier porte ce nom");
  Space& space = t.owner->space;
  auto it = space.nodes.find(t.path);
  if (it != space.nodes.end() && it->second.is_dir) return failure(409, "is_a_directory", "un dossier porte ce nom");
  if (base) {
    // A missing file counts as an empty hash, so an empty base means "must not exist yet". Without
    // a base, whatever file is there gets overwritten. The folder test above guarantees that a
    // node found here has a blob.
    const std::string& current = it == space.nodes.end() ? std::string() : it->second.blob->hash;
    if (*base != current) return failure(409, "changed_on_server", "le fichier a changé sur le serveur");
  }
  if (auto c = check_chain(space, parent_of(t.path)); !c) return std::unexpected(c.error());
  std::int64_t old_size = it == space.nodes.end() ? 0 : static_cast<std::int64_t>(it->second.blob->size);
  // The replaced file's size is given back first. With 100 bytes used, an old size of 30, a new
  // size of 40 and a quota of 110, the result is exactly 110 and passes; one byte more fails.
  if (t.owner->quota && space.used_bytes - old_size + static_cast<std::int64_t>(size) > *t.owner->quota)
    return failure(507, "quota_exceeded", "quota dépassé");
  return {};
}

// The caller holds mu_ and publishes the notes. All checks come before the first change, so a
// failure leaves the space untouched and adds no notes.
Res<PutResult> Store::put_locked(User& actor, const Who& who, std::string_view path,
                                 const std::optional<std::string>& base, BlobPtr blob, std::int64_t mtime,
                                 std::vector<ChangeNote>& notes) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Target t = resolve(actor, path);
  if (auto c = check_upload(t, base, blob->size); !c) return std::unexpected(c.error());
  Space& space = t.owner->space;
  // Inserting into a std::map invalidates no iterators, so this one stays good while the parents
  // are created, and still tells afterwards whether the file was missing.
  auto it = space.nodes.find(t.path);
  std::int64_t old_size = it == space.nodes.end() ? 0 : static_cast<std::int64_t>(it->second.blob->size);

  // Missing parents first, each as a change of its own.
  std::string_view parent = parent_of(t.path);
  // For "a/b/c.txt" this visits "a" and then "a/b", so each new folder finds its parent in place.
  std::size_t pos = 0;
  while (!parent.empty()) {
    std::size_t slash = parent.find('/', pos);
    std::string prefix(parent.substr(0, slash));
    if (!space.nodes.contains(prefix)) {
      create_dir_node(space, prefix, who);
      note_change(*t.owner, prefix, who, notes);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }

  bool created = it == space.nodes.end();
  Node* node;
  if (created) {
    Node n;
    n.id = new_id();
    node = &space.nodes.emplace(t.path, std::move(n)).first->second;
    space.nodes.at(std::string(parent)).children.insert(std::string(last_segment(t.path)));
  } else {
    // An overwrite keeps the node and its id; content, times, version and origin are replaced
    // below.
    node = &it->second;
  }
  // Must come before the blob is moved away on the next statement. Only the difference is added:
  // replacing 30 bytes with 40 adds 10.
  space.used_bytes += static_cast<std::int64_t>(blob->size) - old_size;
  node->blob = std::move(blob);
  node->mtime = mtime;
  // The counter is shared by the whole store, and the parents took their numbers earlier, so the
  // file's version is higher than that of any folder just created for it.
  node->version = next_version_++;
  node->modified_by = actor.login;
  node->origin_device = who.device_id;
  node->origin_via = who.device_id ? "client" : "web";
  note_change(*t.owner, t.path, who, notes);
  PutResult r;
  r.created = created;
  // The entry carries the path as the caller sees it, not t.path, which lies in the owner's space.
  write_entry(r.entry_json, *node, path, perms_of(t), nullptr, {});
  return r;
}

// Reserves nothing: another upload may change the file or use up the quota before commit_put runs,
// which is why a pass here does not guarantee the commit.
Res<void> Store::check_put(const Auth& auth, std::string_view path, const std::optional<std::string>& base,
                           std::uint64_t length) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  Target t = resolve(*u, path);
  return check_upload(t, base, length);
}

Res<PutResult> Store::commit_put(const Auth& auth, std::string_view path, const std::optional<std::string>& base,
                                 BlobPtr blob, std::int64_t mtime) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  auto r = put_locked(*u, Who{u->id, auth.device_id}, path, base, std::move(blob), mtime, notes);
  // Runs for failures too; their notes are empty, so it then only unlocks. Nothing guarded by mu_
  // may be touched after it.
  finish(lock, notes);
  return r;
}

Res<BlobPtr> Store::get_file(const Auth& auth, std::string_view path) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  Target t = resolve(*u, path);
  auto it = t.owner->space.nodes.find(t.path);
  if (it == t.owner->space.nodes.end()) return failure(404, "not_found", "introuvable");
  if (it->second.is_dir) return failure(400, "is_a_directory", "c'est un dossier");
  // Hands out the node's blob pointer, not the content. A later overwrite gives the node another
  // blob rather than altering this one.
  return it->second.blob;
}

// Undoes a share on both sides: the recipient's mount, the owner's shares_out and the folder's
// share count, with a new version for the folder. The content stays. An unknown id does nothing.
void Store::remove_share_locked(std::uint64_t sid, const Who& who, std::vector<ChangeNote>& notes) {
  auto it = shares_.find(sid);
  if (it == shares_.end()) return;
  // A copy, because the events below still need the folder and mount after the share is erased.
  Share s = it->second;
  if (User* to = user_by_id(s.to)) to->mounts.erase(s.mount);
  if (User* owner = user_by_id(s.owner)) {
    std::erase(owner->shares_out, sid);
    auto n = owner->space.nodes.find(s.folder);
    if (n != owner->space.nodes.end()) {
      n->second.share_count = std::max<std::int64_t>(0, n->second.share_count - 1);
      n->second.version = next_version_++;
    }
  }
  shares_.erase(it);
  note_for(s.to, s.mount, who, notes);
  note_for(s.owner, s.folder, who, notes);
}

Res<void> Store::remove_locked(User& actor, const Who& who, std::string_view path, std::optional<std::string> base,
                               bool recursive, std::vector<ChangeNote>& notes) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Target t = resolve(actor, path);
  // Tested before the write permission, so the recipient of a read-only share can still leave it.
  if (t.share_root) {
    // Leaving a share: the owner's folder and its content stay.
    if (base) return failure(409, "changed_on_server", "c'est un dossier partagé");
    remove_share_locked(t.share->id, who, notes);
    return {};
  }
  if (t.share && !t.share->writable) return failure(403, "read_only", "partage en lecture seule");
  Space& space = t.owner->space;
  auto it = space.nodes.find(t.path);
  if (it == space.nodes.end()) return failure(404, "not_found", "introuvable");
  if (base) {
    // A base holds a file's hash, so giving one for a folder is a conflict in every case.
    if (it->second.is_dir || it->second.blob->hash != *base)
      return failure(409, "changed_on_server", "le fichier a changé sur le serveur");
  } else if (it->second.is_dir && !recursive && !it->second.children.empty()) {
    return failure(409, "not_empty", "le dossier n'est pas vide");
  }
  // Shares of folders inside what goes away end with it.
  std::vector<std::uint64_t> ended;
  // The ids are collected first because remove_share_locked erases from shares_out, which would
  // upset a loop running over it.
  for (auto sid : t.owner->shares_out)
    if (is_under(shares_.at(sid).folder, t.path)) ended.push_back(sid);
  for (auto sid : ended) remove_share_locked(sid, who, notes);

  // What lies under the item starts at its path followed by "/": siblings such as "a b" or "a.txt"
  // sort between "a" and "a/…", so the item and its content are two ranges, not one.
  const std::string prefix = t.path + "/";
  auto first = space.nodes.lower_bound(prefix);
  auto end = first;
  while (end != space.nodes.end() && end->first.starts_with(prefix)) ++end;
  auto to_trash = [&](const Node& n) {
    if (n.is_dir) return;
    space.used_bytes -= static_cast<std::int64_t>(n.blob->size);
    space.trash_bytes += static_cast<std::int64_t>(n.blob->size);
  };
  // Bytes move from used to trash while the nodes still exist; folders count for nothing. Deleting
  // a folder with files of 10 and 5 bytes lowers used_bytes by 15 and raises trash_bytes by 15.
  to_trash(it->second);
  for (auto i = first; i != end; ++i) to_trash(i->second);
  space.nodes.erase(first, end);
  space.nodes.erase(it);
  space.nodes.at(std::string(parent_of(t.path))).children.erase(std::string(last_segment(t.path)));
  // The shares inside are already gone, so their recipients heard of it from remove_share_locked;
  // this reaches the owner and the shares that remain.
  note_change(*t.owner, t.path, who, notes);
  return {};
}

// Passes false for recursive, so a folder must be emptied before it can be deleted this way.
Res<void> Store::delete_item(const Auth& auth, std::string_view path, const std::optional<std::string>& base) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  auto r = remove_locked(*u, Who{u->id, auth.device_id}, path, base, false, notes);
  finish(lock, notes);
  return r;
}

// Creates the folder and any missing parents, and returns the created paths in the owner's space,
// top first. With "a" present, "a/b/c" yields "a/b" and "a/b/c", each with its own event. An
// existing target is an error, unlike an existing parent.
Res<std::vector<std::string>> Store::make_dirs_locked(User& actor, const Who& who, std::string_view path,
                                                      std::vector<ChangeNote>& notes) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Target t = resolve(actor, path);
  if (t.share_root) return failure(409, "already_exists", "le dossier existe déjà");
  if (t.share && !t.share->writable) return failure(403, "read_only", "partage en lecture seule");
  Space& space = t.owner->space;
  auto it = space.nodes.find(t.path);
  if (it != space.nodes.end()) {
    if (it->second.is_dir) return failure(409, "already_exists", "le dossier existe déjà");
    return failure(400, "not_a_directory", "un fichier porte ce nom");
  }
  if (auto c = check_chain(space, parent_of(t.path)); !c) return std::unexpected(c.error());
  std::vector<std::string> created;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = t.path.find('/', pos);
    std::string prefix = t.path.substr(0, slash);
    if (!space.nodes.contains(prefix)) {
      create_dir_node(space, prefix, who);
      note_change(*t.owner, prefix, who, notes);
      created.push_back(prefix);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return created;
}

Res<std::string> Store::make_dir(const Auth& auth, std::string_view path) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  auto r = make_dirs_locked(*u, Who{u->id, auth.device_id}, path, notes);
  Res<std::string> out = failure(500, "internal", "");
  if (r) {
    Target t = resolve(*u, path);
    std::string json;
    // Rendered before finish, since the node may only be read under the lock.
    write_entry(json, t.owner->space.nodes.at(t.path), path, perms_of(t), nullptr, {});
    out = json;
  } else {
    out = std::unexpected(r.error());
  }
  finish(lock, notes);
  return out;
}

}  // namespace tolvane::testing::detail
