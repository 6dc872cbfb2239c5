#pragma once
// What each request does, as tables of (method, pattern, handler): api_routes.cpp holds the
// "/api/" table, page_routes.cpp the pages, update files and hand-off. Uploads
// ("PUT /api/files/...") are not here: the connection checks them before it reads their body.
#include <optional>
#include <span>
#include <string_view>

#include "server_impl.hpp"

namespace tolvane::testing::detail {

// What a handler gets: the request, its log record (whose path is decoded), the fault it met, what
// the pattern's "*" matched, and the signed-in caller when the route needs a token.
struct Call {
  TestServer::Impl& server;
  const Request& req;
  RequestRecord& rec;
  const std::optional<Fault>& fault;
  std::string_view wild;
  const Auth* auth = nullptr;
};
using Handler = Reply (*)(Call&);

// Who may call a route: anyone, the holder of a valid token, or of a token even when it is revoked
// (a device told to wipe itself still asks and reports).
enum class Access { Anyone, Token, TokenEvenRevoked };

struct Route {
  std::string_view method;   // "*": any method
  std::string_view pattern;  // an exact path, or one "*" standing for any run of characters (possibly none)
  Handler handler;
  Access access = Access::Token;
};

struct RouteTable {
  std::span<const Route> routes;
  // Whether "*" patterns are compared with the raw path: the API decodes item paths piece by
  // piece, where an encoded "/" is not a separator. Exact patterns compare the decoded path.
  bool wild_on_raw_path = false;
  Access unmatched_access = Access::Anyone;  // what a path no pattern matches needs first
  Handler not_found;
  Reply (*wrong_method)();
};

const RouteTable& api_routes();
const RouteTable& page_routes();

// The first route whose pattern matches the path, and among the routes of that same pattern the
// first that takes the method (none: the table's wrong-method answer).
struct RouteMatch {
  const Route* pattern_route = nullptr;  // the first route of the matching pattern
  const Route* route = nullptr;          // the one of the method
  std::string_view wild;
};
RouteMatch match_route(const RouteTable& table, std::string_view method, std::string_view decoded_path,
                       std::string_view raw_path);

}  // namespace tolvane::testing::detail
