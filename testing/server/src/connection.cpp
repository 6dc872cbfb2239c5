// The network side of the test server: listener, HTTP/1.1 connections with keep-alive,
// streamed uploads and downloads, WebSockets, faults and the request log; plus the public
// TestServer API, which mostly hands over to the Store.
#include "tolvane/testing/test_server.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "blob.hpp"
#include "explorer_pages.hpp"
#include "pages.hpp"
#include "store.hpp"
#include "text.hpp"
#include "tls_cert.hpp"
#include "update_stream.hpp"

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using detail::ApiFailure;
using detail::BlobPtr;
using detail::SinkBody;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSmallBodyLimit = 1024 * 1024;          // JSON bodies and the like
constexpr std::size_t kTestBodyLimit = 1024ull * 1024 * 1024;  // "/_test/" controls (update packages)
constexpr std::size_t kDrainLimit = 1024 * 1024;  // refused uploads up to this are read to keep the connection
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kReadRoom = 64 * 1024;

std::string header_value(const http::request<SinkBody>& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool has_header(const http::request<SinkBody>& req, std::string_view name) { return req.find(name) != req.end(); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '-') {
    neg = true;
    i = 1;
    if (text.size() == 1) return std::nullopt;
  }
  unsigned __int128 v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

std::optional<std::string> first_param(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

std::string cookie_value(std::string_view cookies, std::string_view name) {
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string_view::npos) end = cookies.size();
    std::string_view item = cookies.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// A "next" address that stays on this server: a path, never another host.
bool is_relative_next(std::string_view next) {
  if (next.empty() || next[0] != '/') return false;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  for (char c : next)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
  return true;
}

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  BlobPtr blob;  // a file download, streamed
  std::optional<UpdateFileOptions> streamed;  // an update file sent in measured steps
  bool close = false;
};

Reply error_reply(int status, std::string_view code, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = "{\"error\":" + detail::json_string(code) + ",\"message\":" + detail::json_string(message) + "}";
  return r;
}
Reply error_reply(const ApiFailure& f) { return error_reply(f.status, f.code, f.message); }

Reply json_reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply html_reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply redirect(std::string location) {
  Reply r;
  r.status = 302;
  r.content_type = "text/html; charset=utf-8";
  r.headers.emplace_back("location", std::move(location));
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (detail::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RequestRecord::param(std::string_view key) const { return first_param(query_pairs, key); }

bool glob_match(std::string_view pattern, std::string_view text) { return detail::glob(pattern, text); }

// What a connection exposes so that stop() can end it from outside its strand.
struct ConnState {
  asio::any_io_executor exec;
  tcp::socket* socket = nullptr;          // touched on the strand only
  asio::steady_timer* timer = nullptr;    // a delay or stall in progress
  bool closed = false;
  void close() {
    closed = true;
    if (timer) timer->cancel();
    if (socket) {
      beast::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
  }
};

struct WsBase {
  std::string user_id;
  std::string token;
  virtual ~WsBase() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
};

template <class Stream>
struct WsSession : WsBase, std::enable_shared_from_this<WsSession<Stream>> {
  websocket::stream<Stream> ws;
  asio::any_io_executor exec;
  std::deque<std::string> queue;
  bool writing = false;
  bool closing = false;
  bool closed = false;

  WsSession(Stream&& s, asio::any_io_executor e) : ws(std::move(s)), exec(std::move(e)) {}

  void send(std::string text) override {
    asio::post(exec, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing || self->closed) return;
      self->queue.push_back(std::move(text));
      if (!self->writing) self->start();
    });
  }
  void close() override {
    asio::post(exec, [self = this->shared_from_this()] {
      if (self->closing || self->closed) return;
      self->closing = true;
      if (!self->writing) self->start();
    });
  }
  void start() {
    writing = true;
    asio::co_spawn(exec, write_loop(this->shared_from_this()), asio::detached);
  }
  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    while (!self->closed) {
      if (self->closing) {
        self->queue.clear();
        co_await self->ws.async_close(websocket::close_code::normal, tok);
        break;
      }
      if (self->queue.empty()) break;
      self->ws.text(true);
      auto r1_ = co_await self->ws.async_write(asio::buffer(self->queue.front()), tok);
      auto ec = std::get<0>(r1_);
      auto n = std::get<1>(r1_);
      (void)n;
      if (ec) {
        self->closed = true;
        break;
      }
      self->queue.pop_front();
    }
    self->writing = false;
  }
};

struct FaultEntry {
  std::uint64_t id = 0;
  Fault fault;
  int remaining = 0;
  std::uint64_t hits = 0;
};

struct TestServer::Impl {
  ServerOptions options;
  std::string instance_id;
  std::unique_ptr<detail::Store> store;
  detail::UpdateStreams update_streams;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::filesystem::path data_dir;
  bool own_data_dir = false;
  std::string cert_pem;
  std::filesystem::path cert_file;
  std::atomic<std::uint64_t> blob_counter{0};

  // One I/O context per worker thread, each connection on one of them: a connection whose
  // completions could run on any thread is handed from thread to thread, a wake-up per read.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_ioc = 0;  // the accept loop's round robin
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::map<std::uint64_t, std::shared_ptr<ConnState>> conns;
  std::uint64_t next_conn = 1;

  mutable std::mutex ws_mu;
  mutable std::condition_variable ws_cv;
  std::map<std::uint64_t, std::shared_ptr<WsBase>> sockets;
  std::uint64_t next_ws = 1;

  mutable std::mutex log_mu;
  mutable std::condition_variable log_cv;
  std::deque<RequestRecord> log;
  std::uint64_t next_seq = 1;

  mutable std::mutex fault_mu;
  std::list<FaultEntry> faults;
  std::map<std::uint64_t, std::uint64_t> fault_hits;
  std::uint64_t next_fault = 1;

  explicit Impl(ServerOptions opts) : options(std::move(opts)) {
    instance_id = options.instance_id.empty() ? "inst-" + detail::random_hex(8) : options.instance_id;
    if (options.threads < 1) options.threads = 1;
    store = std::make_unique<detail::Store>(
        options, instance_id,
        detail::Store::Callbacks{[this](std::vector<detail::ChangeNote> notes) { publish(std::move(notes)); },
                                 [this](std::vector<std::string> tokens) { close_tokens(tokens); }});
  }

  // ---- change events and WebSockets
  void publish(std::vector<detail::ChangeNote> notes) {
    std::lock_guard lock(ws_mu);
    for (auto& note : notes)
      for (auto& [id, s] : sockets)
        if (s->user_id == note.user_id) s->send(note.text);
  }
  void close_tokens(const std::vector<std::string>& tokens) {
    std::set<std::string> set(tokens.begin(), tokens.end());
    std::lock_guard lock(ws_mu);
    for (auto& [id, s] : sockets)
      if (set.contains(s->token)) s->close();
  }

  // ---- request log
  void record(RequestRecord rec) {
    // The "/_test/" controls are the test's own traffic: they stay out of the log.
    if (!options.log_requests || rec.path.starts_with("/_test/")) return;
    {
      std::lock_guard lock(log_mu);
      rec.seq = next_seq++;
      log.push_back(std::move(rec));
      while (log.size() > options.max_logged_requests) log.pop_front();
    }
    log_cv.notify_all();
  }

  // ---- faults
  std::optional<Fault> take_fault(std::string_view method, std::string_view path) {
    std::lock_guard lock(fault_mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      const Fault& f = it->fault;
      if (!f.method.empty() && !detail::iequals(f.method, method)) continue;
      if (!detail::glob(f.path, path)) continue;
      Fault out = f;
      fault_hits[it->id] += 1;
      if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
      return out;
    }
    return std::nullopt;
  }

  BlobPtr blob_from(std::string content) {
    if (content.size() <= options.memory_limit) return detail::make_memory_blob(std::move(content));
    auto b = std::make_shared<detail::Blob>();
    b->size = content.size();
    b->hash = blake3_hex(content);
    b->file = next_blob_path();
    std::ofstream out(b->file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return detail::make_memory_blob(std::move(content));
    return b;
  }
  std::filesystem::path next_blob_path() {
    return data_dir / "blobs" / ("b" + std::to_string(blob_counter.fetch_add(1)));
  }

  // ---- networking
  Outcome<void> start();
  void stop();
  asio::awaitable<void> accept_loop();
  // Streams and requests travel as shared pointers: GCC 12 mishandles class-type parameters
  // and reference locals of coroutines.
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> sp, std::shared_ptr<ConnState> st);
  asio::awaitable<void> serve_tls(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ConnState> st);
  template <class Stream>
  asio::awaitable<void> serve_ws(std::shared_ptr<Stream> sp, http::request_parser<SinkBody>* parser,
                                 std::shared_ptr<ConnState> st, std::shared_ptr<RequestRecord> rec);
  template <class Stream>
  asio::awaitable<beast::error_code> read_body(Stream* stream, beast::flat_buffer* buffer,
                                               http::request_parser<SinkBody>* parser, SinkBody::Mode mode,
                                               std::size_t limit, bool expects_continue);
  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, Reply& reply, bool keep_alive, unsigned version,
                                    const std::optional<Fault>& fault);
  Reply route(const http::request<SinkBody>& req, RequestRecord& rec, const std::optional<Fault>& fault);
  Reply route_api(const http::request<SinkBody>& req, RequestRecord& rec, const std::optional<Fault>& fault,
                  std::string_view raw_path);
  Reply route_pages(const http::request<SinkBody>& req, RequestRecord& rec, std::string_view raw_path);
  Reply handle_put_body(const http::request<SinkBody>& req, const detail::Auth& auth, const std::string& path,
                        SinkBody::value_type& body);
};

