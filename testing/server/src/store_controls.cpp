#include "store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::int64_t kHandoffLifetimeMs = 120'000;

const char* const kSyncStates[] = {"up_to_date", "syncing", "blocked", "sleeping", "stopped", "paused"};
const char* const kDeviceStates[] = {"ok", "syncing", "sleeping", "stopped", "paused", "blocked", "lost", "disconnected"};

template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

bool is_i64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

// Checks that a request body is a JSON object holding every key, each of the given kind.
enum class Kind { Text, OptText, Int, OptInt, Bool };
Res<json> parse_record(std::string_view body, std::initializer_list<std::pair<const char*, Kind>> keys) {
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return failure(400, "bad_request", "corps JSON invalide");
  for (auto& [key, kind] : keys) {
    auto it = j.find(key);
    if (it == j.end()) return failure(400, "bad_request", std::string("champ manquant : ") + key);
    bool ok = false;
    switch (kind) {
      case Kind::Text: ok = it->is_string(); break;
      case Kind::OptText: ok = it->is_string() || it->is_null(); break;
      case Kind::Int: ok = is_i64(*it); break;
      case Kind::OptInt: ok = is_i64(*it) || it->is_null(); break;
      case Kind::Bool: ok = it->is_boolean(); break;
    }
    if (!ok) return failure(400, "bad_request", std::string("champ de type inattendu : ") + key);
  }
  return j;
}

