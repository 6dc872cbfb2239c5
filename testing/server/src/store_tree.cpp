// Listings of a user's view, and the entry JSON every answer about an item uses.
#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {

// Turns stored nodes into the JSON and ItemInfo that describe an item. A shared folder is stored
// once, in its owner's space; tree resolves the asked path to a Target there, list_into walks the
// owner's nodes and rewrites their paths to the viewer's, and write_entry appends each one as
// text. The caller passes path, permissions and sharer because they depend on who is looking, not
// on the node. The helpers take no lock themselves; tree holds mu_ throughout.
void Store::write_entry(std::string& out, const Node& n, std::string_view path, std::int64_t perms,
                        const std::string* shared_by, const TreeTweaks& tweaks) const {
  out += "{\"id\":";
  append_json_string(out, n.id);
  out += ",\"path\":";
  append_json_string(out, path);
  out += ",\"name\":";
  append_json_string(out, last_segment(path));
  // Folders always show size 0. Their blob must not be touched, which is why size and hash are
  // read only for files.
  out += n.is_dir ? ",\"is_dir\":true,\"size\":0" : ",\"is_dir\":false,\"size\":";
  if (!n.is_dir) out += std::to_string(n.blob->size);
  out += ",\"hash\":";
  if (n.is_dir) {
    out += "null";
  } else if (tweaks.upper_case_hash) {
    // Changed in a copy, because the blob's own hash must stay lower case for everything else that
    // reads it. Digits are left alone: "3fa" becomes "3FA".
    std::string h = n.blob->hash;
    for (auto& c : h)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    append_json_string(out, h);
  } else {
    append_json_string(out, n.blob->hash);
  }
  out += ",\"mtime\":" + std::to_string(n.mtime);
  out += ",\"version\":" + std::to_string(n.version);
  out += ",\"perms\":" + std::to_string(perms);
  out += ",\"shared_by\":";
  if (shared_by) append_json_string(out, *shared_by);
  else out += "null";
  out += ",\"share_count\":" + std::to_string(n.share_count);
  out += ",\"modified_by\":";
  // An empty string stands for "not known" in these two fields and becomes null in the JSON.
  if (n.modified_by.empty()) out += "null";
  else append_json_string(out, n.modified_by);
  out += ",\"origin_via\":";
  if (n.origin_via.empty()) out += "null";
  else append_json_string(out, n.origin_via);
  out += ",\"origin_device\":";
  if (n.origin_device) append_json_string(out, *n.origin_device);
  else out += "null";
  out += "}";
}

ItemInfo Store::item_info(const Node& n, std::string path, std::int64_t perms, std::optional<std::string> shared_by) const {
  ItemInfo info;
  info.id = n.id;
  info.path = std::move(path);
  info.is_dir = n.is_dir;
  info.size = n.is_dir ? 0 : static_cast<std::int64_t>(n.blob->size);
  // A folder has an empty hash here, where write_entry puts null.
  info.hash = n.is_dir ? "" : n.blob->hash;
  info.mtime = n.mtime;
  info.version = n.version;
  info.perms = perms;
  info.shared_by = std::move(shared_by);
  return info;
}

// Appends entries to an array the caller has opened. first is shared across calls so that commas
// come out right when several lists are joined. t says where the nodes are stored, view_prefix
// where the viewer sees them.
void Store::list_into(std::string& out, bool& first, User&, const Target& t, std::string_view view_prefix,
                      bool recursive, const TreeTweaks& tweaks) {
  auto& nodes = t.owner->space.nodes;
  // Worked out once, since everything below the same target has the same permissions.
  std::int64_t perms = perms_of(t);
  auto emit = [&](const std::string& rel, const Node& node) {
    std::string path = join_path(view_prefix, rel);
    // The pattern is matched against the viewer's path, one entry at a time, so leaving out a
    // folder does not by itself leave out what lies inside it.
    if (tweaks.omit_glob && glob(*tweaks.omit_glob, path)) return;
    if (!first) out.push_back(',');
    first = false;
    // No sharer is passed: only a share's top folder names its owner, and tree writes that one
    // itself.
    write_entry(out, node, path, perms, nullptr, tweaks);
  };
  if (recursive) {
    if (t.path.empty()) {
      for (auto& [key, node] : nodes)
        if (!key.empty()) emit(key, node);
    } else {
      // Starts at the first key at or after "folder/" and stops at the first one outside it. This
      // works because the keys are sorted.
      std::string prefix = t.path + "/";
      for (auto it = nodes.lower_bound(prefix); it != nodes.end() && it->first.starts_with(prefix); ++it)
        emit(it->first.substr(prefix.size()), it->second);
    }
  } else {
    const Node& folder = nodes.at(t.path);
    // Every name in children must have a node under the joined path, otherwise at() throws.
    for (auto& name : folder.children) emit(name, nodes.at(join_path(t.path, name)));
  }
}

Res<std::string> Store::tree(const Auth& auth, std::string_view path, bool recursive, const TreeTweaks& tweaks) {
  if (!valid_item_path(path, true)) return failure(400, "invalid_path", "chemin invalide");
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  std::string out = "[";
  bool first = true;
  if (path.empty()) {
    // The user's own items come first. Mounts are not among their nodes, so the loop below adds
    // them to the root listing.
    list_into(out, first, *u, Target{u, "", nullptr, false}, "", recursive, tweaks);
    for (auto& [name, sid] : u->mounts) {
      const Share& s = shares_.at(sid);
      User* owner = user_by_id(s.owner);
      const Node& root = owner->space.nodes.at(s.folder);
      Target t{owner, s.folder, &s, true};
      if (!(tweaks.omit_glob && glob(*tweaks.omit_glob, name))) {
        if (!first) out.push_back(',');
        first = false;
        write_entry(out, root, name, perms_of(t), &owner->login, tweaks);
      }
      // Outside the omit test, so the items inside a share are still listed when its top folder is
      // left out.
      if (recursive) list_into(out, first, *u, t, name, true, tweaks);
    }
  } else {
    Target t = resolve(*u, path);
    auto it = t.owner->space.nodes.find(t.path);
    // Both checks must come before list_into, which fetches a folder with at() and would throw for
    // a missing path.
    if (it == t.owner->space.nodes.end()) return failure(404, "not_found", "introuvable");
    if (!it->second.is_dir) return failure(400, "not_a_directory", "ce n'est pas un dossier");
    list_into(out, first, *u, t, path, recursive, tweaks);
  }
  out += "]";
  return out;
}

}  // namespace tolvane::testing::detail