// ---------------------------------------------------------------------------------------------
// Start and stop

Outcome<void> TestServer::Impl::start() {
  if (running) return std::unexpected("le serveur tourne déjà");
  std::error_code fs_ec;
  if (options.data_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-server-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected("dossier temporaire impossible à créer");
    data_dir = tmpl;
    own_data_dir = true;
  } else {
    data_dir = options.data_dir;
    std::filesystem::create_directories(data_dir, fs_ec);
  }
  std::filesystem::create_directories(data_dir / "blobs", fs_ec);
  if (fs_ec) return std::unexpected("dossier de données impossible à créer : " + fs_ec.message());

  iocs.clear();
  for (int i = 0; i < options.threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  if (options.tls) {
    auto cert = detail::make_self_signed_certificate();
    if (!cert) return std::unexpected("certificat TLS impossible à créer");
    cert_pem = cert->certificate_pem;
    cert_file = data_dir / "cert.pem";
    std::ofstream(cert_file) << cert_pem;
    ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ssl->use_certificate_chain(asio::buffer(cert->certificate_pem), ec);
    if (!ec) ssl->use_private_key(asio::buffer(cert->private_key_pem), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("certificat TLS refusé : " + ec.message());
  }

  beast::error_code ec;
  acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*iocs.front()));
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.reset();
    iocs.clear();
    return std::unexpected("écoute impossible sur 127.0.0.1:" + std::to_string(options.port) + " : " + ec.message());
  }
  port = acceptor->local_endpoint().port();
  stopping = false;
  running = true;
  asio::co_spawn(acceptor->get_executor(), accept_loop(), asio::detached);
  for (auto& c : iocs) {
    keep_running.push_back(asio::make_work_guard(*c));
    threads.emplace_back([c = c.get()] { c->run(); });
  }
  return {};
}