std::optional<std::string> opt_text(const json& j, const char* key) {
  auto& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> opt_int(const json& j, const char* key) {
  auto& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Store::Store(const ServerOptions& options, std::string instance_id, Callbacks callbacks)
    : options_(options), instance_id_(std::move(instance_id)), callbacks_(std::move(callbacks)) {}

void Store::finish(Lock& lock, std::vector<ChangeNote>& notes) {
  lock.unlock();
  if (!notes.empty() && callbacks_.publish) callbacks_.publish(std::move(notes));
}

std::string Store::new_id() { return "n" + std::to_string(next_id_++); }

Store::User* Store::user_by_login(std::string_view login) {
  for (auto& [id, u] : users_)
    if (iequals(u.login, login)) return &u;
  return nullptr;
}

Store::User* Store::user_by_id(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

Store::Device* Store::device(std::string_view id) {
  auto it = devices_.find(std::string(id));
  return it == devices_.end() ? nullptr : &it->second;
}

Store::Target Store::resolve(User& user, std::string_view path) {
  if (path.empty()) return Target{&user, "", nullptr, false};
  std::string_view first = path.substr(0, path.find('/'));
  auto m = user.mounts.find(std::string(first));
  if (m == user.mounts.end()) return Target{&user, std::string(path), nullptr, false};
  const Share& s = shares_.at(m->second);
  std::string_view rest = path.size() > first.size() ? path.substr(first.size() + 1) : std::string_view{};
  return Target{user_by_id(s.owner), join_path(s.folder, rest), &s, rest.empty()};
}

std::string Store::view_path(const Target& t, std::string_view owner_path) const {
  if (!t.share) return std::string(owner_path);
  return t.share->mount + std::string(owner_path.substr(t.share->folder.size()));
}

std::string Store::device_status(const Device& d) const {
  if (d.status_override) return *d.status_override;
  if (!d.last_seen_at) return "disconnected";
  std::string status = "ok";
  if (d.state == "syncing" || d.state == "sleeping" || d.state == "stopped" || d.state == "paused" || d.state == "blocked")
    status = d.state;
  bool quiet = status == "sleeping" || status == "stopped" || status == "paused";
  if (!quiet && now_secs() - *d.last_seen_at > options_.lost_after.count()) status = "lost";
  return status;
}

// ---------------------------------------------------------------------------------------------
// Authentication

Res<Auth> Store::authenticate(std::string_view header, bool allow_revoked) {
  constexpr std::string_view prefix = "Bearer ";
  if (header.size() <= prefix.size() || header.substr(0, prefix.size()) != prefix)
    return failure(401, "unauthorized", "authentification requise");
  std::string token(header.substr(prefix.size()));
  Lock lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return failure(401, "unauthorized", "jeton inconnu");
  if (it->second.revoked && !allow_revoked) return failure(401, "unauthorized", "jeton révoqué");
  User* u = user_by_id(it->second.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  if (u->status != "active" && !allow_revoked) return failure(401, "unauthorized", "compte désactivé");
  return Auth{token, u->id, u->login, it->second.device_id, it->second.revoked};
}

Res<Session> Store::issue_locked(User& user, std::string_view device_name, std::optional<std::string> device_id,
                                 bool web, std::optional<std::string> platform,
                                 std::optional<std::string> client_version) {
  Session session;
  if (!web) {
    Device* d = device_id ? device(*device_id) : nullptr;
    if (!d || d->user_id != user.id) {
      std::string id = "dev-" + random_hex(8);
      Device nd;
      nd.id = id;
      nd.user_id = user.id;
      d = &devices_.emplace(id, std::move(nd)).first->second;
      d->name = device_name.empty() ? "Poste sans nom" : std::string(device_name);
    } else if (!device_name.empty()) {
      d->name = std::string(device_name);
    }
    if (platform) d->platform = platform;
    if (client_version) d->client_version = client_version;
    if (d->wipe_reported) {  // a wiped device that signs in again starts afresh
      d->wipe_ordered = false;
      d->wipe_reported = false;
    }
    session.device_id = d->id;
  }
  session.token = random_hex(24);
  tokens_[session.token] = Token{user.id, web ? std::nullopt : std::optional(session.device_id), false};
  return session;
}

Res<std::string> Store::login(std::string_view body) {
  auto req = parse_record(body, {{"login", Kind::Text},
                                 {"password", Kind::Text},
                                 {"device_name", Kind::OptText},
                                 {"platform", Kind::OptText},
                                 {"client_version", Kind::OptText},
                                 {"device_id", Kind::OptText},
                                 {"web", Kind::Bool}});
  if (!req) return std::unexpected(req.error());
  const json& j = *req;
  Lock lock(mu_);
  User* u = user_by_login(j.at("login").get<std::string>());
  if (!u || u->password != j.at("password").get<std::string>())
    return failure(401, "invalid_credentials", "identifiant ou mot de passe incorrect");
  if (u->status != "active") return failure(403, "account_disabled", "compte désactivé");
  auto session = issue_locked(*u, opt_text(j, "device_name").value_or(""), opt_text(j, "device_id"),
                              j.at("web").get<bool>(), opt_text(j, "platform"), opt_text(j, "client_version"));
  if (!session) return std::unexpected(session.error());
  ojson out;
  out["token"] = session->token;
  out["user"] = ojson::parse(user_json(*u));
  out["device_id"] = session->device_id.empty() ? ojson(nullptr) : ojson(session->device_id);
  out["instance_id"] = instance_id_;
  return out.dump();
}

void Store::logout(const Auth& auth) {
  {
    Lock lock(mu_);
    auto it = tokens_.find(auth.token);
    if (it == tokens_.end()) return;
    it->second.revoked = true;
  }
  if (callbacks_.tokens_revoked) callbacks_.tokens_revoked({auth.token});
}

std::string Store::user_json(const User& u) const {
  ojson j;
  j["id"] = u.id;
  j["login"] = u.login;
  j["display_name"] = opt(u.display_name);
  j["role"] = u.role;
  j["status"] = u.status;
  j["auth_source"] = u.auth_source;
  j["quota_bytes"] = opt(u.quota);
  j["created_at"] = u.created_at;
  j["email"] = opt(u.email);
  j["has_avatar"] = u.avatar.has_value();
  j["notify_share"] = true;
  j["notify_drop"] = true;
  return j.dump();
}

Res<std::string> Store::me(const Auth& auth) {
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  return user_json(*u);
}

Res<std::string> Store::avatar(std::string_view login) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u || !u->avatar) return failure(404, "not_found", "pas d'avatar");
  return *u->avatar;
}

Res<std::string> Store::server_info(const Auth& auth, std::int64_t uptime_secs, std::optional<std::int64_t> disk_total,
                                    std::optional<std::int64_t> disk_free) {
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  ojson j;
  j["login"] = u->login;
  j["display_name"] = opt(u->display_name);
  j["role"] = u->role;
  j["version"] = options_.version;
  j["used_bytes"] = u->space.used_bytes;
  j["quota_bytes"] = opt(u->quota);
  j["trash_bytes"] = u->space.trash_bytes;
  if (u->role == "admin") {
    std::int64_t active = 0, used = 0, trash = 0, alert = 0;
    for (auto& [id, other] : users_) {
      if (other.status == "active") ++active;
      used += other.space.used_bytes;
      trash += other.space.trash_bytes;
    }
    for (auto& [id, d] : devices_) {
      auto st = device_status(d);
      if (st == "lost" || st == "blocked") ++alert;
    }
    ojson s;
    s["uptime_secs"] = uptime_secs;
    s["disk_total_bytes"] = opt(disk_total);
    s["disk_free_bytes"] = opt(disk_free);
    s["users_active"] = active;
    s["users_total"] = static_cast<std::int64_t>(users_.size());
    s["devices"] = static_cast<std::int64_t>(devices_.size());
    s["devices_alert"] = alert;
    s["used_bytes"] = used;
    s["trash_bytes"] = trash;
    j["server"] = s;
  } else {
    j["server"] = nullptr;
  }
  return j.dump();
}

// ---------------------------------------------------------------------------------------------
// Tree

void Store::write_entry(std::string& out, const Node& n, std::string_view path, std::int64_t perms,
                        const std::string* shared_by, const TreeTweaks& tweaks) const {
  out += "{\"id\":";
  append_json_string(out, n.id);
  out += ",\"path\":";
  append_json_string(out, path);
  out += ",\"name\":";
  append_json_string(out, last_segment(path));
  out += n.is_dir ? ",\"is_dir\":true,\"size\":0" : ",\"is_dir\":false,\"size\":";
  if (!n.is_dir) out += std::to_string(n.blob->size);
  out += ",\"hash\":";
  if (n.is_dir) {
    out += "null";
  } else if (tweaks.upper_case_hash) {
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
  info.hash = n.is_dir ? "" : n.blob->hash;
  info.mtime = n.mtime;
  info.version = n.version;
  info.perms = perms;
  info.shared_by = std::move(shared_by);
  return info;
}

void Store::list_into(std::string& out, bool& first, User&, const Target& t, std::string_view view_prefix,
                      bool recursive, const TreeTweaks& tweaks) {
  auto& nodes = t.owner->space.nodes;
  std::int64_t perms = perms_of(t);
  auto emit = [&](const std::string& rel, const Node& node) {
    std::string path = join_path(view_prefix, rel);
    if (tweaks.omit_glob && glob(*tweaks.omit_glob, path)) return;
    if (!first) out.push_back(',');
    first = false;
    write_entry(out, node, path, perms, nullptr, tweaks);
  };
  if (recursive) {
    if (t.path.empty()) {
      for (auto& [key, node] : nodes)
        if (!key.empty()) emit(key, node);
    } else {
      std::string prefix = t.path + "/";
      for (auto it = nodes.lower_bound(prefix); it != nodes.end() && it->first.starts_with(prefix); ++it)
        emit(it->first.substr(prefix.size()), it->second);
    }
  } else {
    const Node& folder = nodes.at(t.path);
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
      if (recursive) list_into(out, first, *u, t, name, true, tweaks);
    }
  } else {
    Target t = resolve(*u, path);
    auto it = t.owner->space.nodes.find(t.path);
    if (it == t.owner->space.nodes.end()) return failure(404, "not_found", "introuvable");
    if (!it->second.is_dir) return failure(400, "not_a_directory", "ce n'est pas un dossier");
    list_into(out, first, *u, t, path, recursive, tweaks);
  }
  out += "]";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Changes

void Store::note_for(const std::string& user_id, std::string_view path, const Who& who, std::vector<ChangeNote>& notes) {
  std::string text = "{\"path\":";
  append_json_string(text, path);
  text += ",\"device_id\":";
  if (who.device_id) append_json_string(text, *who.device_id);
  else text += "null";
  text += ",\"notification\":null}";
  notes.push_back(ChangeNote{user_id, std::move(text)});
}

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

Res<PutResult> Store::put_locked(User& actor, const Who& who, std::string_view path,
                                 const std::optional<std::string>& base, BlobPtr blob, std::int64_t mtime,
                                 std::vector<ChangeNote>& notes) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Target t = resolve(actor, path);
  if (t.share && !t.share->writable) return failure(403, "read_only", "partage en lecture seule");
  if (t.share_root) return failure(409, "is_a_directory", "un dossier porte ce nom");
  Space& space = t.owner->space;
  auto it = space.nodes.find(t.path);
  if (it != space.nodes.end() && it->second.is_dir) return failure(409, "is_a_directory", "un dossier porte ce nom");
  if (base) {
    const std::string& current = it == space.nodes.end() ? std::string() : it->second.blob->hash;
    if (*base != current) return failure(409, "changed_on_server", "le fichier a changé sur le serveur");
  }
  if (auto c = check_chain(space, parent_of(t.path)); !c) return std::unexpected(c.error());
  std::int64_t old_size = it == space.nodes.end() ? 0 : static_cast<std::int64_t>(it->second.blob->size);
  if (t.owner->quota && space.used_bytes - old_size + static_cast<std::int64_t>(blob->size) > *t.owner->quota)
    return failure(507, "quota_exceeded", "quota dépassé");

  // Missing parents first, each as a change of its own.
  std::string_view parent = parent_of(t.path);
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
    node = &it->second;
  }
  space.used_bytes += static_cast<std::int64_t>(blob->size) - old_size;
  node->blob = std::move(blob);
  node->mtime = mtime;
  node->version = next_version_++;
  node->modified_by = actor.login;
  node->origin_device = who.device_id;
  node->origin_via = who.device_id ? "client" : "web";
  note_change(*t.owner, t.path, who, notes);
  PutResult r;
  r.created = created;
  write_entry(r.entry_json, *node, path, perms_of(t), nullptr, {});
  return r;
}

Res<void> Store::check_put(const Auth& auth, std::string_view path, const std::optional<std::string>& base,
                           std::uint64_t length) {
  if (!valid_item_path(path, false)) return failure(400, "invalid_path", "chemin invalide");
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  Target t = resolve(*u, path);
  if (t.share && !t.share->writable) return failure(403, "read_only", "partage en lecture seule");
  if (t.share_root) return failure(409, "is_a_directory", "un dossier porte ce nom");
  Space& space = t.owner->space;
  auto it = space.nodes.find(t.path);
  if (it != space.nodes.end() && it->second.is_dir) return failure(409, "is_a_directory", "un dossier porte ce nom");
  if (base) {
    const std::string& current = it == space.nodes.end() ? std::string() : it->second.blob->hash;
    if (*base != current) return failure(409, "changed_on_server", "le fichier a changé sur le serveur");
  }
  if (auto c = check_chain(space, parent_of(t.path)); !c) return std::unexpected(c.error());
  std::int64_t old_size = it == space.nodes.end() ? 0 : static_cast<std::int64_t>(it->second.blob->size);
  if (t.owner->quota && space.used_bytes - old_size + static_cast<std::int64_t>(length) > *t.owner->quota)
    return failure(507, "quota_exceeded", "quota dépassé");
  return {};
}

Res<PutResult> Store::commit_put(const Auth& auth, std::string_view path, const std::optional<std::string>& base,
                                 BlobPtr blob, std::int64_t mtime) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  auto r = put_locked(*u, Who{u->id, auth.device_id}, path, base, std::move(blob), mtime, notes);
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
  return it->second.blob;
}

