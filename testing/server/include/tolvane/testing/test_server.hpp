#pragma once
// The local Tolvane server, for tests, benchmarks and trying the program on one machine.
//
// A real HTTP/1.1 + WebSocket server on 127.0.0.1 (Boost.Beast), optionally over TLS with a
// certificate made for this run. It keeps users, devices, tokens, file trees, shares and
// notifications in memory (file contents in a private temporary folder), answers the "/api/"
// interface strictly, and offers controls for tests: act as another device or the web, share,
// revoke, order a wipe, inject faults, read what the client sent.
//
// Typical use in a test:
//
//   tolvane::testing::TestServer server;            // not started yet
//   ASSERT_TRUE(server.start()) ;                   // 127.0.0.1, a free port
//   server.add_user({.login = "alice", .password = "secret"});
//   auto session = server.issue_token("alice", "Mac de test");   // {token, device_id}
//   server.as_web("alice").put("Docs/a.txt", "bonjour");          // a change "from the web"
//   server.inject(tolvane::testing::Fault::on("PUT", "/api/files/*").respond(503, "unavailable"));
//   ... run the client against server.base_url() ...
//   for (auto& r : server.requests()) { r.method, r.path, r.query, r.header("x-tolvane-base") }
//   auto tree = server.snapshot("alice");                         // path -> content, hash, version
//
// Every control is thread-safe and may be called while clients are connected. Controls that can
// fail answer std::expected<T, std::string> with a French or technical reason; nothing throws.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::testing {

template <class T>
using Outcome = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Options

// A request as the executable's extra routes see it (the "/_test/" controls live there, not in
// the library). The handler answers nullopt to let the normal routing go on.
struct RawRequest {
  std::string method{};
  std::string target{};  // as received: path and query, still encoded
  std::string path{};    // percent-decoded path
  std::string query{};   // raw query text (without "?")
  std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case
  std::string body{};
};
struct RawResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
};
using ExtraRoutes = std::function<std::optional<RawResponse>(const RawRequest&)>;

struct ServerOptions {
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  bool tls = false;        // https and wss with a self-signed certificate made at start
  int threads = 4;         // worker threads of the I/O context
  // Where file contents are kept; empty: a fresh temporary folder removed when the server goes.
  std::filesystem::path data_dir{};
  // Uploads up to this size stay in memory, larger ones go to a file in data_dir.
  std::size_t memory_limit = 256 * 1024;
  std::string version = "1.8.2";  // the server version shown in "/api/server/info"
  std::string instance_id{};        // empty: a random one, stable for the server's life
  bool log_requests = true;       // keep the request log (benchmarks may turn it off)
  std::size_t max_logged_requests = 200000;  // oldest records are dropped beyond this
  // A device that has not been heard of for longer than this is judged "lost".
  std::chrono::seconds lost_after{600};
  ExtraRoutes extra_routes{};  // executable only: the "/_test/" controls
};

// How an update file is sent: `chunk` bytes at a time (0: all at once), `pace` between chunks;
// without `content_length` the answer is chunked and announces no length.
struct UpdateFileOptions {
  bool content_length = true;
  std::size_t chunk = 0;
  std::chrono::milliseconds pace{0};
};

// ---------------------------------------------------------------------------------------------
// Records handed to tests

struct UserSpec {
  std::string login{};
  std::string password{};
  std::string role = "user";  // "admin" sees the server's own figures in "/api/server/info"
  std::optional<std::int64_t> quota_bytes{};
  std::optional<std::string> display_name{};
  std::optional<std::string> email{};
};

struct Session {
  std::string token{};
  std::string device_id{};  // empty for a web session
};

// One item of a user's view of the tree, as the server would list it.
struct ItemInfo {
  std::string id{};
  std::string path{};  // no leading "/"
  bool is_dir = false;
  std::int64_t size = 0;
  std::string hash{};  // lower-case BLAKE3 hex of the content; empty for folders
  std::int64_t mtime = 0;
  std::int64_t version = 0;
  std::int64_t perms = 3;  // bit 2: writable
  std::optional<std::string> shared_by{};  // on share roots only
};

struct SnapshotItem {
  bool is_dir = false;
  std::int64_t size = 0;
  std::string hash{};
  std::int64_t mtime = 0;
  std::int64_t version = 0;
  std::string content{};  // files up to Snapshot's content limit; empty otherwise
};
using Snapshot = std::map<std::string, SnapshotItem>;  // path (user's view) -> item

struct RequestRecord {
  std::uint64_t seq = 0;
  std::string method{};
  std::string target{};  // as received
  std::string path{};    // percent-decoded
  std::string query{};   // raw
  std::vector<std::pair<std::string, std::string>> query_pairs{};  // form-decoded, in order
  std::vector<std::pair<std::string, std::string>> headers{};      // names in lower case, in order
  std::uint64_t body_size = 0;
  std::string body_hash{};  // BLAKE3 hex of the received body ("" when none)
  std::string body{};       // the body when it is small (up to 64 KiB), else empty
  int status = 0;         // status answered (0: no answer, e.g. a dropped connection)
  std::string login{};      // user of the bearer token, when known
  std::string device_id{};  // device of the bearer token, when any