void TestServer::Impl::stop() {
  if (!running.exchange(false)) return;
  stopping = true;
  asio::post(acceptor->get_executor(), [this] {
    beast::error_code ec;
    acceptor->close(ec);
  });
  {
    std::lock_guard lock(ws_mu);
    for (auto& [id, s] : sockets) s->close();
  }
  {
    std::unique_lock lock(conn_mu);
    for (auto& [id, st] : conns) asio::post(st->exec, [st] { st->close(); });
    // Connections end on their own once their sockets are closed; a short wait lets them.
    conn_cv.wait_for(lock, std::chrono::seconds(5), [this] { return conns.empty(); });
  }
  for (auto& c : iocs) c->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  keep_running.clear();
  acceptor.reset();
  // Before the contexts go: a connection's state holds its strand and a WebSocket its stream, and
  // both live in their context. (Connections still open after the wait above are left here.)
  {
    std::lock_guard lock(conn_mu);
    conns.clear();
  }
  {
    std::lock_guard lock(ws_mu);
    sockets.clear();
  }
  ws_cv.notify_all();
  iocs.clear();  // destroys whatever coroutine was still suspended
}

asio::awaitable<void> TestServer::Impl::accept_loop() {
  while (!stopping) {
    auto r2_ = co_await acceptor->async_accept(asio::make_strand(*iocs[next_ioc++ % iocs.size()]), tok);
    auto ec = std::get<0>(r2_);
    auto socket = std::move(std::get<1>(r2_));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      continue;
    }
    beast::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    auto st = std::make_shared<ConnState>();
    st->exec = socket.get_executor();
    std::uint64_t id;
    {
      std::lock_guard lock(conn_mu);
      id = next_conn++;
      conns.emplace(id, st);
    }
    auto done = [this, id](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "tolvane-test-server: connexion terminée par une exception : %s\n", x.what());
        }
      }
      std::lock_guard lock(conn_mu);
      conns.erase(id);
      conn_cv.notify_all();
    };
    auto exec = socket.get_executor();
    if (ssl) {
      asio::co_spawn(exec, serve_tls(std::make_shared<tcp::socket>(std::move(socket)), st), done);
    } else {
      asio::co_spawn(exec, serve(std::make_shared<beast::tcp_stream>(std::move(socket)), st), done);
    }
  }
}

asio::awaitable<void> TestServer::Impl::serve_tls(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ConnState> st) {
  auto sp = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(*socket)), *ssl);
  st->socket = &beast::get_lowest_layer(*sp).socket();
  if (st->closed) co_return;
  auto r = co_await sp->async_handshake(asio::ssl::stream_base::server, tok);
  st->socket = nullptr;
  if (std::get<0>(r)) co_return;
  co_await serve(sp, st);
}

// ---------------------------------------------------------------------------------------------
// One HTTP connection

