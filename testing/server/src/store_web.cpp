// The web side: hand-off codes, web sessions and the listing of the explorer page.
#include "pages.hpp"
#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

// Opens web sessions and renders the file table for them. A session starts either from a signed-in
// client, which gets a code from handoff that redeem_handoff exchanges, or from web_login with a
// password. Both store a random session id pointing to a user id, and later calls look the user up
// again through it. The lifetime here, two minutes in milliseconds, applies to the code and not to
// the session.
constexpr std::int64_t kHandoffLifetimeMs = 120'000;

}  // namespace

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
  // Copied out of the map, since the entry is erased on the next line.
  auto [user, expiry] = it->second;
  handoff_codes_.erase(it);  // one use only, even when it came too late
  // The last millisecond still counts: a code made at 1,000,000 works up to and including
  // 1,120,000.
  if (now_ms() > expiry) return std::nullopt;
  std::string sid = random_hex(24);
  web_sessions_[sid] = user;
  return sid;
}

// An unknown login, a wrong password and a user who is not "active" all give the same empty
// result, so the caller cannot tell them apart.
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

// The session is checked before the path, so an unknown session gets 401 even with an invalid
// path.
Res<std::string> Store::web_listing_html(std::string_view sid, std::string_view path) {
  Lock lock(mu_);
  auto s = web_sessions_.find(std::string(sid));
  if (s == web_sessions_.end()) return failure(401, "unauthorized", "session inconnue");
  User* u = user_by_id(s->second);
  if (!u) return failure(401, "unauthorized", "session inconnue");
  if (!valid_item_path(path, true)) return failure(400, "invalid_path", "chemin invalide");
  std::string rows;
  auto row = [&](std::string_view p, const Node& n) {
    // The path is percent-encoded for the link and the name escaped for HTML, so names with quotes
    // or angle brackets cannot break the table. Folders have no blob and show a dash.
    rows += "<tr><td>" + std::string(n.is_dir ? "📁 " : "") + "<a href=\"/files/?path=" + percent_encode(p) + "\">" +
            html_escape(last_segment(p)) + "</a></td><td>" +
            (n.is_dir ? std::string("—") : std::to_string(n.blob->size)) + "</td></tr>\n";
  };
  if (path.empty()) {
    for (auto& name : u->space.nodes.at("").children) row(name, u->space.nodes.at(name));
    // At the top level, shares are added from mounts: the row carries the mount name, the node
    // comes from the owner's space.
    for (auto& [name, sid2] : u->mounts) {
      const Share& sh = shares_.at(sid2);
      row(name, user_by_id(sh.owner)->space.nodes.at(sh.folder));
    }
  } else {
    Target t = resolve(*u, path);
    auto it = t.owner->space.nodes.find(t.path);
    if (it == t.owner->space.nodes.end()) return failure(404, "not_found", "introuvable");
    if (!it->second.is_dir) return failure(400, "not_a_directory", "ce n'est pas un dossier");
    // Two paths per child: the viewer's for the link and the owner's for the node. With "work"
    // mounted as "plans", the link says "plans/a.txt" while the node is found at "work/a.txt".
    for (auto& name : it->second.children)
      row(join_path(path, name), t.owner->space.nodes.at(join_path(t.path, name)));
  }
  return "<table id=\"files\"><tr><th>Nom</th><th>Taille</th></tr>\n" + rows + "</table>";
}

}  // namespace tolvane::testing::detail