void Store::remove_share_locked(std::uint64_t sid, const Who& who, std::vector<ChangeNote>& notes) {
  auto it = shares_.find(sid);
  if (it == shares_.end()) return;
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
    if (it->second.is_dir || it->second.blob->hash != *base)
      return failure(409, "changed_on_server", "le fichier a changé sur le serveur");
  } else if (it->second.is_dir && !recursive && !it->second.children.empty()) {
    return failure(409, "not_empty", "le dossier n'est pas vide");
  }
  // Shares of folders inside what goes away end with it.
  std::vector<std::uint64_t> ended;
  for (auto sid : t.owner->shares_out)
    if (is_under(shares_.at(sid).folder, t.path)) ended.push_back(sid);
  for (auto sid : ended) remove_share_locked(sid, who, notes);

  std::string prefix = t.path + "/";
  auto end = it;
  ++end;
  while (end != space.nodes.end() && end->first.starts_with(prefix)) ++end;
  for (auto i = it; i != end; ++i) {
    if (!i->second.is_dir) {
      space.used_bytes -= static_cast<std::int64_t>(i->second.blob->size);
      space.trash_bytes += static_cast<std::int64_t>(i->second.blob->size);
    }
  }
  space.nodes.erase(it, end);
  space.nodes.at(std::string(parent_of(t.path))).children.erase(std::string(last_segment(t.path)));
  note_change(*t.owner, t.path, who, notes);
  return {};
}