template <class Stream>
asio::awaitable<void> TestServer::Impl::serve(std::shared_ptr<Stream> sp, std::shared_ptr<ConnState> st) {
  st->socket = &beast::get_lowest_layer(*sp).socket();
  if (st->closed) co_return;
  beast::flat_buffer buffer;
  // Beast reads into the room the buffer already has (at least 512 bytes, at most 64 KiB); the
  // body is consumed as it comes, so without this room an upload arrives 512 bytes per read.
  buffer.reserve(kReadRoom);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool linger = false;

  while (!st->closed) {
    http::request_parser<SinkBody> parser;
    parser.header_limit(64 * 1024);
    // The parser would refuse a large Content-Length while reading the header; limits are
    // applied once the request is known.
    parser.body_limit(boost::none);
    auto r4_ = co_await http::async_read_header(*sp, buffer, parser, tok);
    auto ec = std::get<0>(r4_);
    auto n = std::get<1>(r4_);
    (void)n;
    if (ec) break;
    auto* reqp = &parser.get();

    RequestRecord rec;
    rec.method = std::string((*reqp).method_string());
    rec.target = std::string((*reqp).target());
    std::string_view target = (*reqp).target();
    std::string_view raw_path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
    auto decoded = detail::percent_decode(raw_path);
    rec.path = decoded ? *decoded : std::string(raw_path);
    if (auto pairs = detail::form_decode(rec.query)) rec.query_pairs = std::move(*pairs);
    for (auto& f : (*reqp)) rec.headers.emplace_back(detail::lower(f.name_string()), std::string(f.value()));
    if (auto auth = store->authenticate(header_value((*reqp), "authorization"), true)) {
      rec.login = auth->login;
      rec.device_id = auth->device_id.value_or("");
    }
    bool keep_alive = (*reqp).keep_alive();
    bool is_test = rec.path.starts_with("/_test/");
    bool expects_continue = detail::iequals(header_value((*reqp), "expect"), "100-continue");

    std::optional<Fault> fault = is_test ? std::nullopt : take_fault(rec.method, rec.path);
    if (fault && fault->wait.count() > 0) {
      timer.expires_after(fault->wait);
      st->timer = &timer;
      co_await timer.async_wait(tok);
      st->timer = nullptr;
      if (st->closed) break;
    }
    if (fault && fault->action == Fault::Action::Stall) {
      record(std::move(rec));
      if (fault->stall_for.count() > 0) timer.expires_after(fault->stall_for);
      else timer.expires_at(asio::steady_timer::time_point::max());
      st->timer = &timer;
      co_await timer.async_wait(tok);
      st->timer = nullptr;
      break;  // a stalled request never gets an answer
    }

    if (websocket::is_upgrade((*reqp)) && !is_test && !(fault && (fault->action == Fault::Action::Respond ||
                                                              fault->action == Fault::Action::Drop))) {
      if (rec.path == "/api/ws") {
        st->socket = nullptr;
        st->timer = nullptr;
        co_await serve_ws(sp, &parser, st, std::make_shared<RequestRecord>(std::move(rec)));
        co_return;
      }
    }

    auto read_body = [&](SinkBody::Mode mode, std::size_t limit) {
      return this->read_body(sp.get(), &buffer, &parser, mode, limit, expects_continue);
    };
    auto note_body = [&] {
      auto& b = (*reqp).body();
      rec.body_size = b.size;
      rec.body_hash = b.size > 0 ? b.hash() : "";
      if (b.mode == SinkBody::Mode::Memory && b.data.size() <= kLoggedBodyLimit) rec.body = b.data;
    };
    auto length = parser.content_length();

    Reply reply;
    bool answered = false;
    if (fault && (fault->action == Fault::Action::Respond || fault->action == Fault::Action::Drop)) {
      // The request is not carried out. Its body is read when that is cheap, so that the
      // connection stays usable; otherwise the answer closes it.
      bool drain = !expects_continue && length && *length <= kDrainLimit;
      if (drain) {
        if (auto drain_ec = co_await read_body(SinkBody::Mode::Discard, kDrainLimit)) break;
        note_body();
      }
      if (fault->action == Fault::Action::Drop) {
        record(std::move(rec));
        break;
      }
      if (fault->raw_body) {
        reply.status = fault->status;
        reply.content_type = fault->content_type;
        reply.body = *fault->raw_body;
      } else {
        reply = error_reply(fault->status, fault->code, fault->message);
      }
      reply.close = !drain && !parser.is_done();
      answered = true;
    } else if (rec.method == "PUT" && raw_path.starts_with("/api/files/")) {
      // Uploads are checked before their body is read, then streamed to memory or a file.
      auto put_auth = store->authenticate(header_value((*reqp), "authorization"), false);
      auto path = detail::decode_item_path(raw_path.substr(std::string_view("/api/files/").size()));
      std::optional<ApiFailure> refusal;
      std::optional<std::string> base;
      if (has_header((*reqp), "x-tolvane-base")) base = header_value((*reqp), "x-tolvane-base");
      if (!put_auth) refusal = put_auth.error();
      else if (!path) refusal = ApiFailure{400, "invalid_path", "chemin invalide"};
      else if (!length) refusal = ApiFailure{411, "length_required", "Content-Length manquant"};
      else if (!has_header((*reqp), "x-tolvane-hash")) refusal = ApiFailure{400, "bad_request", "x-tolvane-hash manquant"};
      else if (!parse_i64(header_value((*reqp), "x-tolvane-mtime")))
        refusal = ApiFailure{400, "bad_request", "x-tolvane-mtime manquant ou invalide"};
      else if (auto c = store->check_put(*put_auth, *path, base, *length); !c) refusal = c.error();
      if (refusal) {
        bool drain = !expects_continue && length && *length <= kDrainLimit;
        if (drain) {
          if (auto refused_drain_ec = co_await read_body(SinkBody::Mode::Discard, kDrainLimit)) break;
          note_body();
        }
        reply = error_reply(*refusal);
        reply.close = !drain && !parser.is_done();
      } else {
        bool to_file = *length > options.memory_limit;
        if (to_file) (*reqp).body().file = next_blob_path();
        auto put_ec = co_await read_body(to_file ? SinkBody::Mode::File : SinkBody::Mode::Memory,
                                         std::numeric_limits<std::size_t>::max());
        note_body();
        if (put_ec || (*reqp).body().failed) {
          // A body cut short is never stored.
          (*reqp).body().discard_file();
          record(std::move(rec));
          break;
        }
        reply = handle_put_body((*reqp), *put_auth, *path, (*reqp).body());
        if (fault && fault->action == Fault::Action::DropAfter) {
          rec.status = 0;
          record(std::move(rec));
          break;
        }
      }
      answered = true;
    }

    if (!answered) {
      std::size_t limit = is_test ? kTestBodyLimit : kSmallBodyLimit;
      if (length && *length > limit) {
        reply = error_reply(413, "payload_too_large", "corps trop grand");
        reply.close = true;
      } else {
        if (auto body_ec = co_await read_body(SinkBody::Mode::Memory, limit)) break;
        note_body();
        reply = route((*reqp), rec, fault);
        if (fault && fault->action == Fault::Action::DropAfter) {
          record(std::move(rec));
          break;
        }
      }
    }

    rec.status = reply.status;
    bool keep = keep_alive && !reply.close;
    linger = reply.close;
    record(std::move(rec));
    if (!co_await write_reply(*sp, reply, keep, (*reqp).version(), fault)) break;
    if (!keep) break;
  }
  st->timer = nullptr;
  beast::error_code shut_ec;
  beast::get_lowest_layer(*sp).socket().shutdown(tcp::socket::shutdown_send, shut_ec);
  if (linger && !st->closed) {
    // The client may still be sending the body we did not read: take it in for a moment, so
    // that closing does not reset the connection before our answer is read.
    std::vector<char> sink(64 * 1024);
    std::size_t taken = 0;
    while (taken < 64u * 1024 * 1024) {
      beast::get_lowest_layer(*sp).expires_after(std::chrono::seconds(2));
      auto r7_ = co_await beast::get_lowest_layer(*sp).async_read_some(asio::buffer(sink), tok);
      auto linger_ec = std::get<0>(r7_);
      auto got = std::get<1>(r7_);
      if (linger_ec) break;
      taken += got;
    }
  }
  st->socket = nullptr;
}

template <class Stream>
asio::awaitable<beast::error_code> TestServer::Impl::read_body(Stream* stream, beast::flat_buffer* buffer,
                                                               http::request_parser<SinkBody>* parser,
                                                               SinkBody::Mode mode, std::size_t limit,
                                                               bool expects_continue) {
  parser->get().body().mode = mode;
  parser->body_limit(limit);
  if (expects_continue && !parser->is_done()) {
    http::response<http::empty_body> cont{http::status::continue_, parser->get().version()};
    auto w = co_await http::async_write(*stream, cont, tok);
    if (std::get<0>(w)) co_return std::get<0>(w);
  }
  if (parser->is_done()) co_return beast::error_code{};
  auto r = co_await http::async_read(*stream, *buffer, *parser, tok);
  co_return std::get<0>(r);
}

