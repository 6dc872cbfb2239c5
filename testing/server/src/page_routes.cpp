// The routes outside "/api/": update files, the hand-off from the program, the sign-in form, the
// explorer and administration pages, and the fixture pages of the explorer window's tests.
#include "explorer_pages.hpp"
#include "pages.hpp"
#include "routes.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kSessionCookie = "tolvane_session";

Reply wrong_method_page() { return html_reply(page_message("Méthode non permise"), 405); }
// A query that cannot be decoded counts as one without parameters, so the handlers fall back to
// their defaults instead of failing.
Pairs query_pairs(const Call& c) { return form_decode(c.rec.query).value_or(Pairs{}); }
std::string session_cookie(const std::string& id) {
  // Path=/ makes the browser send the cookie to every page here, HttpOnly hides it from scripts,
  // and without an expiry it lasts as long as the browser session.
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Lax";
}
// Signed in: to `next` when it stays on this server, else to the explorer.
Reply signed_in(const std::string& next, const std::string& session) {
  Reply r = redirect(is_relative_next(next) ? next : "/files/");
  r.headers.emplace_back("set-cookie", session_cookie(session));
  return r;
}

Reply update_file(Call& c) {
  // The route pattern guarantees the prefix, so substr cannot throw: "/updates/a.json" gives
  // "a.json". The same name selects the content and, if one is set up, the options for sending it
  // in steps.
  std::string_view name = std::string_view(c.rec.path).substr(std::string_view("/updates/").size());
  auto res = c.server.store->update_resource(name);
  if (!res) return error_reply(404, "not_found", "introuvable");
  Reply r;
  r.content_type = c.rec.path.ends_with(".json") ? "application/json" : "application/octet-stream";
  r.body = std::move(*res);
  r.streamed = c.server.update_streams.find(std::string(name));
  return r;
}
Reply update_wrong_method(Call&) { return error_reply(405, "method_not_allowed", "méthode non permise"); }

Reply handoff_page(Call& c) {
  auto pairs = query_pairs(c);
  auto code = first_param(pairs, "code");
  auto next = first_param(pairs, "next").value_or("/files/");
  // A missing code and a refused one end in the same 403 page. A good code yields a session id,
  // which signed_in puts in the cookie.
  auto session = code ? c.server.store->redeem_handoff(*code) : std::nullopt;
  if (!session) return html_reply(page_message("Code de connexion invalide ou expiré."), 403);
  return signed_in(next, *session);
}

Reply login_form(Call& c) {
  return html_reply(page_login(first_param(query_pairs(c), "next").value_or("/files/"), false));
}

Reply login_post(Call& c) {
  auto form = form_decode(c.req.body().data).value_or(Pairs{});
  auto login = first_param(form, "login").value_or("");
  auto password = first_param(form, "password").value_or("");
  auto next = first_param(form, "next").value_or("/files/");
  auto session = c.server.store->web_login(login, password);
  // The form is shown again with the same next, so a failed attempt does not lose the page the
  // user was heading for.
  if (!session) return html_reply(page_login(next, true), 401);
  return signed_in(next, *session);
}

Reply to_files(Call&) { return redirect("/files/"); }

// The login of the page's web session; nullopt sends the browser to the sign-in form.
std::optional<std::string> session_login(const Call& c, std::string& sid) {
  // sid is handed back as well as the login because files_page needs the session id again to fetch
  // the listing. A missing cookie ends here without asking the store.
  sid = cookie_value(header_value(c.req, "cookie"), kSessionCookie);
  return sid.empty() ? std::nullopt : c.server.store->session_login(sid);
}
// The whole target is encoded so that its own "?" and "&" stay inside the one parameter:
// "/files/?path=a&view=mirror" has to come back from the form in one piece.
Reply to_sign_in(const Call& c) { return redirect("/login?next=" + percent_encode(c.rec.target)); }

Reply files_page(Call& c) {
  std::string sid;
  auto login = session_login(c, sid);
  if (!login) return to_sign_in(c);
  auto pairs = query_pairs(c);
  auto view = first_param(pairs, "view");
  auto folder = first_param(pairs, "path").value_or("");
  auto listing = c.server.store->web_listing_html(sid, folder);
  // The session is good at this point, so a failed listing shows the store's own message and
  // status rather than the sign-in form.
  if (!listing) return html_reply(page_message(listing.error().message), listing.error().status);
  auto share = first_param(pairs, "share").value_or("");
  return html_reply(page_files(*login, folder, share, view && *view == "mirror", *listing));
}

Reply admin_page(Call& c) {
  std::string sid;
  auto login = session_login(c, sid);
  if (!login) return to_sign_in(c);
  return html_reply(page_admin(*login));
}

// The explorer window's fixture pages, else nothing here.
Reply fixture_or_not_found(Call& c) {
  if (auto page = explorer_fixture(c.rec.path, query_pairs(c))) {
    Reply r;
    r.content_type = std::move(page->content_type);
    r.body = std::move(page->body);
    r.headers = std::move(page->headers);
    return r;
  }
  return html_reply(page_message("Page introuvable."), 404);
}

// Within one pattern the "*" method must come last, since the first route that takes the method
// wins: GET reaches update_file, anything else update_wrong_method. Access::Anyone only means that
// no API token is asked for; files_page and admin_page check the session cookie themselves.
const Route kPageRoutes[] = {
    {"GET", "/updates/*", update_file, Access::Anyone},
    {"*", "/updates/*", update_wrong_method, Access::Anyone},
    {"GET", "/auth/handoff", handoff_page, Access::Anyone},
    {"GET", "/login", login_form, Access::Anyone},
    {"POST", "/login", login_post, Access::Anyone},
    {"*", "/", to_files, Access::Anyone},
    {"GET", "/files/", files_page, Access::Anyone},
    {"GET", "/admin/", admin_page, Access::Anyone},
};

}  // namespace

const RouteTable& page_routes() {
  // Built once, on the first call. It keeps a span over kPageRoutes, which lives as long as the
  // program. With false, the "*" patterns are compared with the decoded path, the one update_file
  // cuts its name from.
  static const RouteTable table{kPageRoutes, false, Access::Anyone, fixture_or_not_found, wrong_method_page};
  return table;
}

}  // namespace tolvane::testing::detail
