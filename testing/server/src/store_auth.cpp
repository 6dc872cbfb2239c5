// Sign-in, tokens and accounts.
#include "json_fields.hpp"
#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Cuts the token out of the header, then checks token, revocation, user and account status in that
// order, under the lock. allow_revoked lets through both a revoked token and an account that is
// not active; an unknown token or a missing user fails regardless. The Auth holds copies and
// outlives the lock, so later calls look the user up again by user_id.
Res<Auth> Store::authenticate(std::string_view header, bool allow_revoked) {
  constexpr std::string_view prefix = "Bearer ";
  // The prefix is 7 characters long and case-sensitive: "Bearer abc" gives the token "abc", while
  // "Bearer " with nothing after it fails on the size test.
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

// The caller must hold mu_. Each call adds a token and leaves the user's earlier ones as they are.
// A web session touches no device, and its token carries no device id.
Res<Session> Store::issue_locked(User& user, std::string_view device_name, std::optional<std::string> device_id,
                                 bool web, std::optional<std::string> platform,
                                 std::optional<std::string> client_version) {
  Session session;
  if (!web) {
    Device* d = device_id ? device(*device_id) : nullptr;
    // An id that is unknown or belongs to another user is not an error: a new device is made under
    // a fresh id, so the client must go by the id in the answer, not the one it sent.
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
    // A wipe that was ordered but not yet reported stays pending across the sign-in, since only
    // wipe_reported is tested.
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
  // The login was matched without regard to case, the password must match exactly. An unknown
  // login and a wrong password give the same answer, and a disabled account is reported only once
  // the password is right.
  if (!u || u->password != j.at("password").get<std::string>())
    return failure(401, "invalid_credentials", "identifiant ou mot de passe incorrect");
  if (u->status != "active") return failure(403, "account_disabled", "compte désactivé");
  auto session = issue_locked(*u, opt_text(j, "device_name").value_or(""), opt_text(j, "device_id"),
                              j.at("web").get<bool>(), opt_text(j, "platform"), opt_text(j, "client_version"));
  if (!session) return std::unexpected(session.error());
  ojson out;
  out["token"] = session->token;
  // user_json returns text; parsing it again nests it as an object instead of a quoted string.
  out["user"] = ojson::parse(user_json(*u));
  out["device_id"] = session->device_id.empty() ? ojson(nullptr) : ojson(session->device_id);
  out["instance_id"] = instance_id_;
  return out.dump();
}

// Marks the token instead of erasing it, so authenticate can still tell a revoked token from an
// unknown one and accept it under allow_revoked. The inner block releases the lock before the
// callback, which could otherwise deadlock by calling back into the store. An unknown token
// triggers no callback.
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

// Answers 404 alike for an unknown login and for a user without an avatar.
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
  // Only an admin gets the server-wide figures; for others "server" is null. Storage sums include
  // users who are not active: with 10 bytes used by an active user and 5 by a disabled one,
  // used_bytes is 15 and users_active is 1.
  if (u->role == "admin") {
    std::int64_t active = 0, used = 0, trash = 0, alert = 0;
    for (auto& [id, other] : users_) {
      if (other.status == "active") ++active;
      used += other.space.used_bytes;
      trash += other.space.trash_bytes;
    }
    for (auto& [id, d] : devices_) {
      // The status is worked out at the moment of the request, so a device can become "lost"
      // merely by time passing.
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

}  // namespace tolvane::testing::detail