Reply TestServer::Impl::handle_put_body(const http::request<SinkBody>& req, const detail::Auth& auth,
                                        const std::string& path, SinkBody::value_type& body) {
  std::string expected = header_value(req, "x-tolvane-hash");
  if (body.hash() != expected) {
    body.discard_file();
    return error_reply(400, "hash_mismatch", "le contenu reçu ne correspond pas à x-tolvane-hash");
  }
  std::optional<std::string> base;
  if (has_header(req, "x-tolvane-base")) base = header_value(req, "x-tolvane-base");
  auto mtime = parse_i64(header_value(req, "x-tolvane-mtime")).value_or(0);
  auto r = store->commit_put(auth, path, base, body.to_blob(), mtime);
  if (!r) return error_reply(r.error());
  return json_reply(std::move(r->entry_json), r->created ? 201 : 200);
}

template <class Stream>
asio::awaitable<bool> TestServer::Impl::write_reply(Stream& stream, Reply& reply, bool keep_alive, unsigned version,
                                                    const std::optional<Fault>& fault) {
  if (reply.streamed) co_return co_await detail::write_update_stream(stream, reply.body, *reply.streamed, version, keep_alive);
  if (reply.blob) {
    const detail::Blob* blob = reply.blob.get();  // held by reply, which the caller keeps
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::server, "tolvane-test-server");
    res.set(http::field::content_type, "application/octet-stream");
    res.set("x-tolvane-hash", blob->hash);
    res.content_length(blob->size);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    auto r8_ = co_await http::async_write_header(stream, sr, tok);
    auto hec = std::get<0>(r8_);
    auto hn = std::get<1>(r8_);
    (void)hn;
    if (hec) co_return false;
    bool corrupt = fault && fault->action == Fault::Action::CorruptBody;
    bool truncate = fault && fault->action == Fault::Action::TruncateBody;
    std::uint64_t end = truncate ? blob->size / 2 : blob->size;
    std::string chunk;
    for (std::uint64_t off = 0; off < end;) {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - off));
      asio::const_buffer out;
      if (blob->file.empty() && !corrupt) {
        out = asio::buffer(blob->memory.data() + off, len);
      } else {
        if (!blob->read(off, len, chunk)) co_return false;
        if (corrupt)
          for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(chunk[i] ^ 0x5A);
        out = asio::buffer(chunk);
      }
      auto r9_ = co_await asio::async_write(stream, out, tok);
      auto wec = std::get<0>(r9_);
      auto wn = std::get<1>(r9_);
      (void)wn;
      if (wec) co_return false;
      off += len;
    }
    co_return !truncate;
  }
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  res.set(http::field::server, "tolvane-test-server");
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (auto& [k, v] : reply.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  auto r10_ = co_await http::async_write(stream, res, tok);
  auto sec = std::get<0>(r10_);
  auto sn = std::get<1>(r10_);
  (void)sn;
  co_return !sec;
}

// ---------------------------------------------------------------------------------------------
// WebSocket

template <class Stream>
asio::awaitable<void> TestServer::Impl::serve_ws(std::shared_ptr<Stream> sp, http::request_parser<SinkBody>* parser,
                                                 std::shared_ptr<ConnState> st, std::shared_ptr<RequestRecord> rec) {
  auto auth = store->authenticate(header_value(parser->get(), "authorization"), false);
  if (!auth) {
    Reply reply = error_reply(auth.error());
    rec->status = reply.status;
    record(std::move(*rec));
    st->socket = &beast::get_lowest_layer(*sp).socket();
    co_await write_reply(*sp, reply, false, parser->get().version(), std::nullopt);
    beast::error_code shut_ec;
    beast::get_lowest_layer(*sp).socket().shutdown(tcp::socket::shutdown_send, shut_ec);
    st->socket = nullptr;
    co_return;
  }
  auto exec = co_await asio::this_coro::executor;
  auto session = std::make_shared<WsSession<Stream>>(std::move(*sp), exec);
  session->user_id = auth->user_id;
  session->token = auth->token;
  st->socket = &beast::get_lowest_layer(session->ws).socket();
  session->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tolvane-test-server"); }));
  auto accepted = co_await session->ws.async_accept(parser->get(), tok);
  bool failed = static_cast<bool>(std::get<0>(accepted));
  rec->status = failed ? 400 : 101;
  record(std::move(*rec));
  if (failed || st->closed) {
    st->socket = nullptr;
    co_return;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(ws_mu);
    id = next_ws++;
    sockets.emplace(id, session);
  }
  ws_cv.notify_all();
  auto buffer = std::make_shared<beast::flat_buffer>();
  while (true) {
    auto r = co_await session->ws.async_read(*buffer, tok);
    if (std::get<0>(r)) break;
    buffer->consume(buffer->size());  // what clients say is not listened to
  }
  session->closed = true;
  {
    std::lock_guard lock(ws_mu);
    sockets.erase(id);
  }
  ws_cv.notify_all();
  st->socket = nullptr;
  beast::error_code cec;
  beast::get_lowest_layer(session->ws).socket().close(cec);
}

// ---------------------------------------------------------------------------------------------
// Routing

Reply TestServer::Impl::route(const http::request<SinkBody>& req, RequestRecord& rec, const std::optional<Fault>& fault) {
  std::string_view target = req.target();
  std::string_view raw_path = target.substr(0, target.find('?'));
  if (rec.path.starts_with("/_test/") && options.extra_routes) {
    RawRequest raw{rec.method, rec.target, rec.path, rec.query, rec.headers, req.body().data};
    if (auto r = options.extra_routes(raw)) {
      Reply reply;
      reply.status = r->status;
      reply.content_type = r->content_type;
      reply.body = std::move(r->body);
      return reply;
    }
  }
  if (raw_path.starts_with("/api/")) return route_api(req, rec, fault, raw_path);
  return route_pages(req, rec, raw_path);
}

