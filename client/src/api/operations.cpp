/*
 * Turns calls to the server's HTTP API into single requests with typed results. A function builds
 * an ApiRequest, adds its query, headers or body, and sends it by one of three paths: send_checked
 * keeps the whole body for a record reader, send_dropped consumes it unread, and a sink takes it
 * piece by piece for avatars, file contents and tree listings. On these paths check_response
 * judges the status before the result counts as success, except for a status the caller tolerates.
 * readable then marks a successful answer that did not parse. The functions share no mutable
 * state, and the stop token travels with the request.
 */
#include "tolvane/api/operations.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "records/fields.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane {

namespace {

// A successful answer that is not the record: the reader's message says which field and where.
template <class T>
Result<T> readable(Result<T> value) {
  // Applied only to an answer whose status already passed, so a refusal by the server is not
  // reported as an unreadable answer.
  if (!value) return fail(Error::message("réponse illisible : " + value.error().render_full()));
  return value;
}

// Send, then the shared check; the whole body is kept for reading.
Result<Response> send_checked(const ApiRequest& request, std::stop_token stop) {
  // A failed exchange returns here, before there is a status to check; the two kinds of failure
  // reach the caller as they were produced.
  TRY_ASSIGN(Response response, request.send(std::move(stop)));
  return check_response(std::move(response));
}

// A body nobody reads: a success's body is consumed without being kept.
const BodySink& discard() {
  // Static because callers get a reference that has to outlive the transfer. The lambda captures
  // nothing, so requests running at the same time can share this one sink.
  static const BodySink sink{nullptr, [](std::string_view) -> Result<void> { return {}; }};
  return sink;
}

// Send an answer that is dropped; `tolerated` is a status that counts as success unread.
Result<void> send_dropped(const ApiRequest& request, std::stop_token stop, std::uint16_t tolerated = 0) {
  // The default 0 for `tolerated` means no exception, since 0 is not an HTTP status. With 404, a
  // 404 answer returns success at the next test and check_response never sees it, while a 409
  // still goes through the check.
  TRY_ASSIGN(Response response, request.send_to(discard(), std::move(stop)));
  if (tolerated != 0 && response.status == tolerated) return {};
  TRY(check_response(std::move(response)));
  return {};
}

// The field is Required in the table below, so an answer without it is an error and cannot pass
// for the default `false`.
struct WipeAnswer {
  bool wipe = false;
};
constexpr json::Field<WipeAnswer> kWipeFields[] = {
    {"wipe", json::Presence::Required, fields::flag<WipeAnswer, &WipeAnswer::wipe>},
};

struct HandoffAnswer {
  std::string code;
};
// Required for the same reason: a missing code is an error instead of an empty string handed to
// the caller.
constexpr json::Field<HandoffAnswer> kHandoffFields[] = {
    {"code", json::Presence::Required, fields::text<HandoffAnswer, &HandoffAnswer::code>},
};

}  // namespace

// The keys are assigned whatever the fields hold, so an unset optional still has its key in the
// document, with the value or_null gives it.
std::string write_login_request(const LoginRequest& r) {
  json::Ordered o = json::Ordered::object();
  o["login"] = r.login;
  o["password"] = r.password;
  o["device_name"] = fields::or_null(r.device_name);
  o["platform"] = fields::or_null(r.platform);
  o["client_version"] = fields::or_null(r.client_version);
  o["device_id"] = fields::or_null(r.device_id);
  o["web"] = r.web;
  return json::dump_compact(o);
}

// Writes into the caller's request and returns that same object, so the result must not outlive
// the argument.
ApiRequest& json_login_request(ApiRequest& request, const LoginRequest& body) {
  return request.json_body(write_login_request(body));
}

std::string write_heartbeat(const Heartbeat& h) {
  json::Ordered o = json::Ordered::object();
  o["state"] = h.state;
  o["pending_count"] = h.pending_count;
  o["last_sync_ok_at"] = fields::or_null(h.last_sync_ok_at);
  o["last_error"] = fields::or_null(h.last_error);
  o["client_version"] = fields::or_null(h.client_version);
  o["locked"] = h.locked;
  return json::dump_compact(o);
}

// The password leaves only in the request body, not in the address. The answer is parsed after the
// status check, so a refused login yields check_response's error and not a parse error.
Result<LoginResponse> post_login(const ApiClient& client, const LoginRequest& request, std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Post, "/api/auth/login");
  json_login_request(req, request);
  TRY_ASSIGN(Response response, send_checked(req, std::move(stop)));
  return readable(read_login_response(response.body));
}