Res<void> Store::delete_item(const Auth& auth, std::string_view path, const std::optional<std::string>& base) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  auto r = remove_locked(*u, Who{u->id, auth.device_id}, path, base, false, notes);
  finish(lock, notes);
  return r;
}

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
    write_entry(json, t.owner->space.nodes.at(t.path), path, perms_of(t), nullptr, {});
    out = json;
  } else {
    out = std::unexpected(r.error());
  }
  finish(lock, notes);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Devices and notices

Res<void> Store::heartbeat(const Auth& auth, std::string_view body) {
  if (!auth.device_id) return failure(400, "no_device", "ce jeton n'est lié à aucun poste");
  auto req = parse_record(body, {{"state", Kind::Text},
                                 {"pending_count", Kind::Int},
                                 {"last_sync_ok_at", Kind::OptInt},
                                 {"last_error", Kind::OptText},
                                 {"client_version", Kind::OptText},
                                 {"locked", Kind::Bool}});
  if (!req) return std::unexpected(req.error());
  const json& j = *req;
  std::string state = j.at("state").get<std::string>();
  if (std::find(std::begin(kSyncStates), std::end(kSyncStates), state) == std::end(kSyncStates))
    return failure(400, "bad_request", "état inconnu : " + state);
  {
    Lock lock(mu_);
    Device* d = device(*auth.device_id);
    if (!d) return failure(404, "not_found", "poste inconnu");
    HeartbeatRecord rec;
    rec.device_id = d->id;
    rec.state = state;
    rec.pending_count = j.at("pending_count").get<std::int64_t>();
    rec.last_sync_ok_at = opt_int(j, "last_sync_ok_at");
    rec.last_error = opt_text(j, "last_error");
    rec.client_version = opt_text(j, "client_version");
    rec.locked = j.at("locked").get<bool>();
    rec.body = std::string(body);
    d->state = rec.state;
    d->pending_count = rec.pending_count;
    d->last_sync_ok_at = rec.last_sync_ok_at;
    d->last_error = rec.last_error;
    if (rec.client_version) d->client_version = rec.client_version;
    d->locked = rec.locked;
    d->last_seen_at = now_secs();
    d->heartbeats.push_back(std::move(rec));
  }
  heartbeat_cv_.notify_all();
  return {};
}