Reply TestServer::Impl::route_api(const http::request<SinkBody>& req, RequestRecord& rec,
                                  const std::optional<Fault>& fault, std::string_view raw_path) {
  const std::string& m = rec.method;
  const std::string& path = rec.path;
  auto wrong_method = [] { return error_reply(405, "method_not_allowed", "méthode non permise"); };
  auto json_body = [&]() -> std::optional<Reply> {
    auto type = detail::lower(header_value(req, "content-type"));
    if (!(type == "application/json" || type.starts_with("application/json;")))
      return error_reply(415, "unsupported_media_type", "Content-Type application/json attendu");
    return std::nullopt;
  };
  const std::string& body = req.body().data;

  if (path == "/api/auth/login") {
    if (m != "POST") return wrong_method();
    if (auto r = json_body()) return *r;
    auto out = store->login(body);
    if (!out) return error_reply(out.error());
    return json_reply(std::move(*out));
  }

  bool wipe_route = path == "/api/devices/wipe" || path == "/api/devices/wiped";
  auto auth = store->authenticate(header_value(req, "authorization"), wipe_route);
  if (!auth) return error_reply(auth.error());

  if (path == "/api/auth/logout") {
    if (m != "POST") return wrong_method();
    store->logout(*auth);
    return json_reply("{}");
  }
  if (path == "/api/auth/handoff") {
    if (m != "POST") return wrong_method();
    auto out = store->handoff(*auth);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (path == "/api/me") {
    if (m != "GET") return wrong_method();
    auto out = store->me(*auth);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (raw_path.starts_with("/api/avatars/")) {
    if (m != "GET") return wrong_method();
    auto login = detail::percent_decode(raw_path.substr(std::string_view("/api/avatars/").size()));
    if (!login) return error_reply(400, "invalid_path", "chemin invalide");
    auto out = store->avatar(*login);
    if (!out) return error_reply(out.error());
    Reply r;
    r.content_type = "image/png";
    r.body = std::move(*out);
    return r;
  }
  if (path == "/api/server/info") {
    if (m != "GET") return wrong_method();
    std::optional<std::int64_t> total, free;
    struct statvfs vfs {};
    if (::statvfs(data_dir.c_str(), &vfs) == 0) {
      total = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
      free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    }
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    auto out = store->server_info(*auth, uptime, total, free);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (path == "/api/tree") {
    if (m != "GET") return wrong_method();
    auto pairs = detail::form_decode(rec.query);
    if (!pairs) return error_reply(400, "bad_request", "requête mal encodée");
    auto p = first_param(*pairs, "path");
    auto recursive = first_param(*pairs, "recursive");
    if (!p || !recursive) return error_reply(400, "bad_request", "paramètres path et recursive attendus");
    if (*recursive != "true" && *recursive != "false")
      return error_reply(400, "bad_request", "recursive doit valoir true ou false");
    detail::TreeTweaks tweaks;
    if (fault && fault->action == Fault::Action::UpperCaseHash) tweaks.upper_case_hash = true;
    if (fault && fault->action == Fault::Action::OmitEntries) tweaks.omit_glob = fault->omit;
    auto out = store->tree(*auth, *p, *recursive == "true", tweaks);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (raw_path.starts_with("/api/files/")) {
    auto p = detail::decode_item_path(raw_path.substr(std::string_view("/api/files/").size()));
    if (!p) return error_reply(400, "invalid_path", "chemin invalide");
    if (m == "GET") {
      auto blob = store->get_file(*auth, *p);
      if (!blob) return error_reply(blob.error());
      Reply r;
      r.blob = std::move(*blob);
      return r;
    }
    if (m == "DELETE") {
      std::optional<std::string> base;
      if (has_header(req, "x-tolvane-base")) base = header_value(req, "x-tolvane-base");
      auto out = store->delete_item(*auth, *p, base);
      return out ? json_reply("{}") : error_reply(out.error());
    }
    return wrong_method();
  }
  if (raw_path.starts_with("/api/dirs/")) {
    if (m != "POST") return wrong_method();
    auto p = detail::decode_item_path(raw_path.substr(std::string_view("/api/dirs/").size()));
    if (!p) return error_reply(400, "invalid_path", "chemin invalide");
    auto out = store->make_dir(*auth, *p);
    return out ? json_reply(std::move(*out), 201) : error_reply(out.error());
  }
  if (path == "/api/devices/heartbeat") {
    if (m != "POST") return wrong_method();
    if (auto r = json_body()) return *r;
    auto out = store->heartbeat(*auth, body);
    return out ? json_reply("{}") : error_reply(out.error());
  }
  if (path == "/api/devices") {
    if (m != "GET") return wrong_method();
    auto out = store->devices(*auth);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (path == "/api/devices/wipe") {
    if (m != "GET") return wrong_method();
    auto out = store->wipe_status(*auth);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (path == "/api/devices/wiped") {
    if (m != "POST") return wrong_method();
    auto out = store->wiped(*auth);
    return out ? json_reply("{}") : error_reply(out.error());
  }
  if (raw_path.starts_with("/api/devices/") && raw_path.ends_with("/answer")) {
    if (m != "POST") return wrong_method();
    std::string_view id = raw_path.substr(std::string_view("/api/devices/").size());
    id.remove_suffix(std::string_view("/answer").size());
    auto decoded = detail::percent_decode(id);
    if (!decoded || decoded->empty() || decoded->find('/') != std::string::npos)
      return error_reply(404, "not_found", "poste inconnu");
    if (auto r = json_body()) return *r;
    auto out = store->answer(*auth, *decoded, body);
    return out ? json_reply("{}") : error_reply(out.error());
  }
  if (path == "/api/notifications") {
    if (m != "GET") return wrong_method();
    auto pairs = detail::form_decode(rec.query);
    if (!pairs) return error_reply(400, "bad_request", "requête mal encodée");
    auto after = first_param(*pairs, "after");
    auto limit = first_param(*pairs, "limit");
    auto a = after ? parse_i64(*after) : std::nullopt;
    auto l = limit ? parse_i64(*limit) : std::nullopt;
    if (!a || !l) return error_reply(400, "bad_request", "paramètres after et limit attendus (entiers)");
    auto out = store->notifications(*auth, *a, *l);
    return out ? json_reply(std::move(*out)) : error_reply(out.error());
  }
  if (path == "/api/ws") return error_reply(426, "upgrade_required", "WebSocket attendu");
  return error_reply(404, "not_found", "point d'accès inconnu");
}

Reply TestServer::Impl::route_pages(const http::request<SinkBody>& req, RequestRecord& rec, std::string_view) {
  const std::string& m = rec.method;
  const std::string& path = rec.path;
  auto pairs = detail::form_decode(rec.query).value_or(std::vector<std::pair<std::string, std::string>>{});
  std::string sid = cookie_value(header_value(req, "cookie"), "tolvane_session");
  auto session_cookie = [](const std::string& id) {
    return "tolvane_session=" + id + "; Path=/; HttpOnly; SameSite=Lax";
  };

  if (path.starts_with("/updates/")) {
    if (m != "GET") return error_reply(405, "method_not_allowed", "méthode non permise");
    auto res = store->update_resource(path.substr(std::string_view("/updates/").size()));
    if (!res) return error_reply(404, "not_found", "introuvable");
    Reply r;
    r.content_type = path.ends_with(".json") ? "application/json" : "application/octet-stream";
    r.body = std::move(*res);
    r.streamed = update_streams.find(path.substr(std::string_view("/updates/").size()));
    return r;
  }
  if (path == "/auth/handoff") {
    if (m != "GET") return html_reply(detail::page_message("Méthode non permise"), 405);
    auto code = first_param(pairs, "code");
    auto next = first_param(pairs, "next").value_or("/files/");
    auto session = code ? store->redeem_handoff(*code) : std::nullopt;
    if (!session) return html_reply(detail::page_message("Code de connexion invalide ou expiré."), 403);
    Reply r = redirect(is_relative_next(next) ? next : "/files/");
    r.headers.emplace_back("set-cookie", session_cookie(*session));
    return r;
  }
  if (path == "/login") {
    auto next = first_param(pairs, "next").value_or("/files/");
    if (m == "GET") return html_reply(detail::page_login(next, false));
    if (m == "POST") {
      auto form = detail::form_decode(req.body().data).value_or(std::vector<std::pair<std::string, std::string>>{});
      auto login = first_param(form, "login").value_or("");
      auto password = first_param(form, "password").value_or("");
      auto form_next = first_param(form, "next").value_or("/files/");
      auto session = store->web_login(login, password);
      if (!session) return html_reply(detail::page_login(form_next, true), 401);
      Reply r = redirect(is_relative_next(form_next) ? form_next : "/files/");
      r.headers.emplace_back("set-cookie", session_cookie(*session));
      return r;
    }
    return html_reply(detail::page_message("Méthode non permise"), 405);
  }
  if (path == "/") return redirect("/files/");
  if (path == "/files/" || path == "/admin/") {
    if (m != "GET") return html_reply(detail::page_message("Méthode non permise"), 405);
    auto login = sid.empty() ? std::nullopt : store->session_login(sid);
    if (!login) return redirect("/login?next=" + detail::percent_encode(rec.target));
    if (path == "/admin/") return html_reply(detail::page_admin(*login));
    auto view = first_param(pairs, "view");
    auto folder = first_param(pairs, "path").value_or("");
    auto listing = store->web_listing_html(sid, folder);
    if (!listing) return html_reply(detail::page_message(listing.error().message), listing.error().status);
    auto share = first_param(pairs, "share").value_or("");
    return html_reply(detail::page_files(*login, folder, share, view && *view == "mirror", *listing));
  }
  if (auto page = detail::explorer_fixture(path, pairs)) {
    Reply r;
    r.content_type = std::move(page->content_type);
    r.body = std::move(page->body);
    r.headers = std::move(page->headers);
    return r;
  }
  return html_reply(detail::page_message("Page introuvable."), 404);
}

// ---------------------------------------------------------------------------------------------
// Public API

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestServer::~TestServer() {
  stop();
  // Contents first (they live in the data folder), then the folder itself.
  std::filesystem::path dir = impl_->data_dir;
  bool own = impl_->own_data_dir;
  impl_.reset();
  if (own && !dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

Outcome<void> TestServer::start() { return impl_->start(); }
void TestServer::stop() { impl_->stop(); }
bool TestServer::running() const { return impl_->running; }
std::uint16_t TestServer::port() const { return impl_->port; }
std::string TestServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string TestServer::ws_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/api/ws";
}
std::string TestServer::certificate_pem() const { return impl_->cert_pem; }
std::filesystem::path TestServer::certificate_file() const { return impl_->cert_file; }
std::string TestServer::instance_id() const { return impl_->instance_id; }
std::filesystem::path TestServer::data_dir() const { return impl_->data_dir; }

Outcome<void> TestServer::add_user(const UserSpec& user) { return impl_->store->add_user(user); }
Outcome<void> TestServer::set_quota(std::string_view login, std::optional<std::int64_t> q) {
  return impl_->store->set_quota(login, q);
}
Outcome<void> TestServer::set_avatar(std::string_view login, std::string bytes) {
  return impl_->store->set_avatar(login, std::move(bytes));
}
Outcome<Session> TestServer::issue_token(std::string_view login, std::string_view device_name,
                                         std::optional<std::string> device_id, bool web) {
  return impl_->store->issue_token(login, device_name, std::move(device_id), web);
}
Outcome<std::string> TestServer::add_device(std::string_view login, std::string_view name, std::string_view platform) {
  return impl_->store->add_device(login, name, platform);
}
void TestServer::revoke_token(std::string_view token) { impl_->store->revoke_token(token); }
void TestServer::revoke_device(std::string_view device_id) { impl_->store->revoke_device(device_id); }
Outcome<void> TestServer::order_wipe(std::string_view device_id, bool revoke) {
  return impl_->store->order_wipe(device_id, revoke);
}
bool TestServer::wipe_reported(std::string_view device_id) const { return impl_->store->wipe_reported(device_id); }
Outcome<void> TestServer::ask_device(std::string_view device_id, std::string question,
                                     std::optional<std::int64_t> question_at) {
  return impl_->store->ask_device(device_id, std::move(question), question_at);
}
std::vector<std::string> TestServer::device_answers(std::string_view device_id) const {
  return impl_->store->device_answers(device_id);
}
Outcome<void> TestServer::set_device_status(std::string_view device_id, std::optional<std::string> status) {
  return impl_->store->set_device_status(device_id, std::move(status));
}
std::vector<HeartbeatRecord> TestServer::heartbeats(std::string_view device_id) const {
  return impl_->store->heartbeats(device_id);
}

Outcome<ItemInfo> Actor::put(std::string_view path, std::string_view content, std::optional<std::int64_t> mtime) const {
  return server_->impl_->store->act_put(login_, device_, path, server_->impl_->blob_from(std::string(content)),
                                        mtime.value_or(detail::now_ms()));
}
Outcome<ItemInfo> Actor::mkdir(std::string_view path) const {
  return server_->impl_->store->act_mkdir(login_, device_, path);
}
Outcome<void> Actor::remove(std::string_view path) const {
  return server_->impl_->store->act_remove(login_, device_, path);
}

Outcome<std::string> TestServer::share(std::string_view owner, std::string_view folder, std::string_view to,
                                       SharePerms perms, std::optional<std::string> name) {
  return impl_->store->share(owner, folder, to, perms == SharePerms::ReadWrite, std::move(name));
}
Outcome<void> TestServer::unshare(std::string_view owner, std::string_view folder, std::string_view to) {
  return impl_->store->unshare(owner, folder, to);
}
Snapshot TestServer::snapshot(std::string_view login, std::size_t limit) const {
  return impl_->store->snapshot(login, limit);
}
std::optional<ItemInfo> TestServer::item(std::string_view login, std::string_view path) const {
  return impl_->store->item(login, path);
}
Outcome<std::string> TestServer::read_file(std::string_view login, std::string_view path) const {
  auto blob = impl_->store->file_blob(login, path);
  if (!blob) return std::unexpected(blob.error());
  auto content = (*blob)->read_all();
  if (!content) return std::unexpected("lecture du contenu impossible");
  return *content;
}

Outcome<std::int64_t> TestServer::add_notification(std::string_view login, const NotificationSpec& n) {
  return impl_->store->add_notification(login, n);
}
void TestServer::set_update_manifest(std::optional<std::string> text) { impl_->store->set_update_manifest(std::move(text)); }
void TestServer::set_update_file(std::string name, std::string bytes) {
  impl_->update_streams.clear(name);
  impl_->store->set_update_file(std::move(name), std::move(bytes));
}
void TestServer::set_update_file(std::string name, std::string bytes, UpdateFileOptions options) {
  impl_->update_streams.set(name, options);
  impl_->store->set_update_file(std::move(name), std::move(bytes));
}

std::uint64_t TestServer::inject(Fault fault) {
  std::lock_guard lock(impl_->fault_mu);
  std::uint64_t id = impl_->next_fault++;
  int remaining = fault.count;
  if (remaining == 0) return id;
  impl_->faults.push_back(FaultEntry{id, std::move(fault), remaining, 0});
  return id;
}
std::uint64_t TestServer::fault_hits(std::uint64_t id) const {
  std::lock_guard lock(impl_->fault_mu);
  auto it = impl_->fault_hits.find(id);
  return it == impl_->fault_hits.end() ? 0 : it->second;
}
void TestServer::clear_faults() {
  std::lock_guard lock(impl_->fault_mu);
  impl_->faults.clear();
}

std::vector<RequestRecord> TestServer::requests() const {
  std::lock_guard lock(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}
std::vector<RequestRecord> TestServer::requests(std::string_view method, std::string_view glob) const {
  std::lock_guard lock(impl_->log_mu);
  std::vector<RequestRecord> out;
  for (auto& r : impl_->log)
    if ((method.empty() || detail::iequals(method, r.method)) && detail::glob(glob, r.path)) out.push_back(r);
  return out;
}
void TestServer::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log.clear();
}
bool TestServer::wait_for_requests(std::string_view method, std::string_view glob, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->log_mu);
  return impl_->log_cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (auto& r : impl_->log)
      if ((method.empty() || detail::iequals(method, r.method)) && detail::glob(glob, r.path)) ++count;
    return count >= n;
  });
}
bool TestServer::wait_for_heartbeats(std::string_view device_id, std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->store->wait_heartbeats(device_id, n, timeout);
}

std::size_t TestServer::websocket_count() const {
  std::lock_guard lock(impl_->ws_mu);
  return impl_->sockets.size();
}
bool TestServer::wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->ws_mu);
  return impl_->ws_cv.wait_for(lock, timeout, [&] { return impl_->sockets.size() >= n; });
}
void TestServer::close_websockets() {
  std::lock_guard lock(impl_->ws_mu);
  for (auto& [id, s] : impl_->sockets) s->close();
}

}  // namespace tolvane::testing