// Tells the server only; nothing stored locally is changed here, whether or not the request
// succeeds.
Result<void> post_logout(const ApiClient& client, std::stop_token stop) {
  return send_dropped(api_request(client, Method::Post, "/api/auth/logout"), std::move(stop));
}

Result<UserInfo> fetch_me(const ApiClient& client, std::stop_token stop) {
  TRY_ASSIGN(Response response, send_checked(api_request(client, Method::Get, "/api/me"), std::move(stop)));
  return readable(read_user_info(response.body));
}

Result<std::vector<DeviceInfo>> fetch_devices(const ApiClient& client, std::stop_token stop) {
  TRY_ASSIGN(Response response, send_checked(api_request(client, Method::Get, "/api/devices"), std::move(stop)));
  return readable(read_device_list(response.body));
}

// The id is checked before a request is built, so an invalid one fails without touching the
// network. The answer text goes in the JSON body and needs no path encoding.
Result<void> post_device_answer(const ApiClient& client, std::string_view device_id, std::string_view answer,
                                std::stop_token stop) {
  // Encoded as one segment, an id cannot add path steps; these three would still mean none or
  // a step up once the server reads the path.
  if (device_id.empty() || device_id == "." || device_id == "..")
    return fail(Error::message("identifiant d'appareil invalide"));
  ApiRequest req =
      api_request(client, Method::Post, fmt::format("/api/devices/{}/answer", encode_path_segment(device_id)));
  json::Ordered body = json::Ordered::object();
  body["answer"] = json::text(answer);
  req.json_body(json::dump_compact(body));
  return send_dropped(req, std::move(stop));
}

// One call asks for at most 50 items and does not loop, so a longer backlog takes several calls
// with a later `after`.
Result<std::vector<Notification>> fetch_notifications(const ApiClient& client, std::int64_t after,
                                                      std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Get, "/api/notifications");
  req.query("after", std::to_string(after)).query("limit", "50");
  TRY_ASSIGN(Response response, send_checked(req, std::move(stop)));
  return readable(read_notification_list(response.body));
}

// Collects the image in memory under a hard limit: the sink refuses the chunk that would pass
// `max_bytes`, which ends the transfer with an error instead of letting the body grow. The status
// is checked after the transfer, before the bytes are returned.
Result<std::string> fetch_avatar(const ApiClient& client, std::string_view login, std::stop_token stop,
                                 std::size_t max_bytes) {
  ApiRequest req = api_request(client, Method::Get, "/api/avatars/" + encode_path_segment(login));
  std::string body;
  BodySink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                  // The subtraction cannot wrap, because a chunk is appended only when it fits and
                  // so body.size() stays at or below max_bytes. With a limit of 100 and 60 bytes
                  // held, a chunk of 40 is kept and one of 41 is refused.
                  if (chunk.size() > max_bytes - body.size())
                    return fail(fmt::format("image trop grande (plus de {} octets)", max_bytes));
                  body.append(chunk);
                  return {};
                }};
  TRY_ASSIGN(Response response, req.send_to(sink, std::move(stop)));
  TRY(check_response(std::move(response)));
  return body;
}

// Parses the listing while it arrives, so the whole body is never held here. Entries may already
// have reached `on_entry` when a later chunk, the connection or the final check fails, so a caller
// must treat them as provisional until this returns success.
Result<void> fetch_tree_each(const ApiClient& client, std::string_view server_path, bool recursive,
                             const std::function<void(Entry&&)>& on_entry, std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Get, "/api/tree");
  req.query("path", server_path).query("recursive", recursive ? "true" : "false");
  EntryListStream stream(on_entry);
  // Remembers that the parser stopped the transfer. The sink's error comes back through send_to
  // like a network failure, and this is what tells the two apart.
  std::optional<Error> unreadable;
  BodySink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                  auto fed = stream.feed(chunk);
                  if (!fed) {
                    // Copied before the next statement moves the error out; in the other order
                    // this would keep a moved-from value.
                    unreadable = fed.error();
                    return fail(std::move(fed.error()));
                  }
                  return {};
                }};
  auto response = req.send_to(sink, std::move(stop));
  // Tested before `response`, which has failed too in this case: the parse error is the cause, and
  // readable adds the prefix that says so.
  if (unreadable) return readable(Result<void>(fail(std::move(*unreadable))));
  if (!response) return fail(std::move(response.error()));
  TRY(check_response(std::move(*response)));
  // Reached only when the chunks parsed and the status passed. finish() has the last word on the
  // listing, so its result must not be ignored.
  return readable(stream.finish());
}

