/*
 * Turns HTTP requests under "/_test/" into calls on a TestServer and their results into JSON.
 * make_test_routes gives the server a function that hands each request to handle, which parses the
 * body once, picks a branch by route and method, and reads its arguments through the small typed
 * helpers. Those helpers treat a missing key and a value of the wrong type alike, so each branch
 * sets its own defaults. Failed operations come back through bad with the server's own error text.
 */
#include "test_routes.hpp"

#include <nlohmann/json.hpp>

namespace tolvane::testing {
namespace {

using nlohmann::json;

// Without an argument the body is an empty object, so a successful answer is still valid JSON.
RawResponse ok(json j = json::object()) { return RawResponse{200, "application/json", j.dump()}; }
// The error code is the same for every failure here; the status and message tell them apart.
RawResponse bad(int status, const std::string& message) {
  return RawResponse{status, "application/json", json{{"error", "test_control"}, {"message", message}}.dump()};
}

std::optional<std::string> text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Integers only: 5 is taken, while 5.0, "5" and null count as absent.
std::optional<std::int64_t> integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}
// The && binds tighter than the ?:, so the string "true" gives the fallback too.
bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    // Padding and line breaks are skipped wherever they stand; any other foreign character, spaces
    // included, fails the whole decoding.
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Returns the first match, decoded: for key "login", "x=1&login=a%20b+c" gives "a b c". "login="
// gives an empty string, while "login" without the sign counts as absent.
std::optional<std::string> query_param(const RawRequest& req, std::string_view key) {
  std::string_view q = req.query;
  std::size_t pos = 0;
  while (pos <= q.size()) {
    std::size_t end = q.find('&', pos);
    if (end == std::string_view::npos) end = q.size();
    std::string_view item = q.substr(pos, end - pos);
    // The character after the key must be '=', so "device_id2=7" does not match "device_id". The
    // size test comes before the index that relies on it.
    if (item.substr(0, key.size()) == key && item.size() > key.size() && item[key.size()] == '=') {
      std::string value;
      std::string_view raw = item.substr(key.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A '%' without two characters after it is kept as it stands, so "50%" stays "50%".
        if (raw[i] == '+') value.push_back(' ');
        else if (raw[i] == '%' && i + 2 < raw.size()) {
          value.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else value.push_back(raw[i]);
      }
      return value;
    }
    // Steps over the '&'. After the last item pos becomes size + 1, which ends the loop.
    pos = end + 1;
  }
  return std::nullopt;
}

json item_json(const ItemInfo& i) {
  return json{{"id", i.id},     {"path", i.path},   {"is_dir", i.is_dir},   {"size", i.size},
              {"hash", i.hash}, {"mtime", i.mtime}, {"version", i.version}, {"perms", i.perms}};
}

// known is needed because "none" and an unknown name both return Action::None.
Fault::Action action_of(const std::string& name, bool& known) {
  known = true;
  if (name == "none") return Fault::Action::None;
  if (name == "respond") return Fault::Action::Respond;
  if (name == "stall") return Fault::Action::Stall;
  if (name == "drop") return Fault::Action::Drop;
  if (name == "drop_after") return Fault::Action::DropAfter;
  if (name == "corrupt_body") return Fault::Action::CorruptBody;
  if (name == "truncate_body") return Fault::Action::TruncateBody;
  if (name == "upper_case_hash") return Fault::Action::UpperCaseHash;
  if (name == "omit_entries") return Fault::Action::OmitEntries;
  known = false;
  return Fault::Action::None;
}

// For operations whose own result is of no use to the caller: success drops the value and sends
// answer instead.
template <class T>
RawResponse done(const Outcome<T>& r, json answer = json::object()) {
  if (!r) return bad(400, r.error());
  return ok(std::move(answer));
}

// A route with the wrong method matches no branch and ends in the 404 at the bottom, like an
// unknown route. Branches are independent, so their order does not matter.
RawResponse handle(TestServer& server, const RawRequest& req) {
  const std::string& m = req.method;
  // "/_test/users" becomes "users". The path must be at least as long as the prefix, or substr
  // throws.
  std::string route = req.path.substr(std::string_view("/_test/").size());
  // An empty body counts as {}, which lets GET and DELETE through the check below. The false makes
  // a syntax error give a discarded value instead of an exception.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  // Update uploads are raw file bytes, so they are exempt from having to be a JSON object.
  if (route.rfind("updates/", 0) != 0 && (body.is_discarded() || !body.is_object()))
    return bad(400, "corps JSON attendu");

  if (route == "users" && m == "POST") {
    UserSpec spec;
    spec.login = text(body, "login").value_or("");
    spec.password = text(body, "password").value_or("");
    spec.role = text(body, "role").value_or("user");
    // Absent or null stays an empty optional and is passed on as such, not turned into 0.
    spec.quota_bytes = integer(body, "quota_bytes");
    spec.display_name = text(body, "display_name");
    spec.email = text(body, "email");
    return done(server.add_user(spec));
  }
  if (route == "quota" && m == "POST")
    return done(server.set_quota(text(body, "login").value_or(""), integer(body, "quota_bytes")));
  if (route == "token" && m == "POST") {
    auto s = server.issue_token(text(body, "login").value_or(""), text(body, "device_name").value_or("Poste de test"),
                                text(body, "device_id"), flag(body, "web", false));
    if (!s) return bad(400, s.error());
    // An empty device id is answered as null, so a caller need not treat "" as a special case.
    return ok({{"token", s->token},
               {"device_id", s->device_id.empty() ? json(nullptr) : json(s->device_id)},
               {"instance_id", server.instance_id()}});
  }
  if (route == "devices" && m == "POST") {
    auto id = server.add_device(text(body, "login").value_or(""), text(body, "name").value_or("Autre poste"),
                                text(body, "platform").value_or("linux"));
    if (!id) return bad(400, id.error());
    return ok({{"device_id", *id}});
  }
  if (route == "act" && m == "POST") {
    auto login = text(body, "login").value_or("");
    auto device = text(body, "device_id");
    // With a device_id the change is made as that device, without one as the web; the three
    // operations below are the same for both.
    Actor actor = device ? server.as_device(login, *device) : server.as_web(login);
    auto op = text(body, "op").value_or("");
    auto path = text(body, "path").value_or("");
    if (op == "put") {
      std::string content = text(body, "content").value_or("");
      // For content a JSON string cannot hold, such as bytes that are not UTF-8. When both keys
      // are given, this one wins over content.
      if (auto b64 = text(body, "content_base64")) {
        auto decoded = base64_decode(*b64);
        if (!decoded) return bad(400, "content_base64 invalide");
        content = *decoded;
      }
      auto r = actor.put(path, content, integer(body, "mtime"));
      return r ? ok(item_json(*r)) : bad(400, r.error());
    }
    if (op == "mkdir") {
      auto r = actor.mkdir(path);
      return r ? ok(item_json(*r)) : bad(400, r.error());
    }
    if (op == "remove") return done(actor.remove(path));
    return bad(400, "op attendu : put, mkdir ou remove");
  }
  if (route == "share" && m == "POST") {
    // Only the exact text "read_write" gives write access; anything else falls back to read-only.
    auto perms = text(body, "perms").value_or("read_only") == "read_write" ? SharePerms::ReadWrite : SharePerms::ReadOnly;
    auto r = server.share(text(body, "owner").value_or(""), text(body, "folder").value_or(""),
                          text(body, "to").value_or(""), perms, text(body, "name"));
    if (!r) return bad(400, r.error());
    return ok({{"name", *r}});
  }
  if (route == "unshare" && m == "POST")
    return done(server.unshare(text(body, "owner").value_or(""), text(body, "folder").value_or(""),
                               text(body, "to").value_or("")));
  if (route == "revoke" && m == "POST") {
    // The two keys are independent: one call can revoke a token and a device, and an absent key is
    // skipped.
    if (auto t = text(body, "token")) server.revoke_token(*t);
    if (auto d = text(body, "device_id")) server.revoke_device(*d);
    return ok();
  }
  // Unless the body says "revoke": false, the device is revoked along with the wipe order. The GET
  // below reads whether the wipe was reported.
  if (route == "wipe" && m == "POST")
    return done(server.order_wipe(text(body, "device_id").value_or(""), flag(body, "revoke", true)));
  if (route == "wipe" && m == "GET")
    return ok({{"reported", server.wipe_reported(query_param(req, "device_id").value_or(""))}});
  if (route == "ask" && m == "POST")
    return done(server.ask_device(text(body, "device_id").value_or(""), text(body, "question").value_or("ask"),
                                  integer(body, "question_at")));
  if (route == "answers" && m == "GET") return ok(json(server.device_answers(query_param(req, "device_id").value_or(""))));
  if (route == "device-status" && m == "POST")
    return done(server.set_device_status(text(body, "device_id").value_or(""), text(body, "status")));
  if (route == "notifications" && m == "POST") {
    NotificationSpec n;
    n.kind = text(body, "kind").value_or("info");
    n.title = text(body, "title").value_or("");
    n.body = text(body, "body").value_or("");
    n.link = text(body, "link");
    n.read = flag(body, "read", false);
    auto id = server.add_notification(text(body, "login").value_or(""), n);
    if (!id) return bad(400, id.error());
    return ok({{"id", *id}});
  }
  if (route == "requests" && m == "GET") {
    json list = json::array();
    for (auto& r : server.requests()) {
      json headers = json::array();
      // Each header becomes a [name, value] array rather than an object key, so repeated names and
      // their order survive.
      for (auto& [k, v] : r.headers) headers.push_back({k, v});
      list.push_back({{"seq", r.seq},
                      {"method", r.method},
                      {"target", r.target},
                      {"path", r.path},
                      {"query", r.query},
                      {"headers", headers},
                      {"body_size", r.body_size},
                      {"body_hash", r.body_hash},
                      {"status", r.status},
                      {"login", r.login},
                      {"device_id", r.device_id}});
    }
    return ok(list);
  }
  if (route == "requests" && m == "DELETE") {
    server.clear_requests();
    return ok();
  }
  if (route == "heartbeats" && m == "GET") {
    json list = json::array();
    // The stored bodies are text; parsing them nests real JSON in the answer instead of quoted
    // strings.
    for (auto& h : server.heartbeats(query_param(req, "device_id").value_or("")))
      list.push_back(json::parse(h.body, nullptr, false));
    return ok(list);
  }
  if (route == "faults" && m == "POST") {
    // Every field has a default, so a short body is enough: {"path": "/api/tree", "action":
    // "respond", "status": 503} gives a fault with count 1, no delay, status 503 and code
    // "internal".
    Fault f = Fault::on(text(body, "method").value_or(""), text(body, "path").value_or("*"));
    f.count = static_cast<int>(integer(body, "times").value_or(1));
    f.wait = std::chrono::milliseconds(integer(body, "delay_ms").value_or(0));
    bool known = true;
    f.action = action_of(text(body, "action").value_or("none"), known);
    // Checked before inject, so a misspelt action leaves no fault behind.
    if (!known) return bad(400, "action inconnue");
    f.status = static_cast<int>(integer(body, "status").value_or(500));
    f.code = text(body, "code").value_or("internal");
    f.message = text(body, "message").value_or("panne simulée");
    // Stays an empty optional when absent, which keeps "no body given" apart from an empty body.
    f.raw_body = text(body, "body");
    f.content_type = text(body, "content_type").value_or("text/html");
    f.omit = text(body, "omit").value_or("*");
    f.stall_for = std::chrono::milliseconds(integer(body, "stall_ms").value_or(0));
    return ok({{"id", server.inject(f)}});
  }
  if (route == "faults" && m == "DELETE") {
    server.clear_faults();
    return ok();
  }
  if (route == "close-websockets" && m == "POST") {
    server.close_websockets();
    return ok();
  }
  if (route == "websockets" && m == "GET") return ok({{"count", server.websocket_count()}});
  if (route == "snapshot" && m == "GET") {
    json out = json::object();
    // The content itself is left out of the answer; the hash and size are there to compare files
    // by.
    for (auto& [path, item] : server.snapshot(query_param(req, "login").value_or(""), 0))
      out[path] = {{"is_dir", item.is_dir}, {"size", item.size}, {"hash", item.hash},
                   {"mtime", item.mtime}, {"version", item.version}};
    return ok(out);
  }
  // The rest of the path is the name, slashes included: "updates/a/b.bin" gives "a/b.bin".
  if (route.rfind("updates/", 0) == 0) {
    std::string name = route.substr(std::string_view("updates/").size());
    if (name.empty()) return bad(400, "nom attendu");
    if (m == "PUT") {
      // latest.json is kept as the manifest, not as a file, and is the only name that DELETE
      // accepts; deleting another name falls through to the 404.
      if (name == "latest.json") server.set_update_manifest(req.body);
      else server.set_update_file(name, req.body);
      return ok();
    }
    if (m == "DELETE" && name == "latest.json") {
      server.set_update_manifest(std::nullopt);
      return ok();
    }
  }
  return bad(404, "contrôle inconnu : " + m + " /_test/" + route);
}

}  // namespace

// The lambda holds a reference to the caller's pointer variable, not a copy of its value, so that
// variable must live as long as the routes. Passing a temporary such as &server would leave the
// reference dangling.
ExtraRoutes make_test_routes(TestServer* const& server) {
  return [&server](const RawRequest& req) -> std::optional<RawResponse> {
    // A null pointer is answered with 503 rather than followed, which covers requests arriving
    // before the caller has set it.
    if (!server) return bad(503, "serveur pas encore prêt");
    return handle(*server, req);
  };
}

}  // namespace tolvane::testing