Res<std::string> Store::devices(const Auth& auth) {
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  ojson list = ojson::array();
  for (auto& [id, d] : devices_) {
    if (d.user_id != u->id) continue;
    ojson j;
    j["id"] = d.id;
    j["user_login"] = u->login;
    j["name"] = d.name;
    j["platform"] = opt(d.platform);
    j["client_version"] = opt(d.client_version);
    j["state"] = d.state;
    j["status"] = device_status(d);
    j["last_seen_at"] = opt(d.last_seen_at);
    j["pending_count"] = d.pending_count;
    j["last_sync_ok_at"] = opt(d.last_sync_ok_at);
    j["last_error"] = opt(d.last_error);
    j["question"] = opt(d.question);
    j["question_at"] = opt(d.question_at);
    list.push_back(std::move(j));
  }
  return list.dump();
}

Res<void> Store::answer(const Auth& auth, std::string_view device_id, std::string_view body) {
  auto req = parse_record(body, {{"answer", Kind::Text}});
  Lock lock(mu_);
  Device* d = device(device_id);
  if (!d || d->user_id != auth.user_id) return failure(404, "not_found", "poste inconnu");
  if (!req) return std::unexpected(req.error());
  d->answers.push_back(req->at("answer").get<std::string>());
  d->question.reset();
  d->question_at.reset();
  return {};
}

