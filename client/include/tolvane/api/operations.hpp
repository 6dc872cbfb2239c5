#pragma once
// One operation per endpoint of the server's "/api/" interface. Each one blocks the calling
// thread: api_request, query/headers/body, send, check_response, then the answer is read (a JSON
// record, bytes, a stream) or dropped. Errors: the transport's (not an ApiError), the ApiError of
// check_response, or "réponse illisible : {JSON reader's message}" for a successful answer that
// does not read as the record. No operation retries, waits or logs by itself.
#include <functional>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/api/api_client.hpp"
#include "tolvane/records/account.hpp"
#include "tolvane/records/entry.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane {

// The body of a sign-in; every key is written, absent ones as null, in this order.
struct LoginRequest {
  std::string login;
  std::string password;
  std::optional<std::string> device_name;
  std::optional<std::string> platform = std::string("macos");
  std::optional<std::string> client_version = std::string(kClientVersion);
  std::optional<std::string> device_id;
  bool web = false;
};
std::string write_login_request(const LoginRequest& request);
// Sets the request's JSON body to the LoginRequest.
ApiRequest& json_login_request(ApiRequest& request, const LoginRequest& body);

// The body of a heartbeat; every key is written, absent ones as null, in this order.
struct Heartbeat {
  std::string state;  // "up_to_date", "syncing", "blocked", "sleeping", "stopped", "paused"
  std::int64_t pending_count = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::string> client_version = std::string(kClientVersion);
  bool locked = false;
};
std::string write_heartbeat(const Heartbeat& heartbeat);

// POST /api/auth/login with the LoginRequest; `client` is built without a token.
Result<LoginResponse> post_login(const ApiClient& client, const LoginRequest& request, std::stop_token stop = {});
// POST /api/auth/logout, no body; the answer is dropped.
Result<void> post_logout(const ApiClient& client, std::stop_token stop = {});
// GET /api/me
Result<UserInfo> fetch_me(const ApiClient& client, std::stop_token stop = {});
// GET /api/devices
Result<std::vector<DeviceInfo>> fetch_devices(const ApiClient& client, std::stop_token stop = {});
// POST /api/devices/{device id}/answer with {"answer": answer}. The id is percent-encoded as one
// path segment, so an id holding "/" or "?" cannot reach another endpoint.
Result<void> post_device_answer(const ApiClient& client, std::string_view device_id, std::string_view answer,
                                std::stop_token stop = {});
// GET /api/notifications?after={after}&limit=50
Result<std::vector<Notification>> fetch_notifications(const ApiClient& client, std::int64_t after,
                                                      std::stop_token stop = {});
// The most of a picture that fetch_avatar reads: a 40-pixel icon needs far less, and a broken or
// hostile server must not make the program hold an unbounded body.
inline constexpr std::size_t kAvatarMaxBytes = 4 * 1024 * 1024;
// GET /api/avatars/{login encoded as one segment}: the image bytes, whole. A body longer than
// `max_bytes` is abandoned as it arrives and fails the request.
Result<std::string> fetch_avatar(const ApiClient& client, std::string_view login, std::stop_token stop = {},
                                 std::size_t max_bytes = kAvatarMaxBytes);
// GET /api/tree?path={server path}&recursive={true|false}, each entry handed over as soon as it
// is read (the answer is never held whole). After an error, what was handed over is to be
// dropped: the answer as a whole was not readable.
Result<void> fetch_tree_each(const ApiClient& client, std::string_view server_path, bool recursive,
                             const std::function<void(Entry&&)>& on_entry, std::stop_token stop = {});
// The same, as one list.
Result<std::vector<Entry>> fetch_tree(const ApiClient& client, std::string_view server_path, bool recursive,
                                      std::stop_token stop = {});

// What an upload sends: the file (read from its start, `size` bytes, streamed), its content
// hash and modification time; the base when given ("" when the server has no version).
struct UploadSource {
  int fd = -1;
  std::uint64_t size = 0;
};
// PUT /api/files/{encoded path} with "x-tolvane-hash", "x-tolvane-mtime" and "x-tolvane-base"
// (when a base is given). The answer must read as an Entry. A file that turns out shorter than
// `size` while it is read fails the upload instead of sending a truncated body.
Result<Entry> upload_file(const ApiClient& client, std::string_view server_path, std::string_view hash,
                          std::int64_t mtime_ms, std::optional<std::string_view> base, UploadSource file,
                          std::stop_token stop = {});
// POST /api/dirs/{encoded path}, no body; 409 (already there) counts as success.
Result<void> create_remote_dir(const ApiClient& client, std::string_view server_path, std::stop_token stop = {});
// DELETE /api/files/{encoded path}, "x-tolvane-base" only when a base is given; 404 counts as
// success.
Result<void> delete_remote_file(const ApiClient& client, std::string_view server_path,
                                std::optional<std::string_view> base, std::stop_token stop = {});
// GET /api/files/{encoded path}: on a 2xx answer the sink's on_head runs, then on_chunk gets the
// body piece by piece as it arrives (nothing is buffered). Answers the response head (status and
// headers, empty body); a refused answer is its ApiError and the sink is never called.
Result<Response> fetch_file(const ApiClient& client, std::string_view server_path, const BodySink& sink,
                            std::stop_token stop = {});
// POST /api/auth/handoff, no body: the one-time code (key "code").
Result<std::string> post_handoff(const ApiClient& client, std::stop_token stop = {});
// GET /api/server/info
Result<ServerInfo> fetch_server_info(const ApiClient& client, std::stop_token stop = {});
// GET /api/devices/wipe: the key "wipe".
Result<bool> fetch_wipe(const ApiClient& client, std::stop_token stop = {});
// POST /api/devices/wiped, no body.
Result<void> post_wiped(const ApiClient& client, std::stop_token stop = {});
// POST /api/devices/heartbeat with the Heartbeat.
Result<void> post_heartbeat(const ApiClient& client, const Heartbeat& heartbeat, std::stop_token stop = {});

}  // namespace tolvane