  // First value of a header (name in any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // First value of a query key, or nullopt.
  std::optional<std::string> param(std::string_view key) const;
};

struct HeartbeatRecord {
  std::string device_id{};
  std::string state{};
  std::int64_t pending_count = 0;
  std::optional<std::int64_t> last_sync_ok_at{};
  std::optional<std::string> last_error{};
  std::optional<std::string> client_version{};
  bool locked = false;
  std::string body{};  // as received
};

struct NotificationSpec {
  std::string kind = "info";
  std::string title{};
  std::string body{};
  std::optional<std::string> link{};
  bool read = false;
};

// ---------------------------------------------------------------------------------------------
// Faults: each one applies to the next `times` requests whose method and decoded URL path match.
//
//   server.inject(Fault::on("GET", "/api/tree").respond(500, "boom"));
//   server.inject(Fault::on("PUT", "/api/files/Docs/*").times(3).drop());
//   server.inject(Fault::on("GET", "/api/files/*").corrupt_body());
//
// The path is a glob on the decoded path: "*" matches any run of characters, "/" included.
// Faults are tried in the order they were added; the first one that matches is used.
struct Fault {
  enum class Action {
    None,           // only the delay
    Respond,        // answer status/code/message (or raw body) without doing the request
    Stall,          // keep the request open without an answer (until the stall ends or the stop)
    Drop,           // close the connection without an answer, request not carried out
    DropAfter,      // carry the request out, then close the connection without an answer
    CorruptBody,    // file download: same length, different bytes
    TruncateBody,   // file download: announce the full length, send half, close
    UpperCaseHash,  // tree: hashes in upper case
    OmitEntries,    // tree: leave out the entries whose path matches `omit`
  };

  std::string method;      // "" = any method
  std::string path = "*";  // glob on the decoded path
  int count = 1;           // matching requests affected; -1 = every one
  std::chrono::milliseconds wait{0};  // delay before the request is handled (any action)
  Action action = Action::None;
  int status = 500;
  std::string code = "internal";
  std::string message = "panne simulée";
  std::optional<std::string> raw_body;  // Respond: this exact body instead of the JSON error
  std::string content_type = "text/html";  // with raw_body
  std::string omit = "*";                  // OmitEntries: glob on the entry path
  std::chrono::milliseconds stall_for{0};  // Stall: 0 = until the server stops

  static Fault on(std::string method, std::string path) {
    Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    return f;
  }
  Fault& times(int n) { count = n; return *this; }
  Fault& always() { count = -1; return *this; }
  Fault& delay(std::chrono::milliseconds d) { wait = d; return *this; }
  Fault& respond(int st, std::string c, std::string msg = "panne simulée") {
    action = Action::Respond; status = st; code = std::move(c); message = std::move(msg);
    return *this;
  }
  Fault& respond_raw(int st, std::string body, std::string type = "text/html") {
    action = Action::Respond; status = st; raw_body = std::move(body); content_type = std::move(type);
    return *this;
  }
  Fault& stall(std::chrono::milliseconds d = std::chrono::milliseconds{0}) {
    action = Action::Stall; stall_for = d; return *this;
  }
  Fault& drop() { action = Action::Drop; return *this; }
  Fault& drop_after() { action = Action::DropAfter; return *this; }
  Fault& corrupt_body() { action = Action::CorruptBody; return *this; }
  Fault& truncate_body() { action = Action::TruncateBody; return *this; }
  Fault& upper_case_hash() { action = Action::UpperCaseHash; return *this; }
  Fault& omit_entries(std::string glob) { action = Action::OmitEntries; omit = std::move(glob); return *this; }
};

// ---------------------------------------------------------------------------------------------

class TestServer;

// Makes changes in a user's space as one of the user's devices, or from the web (device null in
// the change events). Obtained from TestServer::as_device / as_web. Paths are in the user's view
// (a share appears at the top of the space under its name); the share's permissions apply.
class Actor {
 public:
  // Creates or replaces a file; creates missing parent folders. mtime in ms (default: now).
  Outcome<ItemInfo> put(std::string_view path, std::string_view content,
                        std::optional<std::int64_t> mtime_ms = std::nullopt) const;
  // Creates a folder and its missing parents; an existing folder is no error.
  Outcome<ItemInfo> mkdir(std::string_view path) const;
  // Removes a file or a whole folder with everything in it.
  Outcome<void> remove(std::string_view path) const;

 private:
  friend class TestServer;
  Actor(TestServer* server, std::string login, std::optional<std::string> device)
      : server_(server), login_(std::move(login)), device_(std::move(device)) {}
  TestServer* server_;
  std::string login_;
  std::optional<std::string> device_;
};