Res<std::string> Store::wipe_status(const Auth& auth) {
  Lock lock(mu_);
  bool wipe = false;
  if (auth.device_id)
    if (Device* d = device(*auth.device_id)) wipe = d->wipe_ordered && !d->wipe_reported;
  return std::string(wipe ? "{\"wipe\":true}" : "{\"wipe\":false}");
}

Res<void> Store::wiped(const Auth& auth) {
  Lock lock(mu_);
  if (!auth.device_id) return failure(400, "no_device", "ce jeton n'est lié à aucun poste");
  Device* d = device(*auth.device_id);
  if (!d) return failure(404, "not_found", "poste inconnu");
  d->wipe_reported = true;
  return {};
}

Res<std::string> Store::notifications(const Auth& auth, std::int64_t after, std::int64_t limit) {
  if (limit <= 0 || limit > 1000) return failure(400, "bad_request", "limite invalide");
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  ojson list = ojson::array();
  for (auto& n : u->notifications) {
    if (n.id <= after) continue;
    if (static_cast<std::int64_t>(list.size()) >= limit) break;
    ojson j;
    j["id"] = n.id;
    j["kind"] = n.spec.kind;
    j["title"] = n.spec.title;
    j["body"] = n.spec.body;
    j["link"] = opt(n.spec.link);
    j["created_at"] = n.created_at;
    j["read"] = n.spec.read;
    list.push_back(std::move(j));
  }
  return list.dump();
}

// ---------------------------------------------------------------------------------------------
// Web pages

Res<std::string> Store::handoff(const Auth& auth) {
  Lock lock(mu_);
  std::string code = random_hex(16);
  handoff_codes_[code] = {auth.user_id, now_ms() + kHandoffLifetimeMs};
  return "{\"code\":" + json_string(code) + "}";
}

std::optional<std::string> Store::redeem_handoff(std::string_view code) {
  Lock lock(mu_);
  auto it = handoff_codes_.find(std::string(code));
  if (it == handoff_codes_.end()) return std::nullopt;
  auto [user, expiry] = it->second;
  handoff_codes_.erase(it);  // one use only, even when it came too late
  if (now_ms() > expiry) return std::nullopt;
  std::string sid = random_hex(24);
  web_sessions_[sid] = user;
  return sid;
}

std::optional<std::string> Store::web_login(std::string_view login, std::string_view password) {
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u || u->password != password || u->status != "active") return std::nullopt;
  std::string sid = random_hex(24);
  web_sessions_[sid] = u->id;
  return sid;
}

std::optional<std::string> Store::session_login(std::string_view sid) {
  Lock lock(mu_);
  auto it = web_sessions_.find(std::string(sid));
  if (it == web_sessions_.end()) return std::nullopt;
  User* u = user_by_id(it->second);
  if (!u) return std::nullopt;
  return u->login;
}