Result<std::vector<Entry>> fetch_tree(const ApiClient& client, std::string_view server_path, bool recursive,
                                      std::stop_token stop) {
  // Gathers the streamed entries; when the stream fails the vector is dropped, so a caller gets
  // the whole list or an error, never a part of it.
  std::vector<Entry> entries;
  TRY(fetch_tree_each(client, server_path, recursive, [&](Entry&& e) { entries.push_back(std::move(e)); },
                      std::move(stop)));
  return entries;
}

// `base` has three cases to keep apart: absent sends no x-tolvane-base header, while a present
// value is sent even when empty. The hash and time are sent as the caller gives them; nothing here
// compares them with the file's bytes.
Result<Entry> upload_file(const ApiClient& client, std::string_view server_path, std::string_view hash,
                          std::int64_t mtime_ms, std::optional<std::string_view> base, UploadSource file,
                          std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Put, "/api/files/" + encode_remote_path(server_path));
  req.header("x-tolvane-hash", hash).header("x-tolvane-mtime", std::to_string(mtime_ms));
  if (base) req.header("x-tolvane-base", *base);
  req.file_body(file.fd, file.size);
  TRY_ASSIGN(Response response, send_checked(req, std::move(stop)));
  return readable(read_entry(response.body));
}

// A 409 counts as success without its body being read, so callers do not learn from this result
// whether the request created the folder.
Result<void> create_remote_dir(const ApiClient& client, std::string_view server_path, std::stop_token stop) {
  return send_dropped(api_request(client, Method::Post, "/api/dirs/" + encode_remote_path(server_path)),
                          std::move(stop), 409);
}

// A 404 counts as success: the file is already absent, which makes it possible to repeat a delete
// whose answer was lost. `base` follows the same rule as for uploads.
Result<void> delete_remote_file(const ApiClient& client, std::string_view server_path,
                                std::optional<std::string_view> base, std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Delete, "/api/files/" + encode_remote_path(server_path));
  if (base) req.header("x-tolvane-base", *base);
  return send_dropped(req, std::move(stop), 404);
}

// The bytes go to the caller's sink during the transfer and the status is checked afterwards. What
// the sink received therefore counts only once this returns success; the Response gives the caller
// the rest of the answer.
Result<Response> fetch_file(const ApiClient& client, std::string_view server_path, const BodySink& sink,
                            std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Get, "/api/files/" + encode_remote_path(server_path));
  TRY_ASSIGN(Response response, req.send_to(sink, std::move(stop)));
  return check_response(std::move(response));
}

Result<std::string> post_handoff(const ApiClient& client, std::stop_token stop) {
  TRY_ASSIGN(Response response, send_checked(api_request(client, Method::Post, "/api/auth/handoff"), std::move(stop)));
  TRY_ASSIGN(HandoffAnswer answer, readable(json::read_document<HandoffAnswer>(response.body, [](json::Reader& r) {
               return json::read_object<HandoffAnswer>(r, kHandoffFields, "struct HandoffAnswer");
             })));
  // The code is a member of a local, which a plain return would copy; the move hands its buffer
  // over.
  return std::move(answer.code);
}

Result<ServerInfo> fetch_server_info(const ApiClient& client, std::stop_token stop) {
  TRY_ASSIGN(Response response, send_checked(api_request(client, Method::Get, "/api/server/info"), std::move(stop)));
  return readable(read_server_info(response.body));
}

// A `false` comes only from an answer that was received and parsed. A network failure, a refusal
// or a malformed body is an error, and callers must not fold it into either value.
Result<bool> fetch_wipe(const ApiClient& client, std::stop_token stop) {
  TRY_ASSIGN(Response response, send_checked(api_request(client, Method::Get, "/api/devices/wipe"), std::move(stop)));
  TRY_ASSIGN(WipeAnswer answer, readable(json::read_document<WipeAnswer>(response.body, [](json::Reader& r) {
               return json::read_object<WipeAnswer>(r, kWipeFields, "struct WipeAnswer");
             })));
  return answer.wipe;
}

// Carries no body: the request itself is the report, and only its status matters.
Result<void> post_wiped(const ApiClient& client, std::stop_token stop) {
  return send_dropped(api_request(client, Method::Post, "/api/devices/wiped"), std::move(stop));
}

// A success means the status passed; the answer's content is dropped, so nothing the server writes
// there reaches the caller.
Result<void> post_heartbeat(const ApiClient& client, const Heartbeat& heartbeat, std::stop_token stop) {
  ApiRequest req = api_request(client, Method::Post, "/api/devices/heartbeat");
  req.json_body(write_heartbeat(heartbeat));
  return send_dropped(req, std::move(stop));
}

}  // namespace tolvane