enum class SharePerms { ReadOnly, ReadWrite };

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();  // stops the server if it runs
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds 127.0.0.1:port and starts the worker threads.
  Outcome<void> start();
  // Closes the listener, every connection and every WebSocket, and joins the threads. Idempotent.
  void stop();
  bool running() const;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string ws_url() const;    // "ws://127.0.0.1:PORT/api/ws" or "wss://…"
  // TLS only: the self-signed certificate (PEM) and a file holding it, for the client to trust.
  std::string certificate_pem() const;
  std::filesystem::path certificate_file() const;
  std::string instance_id() const;
  std::filesystem::path data_dir() const;  // where large contents are kept (valid once started)

  // ---- users, tokens, devices
  Outcome<void> add_user(const UserSpec& user);
  Outcome<void> set_quota(std::string_view login, std::optional<std::int64_t> quota_bytes);
  Outcome<void> set_avatar(std::string_view login, std::string bytes);
  // Signs in without HTTP: registers a device (or reuses `device_id` when it is the user's)
  // and answers a token bound to it. An empty device_name with web=true gives a web session.
  Outcome<Session> issue_token(std::string_view login, std::string_view device_name = "Poste de test",
                               std::optional<std::string> device_id = std::nullopt, bool web = false);
  // Registers a device of the user without a token (for acting as "another device").
  Outcome<std::string> add_device(std::string_view login, std::string_view name, std::string_view platform = "linux");
  // The token is refused from now on (401 "unauthorized"); its WebSockets are closed.
  void revoke_token(std::string_view token);
  // Every token of the device is refused.
  void revoke_device(std::string_view device_id);
  // Orders the device to wipe itself; by default also refuses its tokens, as an admin's order does.
  Outcome<void> order_wipe(std::string_view device_id, bool revoke_tokens = true);
  bool wipe_reported(std::string_view device_id) const;  // the device posted "/api/devices/wiped"
  // Puts a question to the device ("ask" is the one the client acts on); time in Unix seconds.
  Outcome<void> ask_device(std::string_view device_id, std::string question = "ask",
                           std::optional<std::int64_t> question_at = std::nullopt);
  std::vector<std::string> device_answers(std::string_view device_id) const;
  // Overrides the server's judgement of a device ("ok", "lost", …); nullopt gives it back.
  Outcome<void> set_device_status(std::string_view device_id, std::optional<std::string> status);
  std::vector<HeartbeatRecord> heartbeats(std::string_view device_id) const;

  // ---- acting on spaces
  Actor as_web(std::string login) { return Actor(this, std::move(login), std::nullopt); }
  Actor as_device(std::string login, std::string device_id) {
    return Actor(this, std::move(login), std::move(device_id));
  }
  // Shares the owner's folder with another user; it appears at the top of their space under the
  // folder's name (or `name`). Answers the name under which it appears.
  Outcome<std::string> share(std::string_view owner, std::string_view folder, std::string_view to,
                             SharePerms perms, std::optional<std::string> name = std::nullopt);
  Outcome<void> unshare(std::string_view owner, std::string_view folder, std::string_view to);
  // The user's whole view (own items and shares); contents included for files up to the limit.
  Snapshot snapshot(std::string_view login, std::size_t content_limit = 16 * 1024 * 1024) const;
  std::optional<ItemInfo> item(std::string_view login, std::string_view path) const;
  Outcome<std::string> read_file(std::string_view login, std::string_view path) const;

  // ---- notifications and updates
  Outcome<std::int64_t> add_notification(std::string_view login, const NotificationSpec& n);
  // Serves "/updates/latest.json" with this text; nullopt removes it.
  void set_update_manifest(std::optional<std::string> json_text);
  // Serves "/updates/{name}" with these bytes.
  void set_update_file(std::string name, std::string bytes);
  // The same, sent as `options` say (in paced chunks, with or without a Content-Length).
  void set_update_file(std::string name, std::string bytes, UpdateFileOptions options);

  // ---- faults
  std::uint64_t inject(Fault fault);      // answers an id
  std::uint64_t fault_hits(std::uint64_t id) const;
  void clear_faults();

  // ---- between requests
  // Called before each request (the test controls aside) is handled, on one of the server's
  // threads, with the request as known before its body: method, path, query, headers, login and
  // device. For tests that change things while a client works (files edited during a pass, a
  // client killed at a chosen request). It may call the server's own controls; the request waits
  // for it. An empty hook removes it.
  using RequestHook = std::function<void(const RequestRecord&)>;
  void set_request_hook(RequestHook hook);

  // ---- what clients sent
  std::vector<RequestRecord> requests() const;
  // Records whose method ("" any) and decoded path (glob) match.
  std::vector<RequestRecord> requests(std::string_view method, std::string_view path_glob) const;
  void clear_requests();
  // Waits until at least n recorded requests match; false on time-out. For synchronising tests
  // with a client, not for timing assertions.
  bool wait_for_requests(std::string_view method, std::string_view path_glob, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  bool wait_for_heartbeats(std::string_view device_id, std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

  // ---- WebSockets
  std::size_t websocket_count() const;
  bool wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  void close_websockets();

  struct Impl;

 private:
  friend class Actor;
  std::unique_ptr<Impl> impl_;
};

// Glob used by faults and request filters: "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tolvane::testing