Res<std::string> Store::web_listing_html(std::string_view sid, std::string_view path) {
  Lock lock(mu_);
  auto s = web_sessions_.find(std::string(sid));
  if (s == web_sessions_.end()) return failure(401, "unauthorized", "session inconnue");
  User* u = user_by_id(s->second);
  if (!u) return failure(401, "unauthorized", "session inconnue");
  if (!valid_item_path(path, true)) return failure(400, "invalid_path", "chemin invalide");
  std::string rows;
  auto row = [&](std::string_view p, const Node& n) {
    rows += "<tr><td>" + std::string(n.is_dir ? "📁 " : "") + "<a href=\"/files/?path=" + percent_encode(p) + "\">" +
            html_escape(last_segment(p)) + "</a></td><td>" +
            (n.is_dir ? std::string("—") : std::to_string(n.blob->size)) + "</td></tr>\n";
  };
  if (path.empty()) {
    for (auto& name : u->space.nodes.at("").children) row(name, u->space.nodes.at(name));
    for (auto& [name, sid2] : u->mounts) {
      const Share& sh = shares_.at(sid2);
      row(name, user_by_id(sh.owner)->space.nodes.at(sh.folder));
    }
  } else {
    Target t = resolve(*u, path);
    auto it = t.owner->space.nodes.find(t.path);
    if (it == t.owner->space.nodes.end()) return failure(404, "not_found", "introuvable");
    if (!it->second.is_dir) return failure(400, "not_a_directory", "ce n'est pas un dossier");
    for (auto& name : it->second.children)
      row(join_path(path, name), t.owner->space.nodes.at(join_path(t.path, name)));
  }
  return "<table id=\"files\"><tr><th>Nom</th><th>Taille</th></tr>\n" + rows + "</table>";
}

// ---------------------------------------------------------------------------------------------
// Updates

void Store::set_update_manifest(std::optional<std::string> text) {
  Lock lock(mu_);
  update_manifest_ = std::move(text);
}

void Store::set_update_file(std::string name, std::string bytes) {
  Lock lock(mu_);
  update_files_[std::move(name)] = std::move(bytes);
}

