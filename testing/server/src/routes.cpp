/*
 * Finds the handler for a request and runs it once access is settled. route first offers "/_test/"
 * paths to the caller's own hook, then picks the API or the page table and asks match_route for a
 * route. Authentication comes next, and only after it the not-found and wrong-method answers, so a
 * caller without a needed token learns nothing about which paths or methods exist.
 */
#include "routes.hpp"

namespace tolvane::testing {

namespace detail {
namespace {

// What "*" matched in `text`, or nullopt when the pattern does not match.
std::optional<std::string_view> match_pattern(std::string_view pattern, std::string_view text) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text ? std::optional(std::string_view{}) : std::nullopt;
  std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

}  // namespace

RouteMatch match_route(const RouteTable& table, std::string_view method, std::string_view decoded_path,
                       std::string_view raw_path) {
  RouteMatch m;
  for (const Route& r : table.routes) {
    // The first pattern that matches settles the choice, even if it lacks the method; later routes
    // count only if their pattern text is identical. A narrow pattern must therefore stand before
    // a wider one in the table.
    if (m.pattern_route && r.pattern != m.pattern_route->pattern) continue;
    bool wild = r.pattern.find('*') != std::string_view::npos;
    auto matched = match_pattern(r.pattern, wild && table.wild_on_raw_path ? raw_path : decoded_path);
    if (!matched) continue;
    if (!m.pattern_route) {
      m.pattern_route = &r;
      // This is a view into the path that was compared, not a copy, so that string has to outlive
      // the match.
      m.wild = *matched;
    }
    if (r.method == "*" || r.method == method) {
      m.route = &r;
      return m;
    }
  }
  return m;
}

}  // namespace detail

Reply TestServer::Impl::route(const detail::Request& req, RequestRecord& rec, const std::optional<Fault>& fault) {
  std::string_view target = req.target();
  std::string_view raw_path = target.substr(0, target.find('?'));
  if (rec.path.starts_with("/_test/") && options.extra_routes) {
    RawRequest raw{rec.method, rec.target, rec.path, rec.query, rec.headers, req.body().data};
    // An empty result means that the hook declines, and the request goes on to the tables like any
    // other.
    if (auto r = options.extra_routes(raw)) {
      Reply reply;
      reply.status = r->status;
      reply.content_type = r->content_type;
      reply.body = std::move(r->body);
      return reply;
    }
  }
  // The choice uses the raw path, so "/api%2Fx" goes to the page table although it decodes to
  // "/api/x".
  const detail::RouteTable& table = raw_path.starts_with("/api/") ? detail::api_routes() : detail::page_routes();
  auto m = detail::match_route(table, rec.method, rec.path, raw_path);
  detail::Call call{*this, req, rec, fault, m.wild};
  // The token is checked before anything else is said about the request.
  auto access = m.pattern_route ? m.pattern_route->access : table.unmatched_access;
  std::optional<detail::Auth> auth;
  if (access != detail::Access::Anyone) {
    auto a = store->authenticate(detail::header_value(req, "authorization"),
                                 access == detail::Access::TokenEvenRevoked);
    if (!a) return detail::error_reply(a.error());
    auth = std::move(*a);
    // call.auth points at the local auth, which lives until the handler has returned its Reply; a
    // handler must not keep the pointer. It stays null on routes open to anyone.
    call.auth = &*auth;
  }
  if (!m.pattern_route) return table.not_found(call);
  if (!m.route) return table.wrong_method();
  return m.route->handler(call);
}

}  // namespace tolvane::testing
