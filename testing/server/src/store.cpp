// The store's common ground: construction, look-ups, and where a path of a user's view lives.
// Its sections each have a file: store_auth (sign-in and accounts), store_tree (listings),
// store_changes (uploads, deletions, folders and their change events), store_devices (heartbeats,
// questions, wipes, notices), store_web (hand-off and web sessions), store_updates (the update
// files), store_controls (what tests set and read directly).
#include "store.hpp"

#include "text.hpp"

namespace tolvane::testing::detail {

Store::Store(const ServerOptions& options, std::string instance_id, Callbacks callbacks)
    : options_(options), instance_id_(std::move(instance_id)), callbacks_(std::move(callbacks)) {}

void Store::finish(Lock& lock, std::vector<ChangeNote>& notes) {
  lock.unlock();
  if (!notes.empty() && callbacks_.publish) callbacks_.publish(std::move(notes));
}

std::string Store::new_id() { return std::string("n").append(std::to_string(next_id_++)); }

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

}  // namespace tolvane::testing::detail