std::optional<std::string> Store::update_resource(std::string_view name) {
  Lock lock(mu_);
  if (name == "latest.json") return update_manifest_;
  auto it = update_files_.find(std::string(name));
  if (it == update_files_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Test controls

Outcome<void> Store::add_user(const UserSpec& spec) {
  if (spec.login.empty() || !valid_utf8(spec.login)) return std::unexpected("identifiant vide ou invalide");
  Lock lock(mu_);
  if (user_by_login(spec.login)) return std::unexpected("l'utilisateur existe déjà : " + spec.login);
  User u;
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
  u.space.nodes.emplace("", std::move(root));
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
  auto s = issue_locked(*u, device_name, std::move(device_id), web, std::string("linux"), std::nullopt);
  if (!s) return std::unexpected(s.error().message);
  return *s;
}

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

void Store::revoke_token(std::string_view token) {
  {
    Lock lock(mu_);
    auto it = tokens_.find(std::string(token));
    if (it == tokens_.end()) return;
    it->second.revoked = true;
  }
  if (callbacks_.tokens_revoked) callbacks_.tokens_revoked({std::string(token)});
}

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

Outcome<void> Store::order_wipe(std::string_view device_id, bool revoke) {
  {
    Lock lock(mu_);
    Device* d = device(device_id);
    if (!d) return std::unexpected("poste inconnu : " + std::string(device_id));
    d->wipe_ordered = true;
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

Outcome<void> Store::ask_device(std::string_view device_id, std::string question, std::optional<std::int64_t> at) {
  Lock lock(mu_);
  Device* d = device(device_id);
  if (!d) return std::unexpected("poste inconnu : " + std::string(device_id));
  d->question = std::move(question);
  d->question_at = at ? at : std::optional(now_secs());
  return {};
}

std::vector<std::string> Store::device_answers(std::string_view device_id) {
  Lock lock(mu_);
  Device* d = device(device_id);
  return d ? d->answers : std::vector<std::string>{};
}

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

bool Store::wait_heartbeats(std::string_view device_id, std::size_t n, std::chrono::milliseconds timeout) {
  Lock lock(mu_);
  return heartbeat_cv_.wait_for(lock, timeout, [&] {
    Device* d = device(device_id);
    return d && d->heartbeats.size() >= n;
  });
}

Outcome<ItemInfo> Store::act_put(std::string_view login, const std::optional<std::string>& device_id,
                                 std::string_view path, BlobPtr blob, std::int64_t mtime) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  if (device_id) {
    Device* d = device(*device_id);
    if (!d || d->user_id != u->id) return std::unexpected("poste inconnu pour cet utilisateur : " + *device_id);
  }
  auto r = put_locked(*u, Who{u->id, device_id}, path, std::nullopt, std::move(blob), mtime, notes);
  Outcome<ItemInfo> out = std::unexpected(std::string());
  if (r) {
    Target t = resolve(*u, path);
    out = item_info(t.owner->space.nodes.at(t.path), std::string(path), perms_of(t), std::nullopt);
  } else {
    out = std::unexpected(r.error().code + " : " + r.error().message);
  }
  finish(lock, notes);
  return out;
}

Outcome<ItemInfo> Store::act_mkdir(std::string_view login, const std::optional<std::string>& device_id,
                                   std::string_view path) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  auto r = make_dirs_locked(*u, Who{u->id, device_id}, path, notes);
  Outcome<ItemInfo> out = std::unexpected(std::string());
  if (r || r.error().code == "already_exists") {
    Target t = resolve(*u, path);
    out = item_info(t.owner->space.nodes.at(t.path), std::string(path), perms_of(t), std::nullopt);
  } else {
    out = std::unexpected(r.error().code + " : " + r.error().message);
  }
  finish(lock, notes);
  return out;
}

Outcome<void> Store::act_remove(std::string_view login, const std::optional<std::string>& device_id,
                                std::string_view path) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* u = user_by_login(login);
  if (!u) return std::unexpected("utilisateur inconnu : " + std::string(login));
  auto r = remove_locked(*u, Who{u->id, device_id}, path, std::nullopt, true, notes);
  finish(lock, notes);
  if (!r) return std::unexpected(r.error().code + " : " + r.error().message);
  return {};
}

Outcome<std::string> Store::share(std::string_view owner_login, std::string_view folder, std::string_view to_login,
                                  bool writable, std::optional<std::string> name) {
  std::vector<ChangeNote> notes;
  Lock lock(mu_);
  User* owner = user_by_login(owner_login);
  User* to = user_by_login(to_login);
  if (!owner || !to) return std::unexpected("utilisateur inconnu");
  if (owner == to) return std::unexpected("on ne partage pas avec soi-même");
  if (folder.empty() || !valid_item_path(folder, false)) return std::unexpected("dossier invalide");
  if (owner->mounts.contains(std::string(folder.substr(0, folder.find('/')))))
    return std::unexpected("seuls les dossiers propres se partagent");
  auto node = owner->space.nodes.find(std::string(folder));
  if (node == owner->space.nodes.end() || !node->second.is_dir) return std::unexpected("dossier introuvable");
  std::string mount = name ? *name : std::string(last_segment(folder));
  if (!valid_item_path(mount, false) || mount.find('/') != std::string::npos) return std::unexpected("nom invalide");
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
  shares_.emplace(s.id, s);
  owner->shares_out.push_back(s.id);
  to->mounts[mount] = s.id;
  node->second.share_count += 1;
  node->second.version = next_version_++;
  Who who{owner->id, std::nullopt};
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
      remove_share_locked(sid, Who{owner->id, std::nullopt}, notes);
      finish(lock, notes);
      return {};
    }
  }
  return std::unexpected("partage introuvable");
}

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
      if (n.blob->size <= content_limit) item.content = n.blob->read_all().value_or("");
    }
    snap.emplace(path, std::move(item));
  };
  for (auto& [path, node] : u->space.nodes)
    if (!path.empty()) add(path, node);
  for (auto& [name, sid] : u->mounts) {
    const Share& s = shares_.at(sid);
    auto& nodes = user_by_id(s.owner)->space.nodes;
    add(name, nodes.at(s.folder));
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
  std::optional<std::string> shared_by;
  if (t.share_root) shared_by = t.owner->login;
  return item_info(it->second, std::string(path), perms_of(t), shared_by);
}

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
  notes.push_back(ChangeNote{u->id, "{\"path\":\"\",\"device_id\":null,\"notification\":" + j.dump() + "}"});
  finish(lock, notes);
  return n.id;
}

}  // namespace tolvane::testing::detail
