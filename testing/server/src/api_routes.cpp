// The "/api/" routes: sign-in, accounts, listings, downloads, deletions, folders, devices and
// notices. Each handler turns its request into a call of the store and the store's answer into
// a reply.
#include <sys/statvfs.h>

#include <array>
#include <chrono>

#include "explorer_pages.hpp"
#include "routes.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

Reply wrong_method() { return error_reply(405, "method_not_allowed", "méthode non permise"); }

// The JSON body routes refuse another content type.
std::optional<Reply> refuse_non_json(const Call& c) {
  // The value is lowered first, so the comparison ignores case. Parameters may follow a semicolon:
  // "Application/JSON; charset=utf-8" passes, while "application/jsonp" gets the 415. An empty
  // result means the handler may go on.
  auto type = lower(header_value(c.req, "content-type"));
  if (!(type == "application/json" || type.starts_with("application/json;")))
    return error_reply(415, "unsupported_media_type", "Content-Type application/json attendu");
  return std::nullopt;
}

// `status` applies to success only; a failure takes its status from the store's error.
Reply json_or_error(Res<std::string> out, int status = 200) {
  return out ? json_reply(std::move(*out), status) : error_reply(out.error());
}
Reply empty_or_error(const Res<void>& out) { return out ? json_reply("{}") : error_reply(out.error()); }

Store& store(Call& c) { return *c.server.store; }
const std::string& body(const Call& c) { return c.req.body().data; }
// Keeps an absent header (nullopt) apart from one sent with an empty value, so that the store can
// tell the two cases apart when it deletes an item.
std::optional<std::string> base_header(const Call& c) {
  if (!has_header(c.req, "x-tolvane-base")) return std::nullopt;
  return header_value(c.req, "x-tolvane-base");
}

Reply login(Call& c) {
  if (auto r = refuse_non_json(c)) return *r;
  return json_or_error(store(c).login(body(c)));
}

// Like the other handlers that act for a signed-in user, this one dereferences `c.auth` without
// testing it: the routing must have filled it before the call.
Reply logout(Call& c) {
  store(c).logout(*c.auth);
  return json_reply("{}");
}

Reply handoff(Call& c) { return json_or_error(store(c).handoff(*c.auth)); }
Reply me(Call& c) { return json_or_error(store(c).me(*c.auth)); }

Reply avatar(Call& c) {
  auto login = percent_decode(c.wild);
  if (!login) return error_reply(400, "invalid_path", "chemin invalide");
  auto out = store(c).avatar(*login);
  if (!out) return error_reply(out.error());
  Reply r;
  r.content_type = "image/png";
  r.body = std::move(*out);
  return r;
}

Reply server_info(Call& c) {
  // Both stay empty when statvfs fails; the rest of the information is still answered.
  std::optional<std::int64_t> total, free;
  struct statvfs vfs {};
  if (::statvfs(c.server.data_dir.c_str(), &vfs) == 0) {
    // Block counts are in units of f_frsize. Both factors are widened before the product:
    // 2,000,000 blocks of 4096 bytes make 8,192,000,000, beyond 32 bits.
    total = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
    // f_bavail leaves out the blocks reserved for privileged users, so free space can reach 0
    // before the disk is physically full.
    free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  }
  // The steady clock keeps the uptime right when the system's time is changed. The cast truncates:
  // 59.9 seconds give 59.
  auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - c.server.started).count();
  return json_or_error(store(c).server_info(*c.auth, uptime, total, free));
}

Reply tree(Call& c) {
  auto pairs = form_decode(c.rec.query);
  if (!pairs) return error_reply(400, "bad_request", "requête mal encodée");
  auto p = first_param(*pairs, "path");
  auto recursive = first_param(*pairs, "recursive");
  // Presence is what counts here: "path=&recursive=true" passes with an empty path, whereas
  // leaving out either key is a 400.
  if (!p || !recursive) return error_reply(400, "bad_request", "paramètres path et recursive attendus");
  // Compared exactly, so "1" or "True" is refused rather than read as false.
  if (*recursive != "true" && *recursive != "false")
    return error_reply(400, "bad_request", "recursive doit valoir true ou false");
  // An injected fault of these two kinds still does the real listing and only changes how the
  // store writes it; with any other action the tweaks keep their defaults.
  TreeTweaks tweaks;
  if (c.fault && c.fault->action == Fault::Action::UpperCaseHash) tweaks.upper_case_hash = true;
  if (c.fault && c.fault->action == Fault::Action::OmitEntries) tweaks.omit_glob = c.fault->omit;
  return json_or_error(store(c).tree(*c.auth, *p, *recursive == "true", tweaks));
}

Reply get_file(Call& c) {
  auto p = decode_item_path(c.wild);
  if (!p) return error_reply(400, "invalid_path", "chemin invalide");
  auto blob = store(c).get_file(*c.auth, *p);
  if (!blob) return error_reply(blob.error());
  Reply r;
  // The content is handed over as the store's blob, not copied into the text body.
  r.blob = std::move(*blob);
  return r;
}

Reply delete_file(Call& c) {
  auto p = decode_item_path(c.wild);
  if (!p) return error_reply(400, "invalid_path", "chemin invalide");
  return empty_or_error(store(c).delete_item(*c.auth, *p, base_header(c)));
}

// Another method on a file: a bad path is said first.
Reply other_file_method(Call& c) {
  // Only the form of the path is tested and the decoded value is dropped. The store is not asked,
  // so a well-formed path that names nothing still gets the 405.
  if (!decode_item_path(c.wild)) return error_reply(400, "invalid_path", "chemin invalide");
  return wrong_method();
}

Reply make_dir(Call& c) {
  auto p = decode_item_path(c.wild);
  if (!p) return error_reply(400, "invalid_path", "chemin invalide");
  // 201 goes with every success the store reports.
  return json_or_error(store(c).make_dir(*c.auth, *p), 201);
}

Reply heartbeat(Call& c) {
  if (auto r = refuse_non_json(c)) return *r;
  return empty_or_error(store(c).heartbeat(*c.auth, body(c)));
}

Reply devices(Call& c) { return json_or_error(store(c).devices(*c.auth)); }
Reply wipe_status(Call& c) { return json_or_error(store(c).wipe_status(*c.auth)); }
Reply wiped(Call& c) { return empty_or_error(store(c).wiped(*c.auth)); }

Reply answer(Call& c) {
  auto id = percent_decode(c.wild);
  // The slash is looked for after decoding, so "a%2Fb" is refused just as "a/b" is. This comes
  // before the content type check: a bad identifier sent with the wrong type answers 404, not 415.
  if (!id || id->empty() || id->find('/') != std::string::npos) return error_reply(404, "not_found", "poste inconnu");
  if (auto r = refuse_non_json(c)) return *r;
  return empty_or_error(store(c).answer(*c.auth, *id, body(c)));
}

Reply notifications(Call& c) {
  auto pairs = form_decode(c.rec.query);
  if (!pairs) return error_reply(400, "bad_request", "requête mal encodée");
  auto after = first_param(*pairs, "after");
  auto limit = first_param(*pairs, "limit");
  // A missing parameter and one that is not an integer both end as nullopt, so the single test
  // below covers the two cases. No range is checked here; the store receives the numbers as
  // parsed.
  auto a = after ? parse_i64(*after) : std::nullopt;
  auto l = limit ? parse_i64(*limit) : std::nullopt;
  if (!a || !l) return error_reply(400, "bad_request", "paramètres after et limit attendus (entiers)");
  return json_or_error(store(c).notifications(*c.auth, *a, *l));
}

// A plain request where a WebSocket upgrade is expected.
Reply upgrade_required(Call&) { return error_reply(426, "upgrade_required", "WebSocket attendu"); }
Reply unknown_endpoint(Call&) { return error_reply(404, "not_found", "point d'accès inconnu"); }

// A page served under "/api/", as a user's file served inline would be: the explorer's page that
// invokes a command, at an address of the interface (for trying the desktop program's grants).
Reply page_under_api(Call& c) {
  // The page asked for is fixed; only the query varies. A badly encoded query counts as an empty
  // one here, where the listing and the notifications answer 400.
  auto page = explorer_fixture(
      "/pages/commande", form_decode(c.rec.query).value_or(std::vector<std::pair<std::string, std::string>>{}));
  if (!page) return unknown_endpoint(c);
  Reply r;
  r.content_type = std::move(page->content_type);
  r.body = std::move(page->body);
  return r;
}

constexpr auto kAnyone = Access::Anyone;
// Ordering a wipe also refuses the device's tokens by default. The device must still be able to
// learn of the order and report it done with that refused token, hence this access on the two wipe
// routes.
constexpr auto kRevokedToo = Access::TokenEvenRevoked;

// A row may be open to anyone only if its handler leaves `c.auth` alone, as `login` and
// `page_under_api` do.
const Route kApiRoutes[] = {
    {"POST", "/api/auth/login", login, kAnyone},
    {"GET", "/api/pages/commande", page_under_api, kAnyone},
    {"POST", "/api/auth/logout", logout},
    {"POST", "/api/auth/handoff", handoff},
    {"GET", "/api/me", me},
    {"GET", "/api/avatars/*", avatar},
    {"GET", "/api/server/info", server_info},
    {"GET", "/api/tree", tree},
    {"GET", "/api/files/*", get_file},
    {"DELETE", "/api/files/*", delete_file},
    {"*", "/api/files/*", other_file_method},
    {"POST", "/api/dirs/*", make_dir},
    {"POST", "/api/devices/heartbeat", heartbeat},
    {"GET", "/api/devices", devices},
    {"GET", "/api/devices/wipe", wipe_status, kRevokedToo},
    {"POST", "/api/devices/wiped", wiped, kRevokedToo},
    {"POST", "/api/devices/*/answer", answer},
    {"GET", "/api/notifications", notifications},
    {"*", "/api/ws", upgrade_required},
};

}  // namespace

// The table is built once, at the first call, and later calls share it; the language makes that
// first construction safe between threads.
const RouteTable& api_routes() {
  static const RouteTable table{kApiRoutes, true, Access::Token, unknown_endpoint, wrong_method};
  return table;
}

}  // namespace tolvane::testing::detail
