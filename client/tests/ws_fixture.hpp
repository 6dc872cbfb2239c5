/*
 * One background thread runs the io_context: the accept loop starts a coroutine for each
 * connection it does not stall, which goes through TLS if set, checks the HTTP upgrade request,
 * then reads until the session ends. Test threads post their sends and closes to that thread and
 * read mutex-guarded copies of the counters. A push reaches just the sessions registered when the
 * posted work runs, so a test waits for the opening first. Each session queues its outgoing
 * messages behind a single writer.
 */
#pragma once
// A small WebSocket server on 127.0.0.1 for the realtime listener's tests: it checks the bearer
// token, lets a test push text or binary messages, close or drop every connection, refuse or
// stall handshakes, and counts what happened. Plain or TLS (certificate made by the openssl
// command for the run).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_support.hpp"

namespace tolvane::testing_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for `san` (for instance "IP:127.0.0.1" or "DNS:example.invalid").
struct Certificate {
  std::filesystem::path cert, key;
  // The host goes in subjectAltName because that is where TLS clients look for it, and -nodes
  // leaves the key unencrypted so that it loads without a password.
  static Certificate make(const std::filesystem::path& dir, const std::string& san) {
    Certificate c{dir / "cert.pem", dir / "key.pem"};
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=tolvane-test"
                " -addext subjectAltName=" + san + " -keyout " + c.key.string() + " -out " + c.cert.string() + " 2>&1");
    return c;
  }
};

class WsFixture {
 public:
  // Read for each new connection: stall takes effect on accept, refuse once the request is read.
  // Sessions already open are not touched by a change.
  enum class Mode { accept, refuse, stall };

  struct Options {
    std::string token = "jeton-de-test";
    std::optional<Certificate> tls;
  };

  explicit WsFixture(Options options) : options_(std::move(options)), acceptor_(io_) {
    if (options_.tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.tls->cert.string());
      tls_->use_private_key_file(options_.tls->key.string(), ssl::context::pem);
    }
    // Port 0 lets the kernel choose a free one, read back after the bind. The socket listens
    // before the constructor returns, so a client can connect at once.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  WsFixture() : WsFixture(Options{}) {}
  ~WsFixture() {
    // Connections and stalled sockets belong to the io thread, so the cleanup runs there. stop()
    // makes run() return even with sessions still waiting, and the join keeps the members alive
    // until the thread is gone.
    asio::post(io_, [this] {
      error_code ec;
      acceptor_.close(ec);
      for (auto& c : conns_) c->drop();
      stalled_.clear();
      io_.stop();
    });
    thread_.join();
  }

  std::string base_url() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  void set_mode(Mode m) { mode_ = m; }

  void send_text(std::string text) { post_all([t = std::move(text)](Conn& c) { c.send(true, t); }); }
  void send_binary(std::string bytes) { post_all([t = std::move(bytes)](Conn& c) { c.send(false, t); }); }
  // A WebSocket close message to every client.
  void close_all() { post_all([](Conn& c) { c.close(); }); }
  // Cuts every connection without a close message.
  void drop_all() { post_all([](Conn& c) { c.drop(); }); }

  struct Counts {
    std::size_t accepted = 0;   // TCP connections
    std::size_t opened = 0;     // WebSocket sessions
    std::size_t ended = 0;      // sessions over (closed by either side)
    std::size_t refused = 0;    // handshakes answered with an error status
  };
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // The client may learn of its connection before the server has taken note of it: tests wait
  // for this before pushing messages or closing.
  bool wait_opened(std::size_t n) const {
    // The count never goes down, so a test of a reconnection waits for 2 to see the second
    // session.
    return wait_for([n](const Counts& c) { return c.opened >= n; });
  }
  // Guarded only so that a broken client cannot hang the suite.
  bool wait_for(std::function<bool(const Counts&)> pred) const {
    // `pred` runs with mutex_ held, so it must judge by its argument and not call counts(), which
    // would lock again. False means that 20 seconds went by.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(counts_); });
  }

 private:
  using error_code = boost::system::error_code;

  // Hides the stream type, so that plain and TLS sessions share one list.
  struct Conn {
    virtual ~Conn() = default;
    virtual void send(bool text, std::string data) = 0;
    virtual void close() = 0;
    virtual void drop() = 0;
  };

  template <class WsStream>
  struct ConnOf final : Conn, std::enable_shared_from_this<ConnOf<WsStream>> {
    explicit ConnOf(WsStream s) : ws(std::move(s)) {}
    WsStream ws;
    std::deque<std::pair<int, std::string>> out;  // 0 binary, 1 text, 2 close
    bool writing = false;

    void send(bool text, std::string data) override { push(text ? 1 : 0, std::move(data)); }
    void close() override { push(2, {}); }
    void drop() override {
      // Closing the TCP socket under the stream skips both the close message and the TLS shutdown;
      // the pending read then fails and serve() counts the session as ended.
      error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    }
    void push(int kind, std::string data) {
      out.emplace_back(kind, std::move(data));
      // Beast allows one write at a time on a stream, so messages queue here and a writer is
      // started only when none is running.
      if (!writing) {
        writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
      }
    }
    // Static with `self` by value: the shared pointer lives in the coroutine and keeps the
    // connection alive after serve() has dropped its own.
    static asio::awaitable<void> write_loop(std::shared_ptr<ConnOf> self) {
      error_code ec;
      while (!self->out.empty()) {
        // The data moves into the coroutine since asio::buffer does not own it and it must last
        // until the write completes.
        auto [kind, data] = std::move(self->out.front());
        self->out.pop_front();
        if (kind == 2) {
          co_await self->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        } else {
          self->ws.text(kind == 1);
          co_await self->ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) break;
      }
      // When the loop ends on an empty queue, nothing suspends between that check and this line,
      // so on the single io thread no push can slip in between and be left without a writer.
      self->writing = false;
    }
  };

  template <class F>
  void post_all(F f) {
    asio::post(io_, [this, f = std::move(f)] {
      for (auto& c : conns_) f(*c);
    });
  }

  void bump(std::function<void(Counts&)> f) {
    {
      std::lock_guard lock(mutex_);
      f(counts_);
    }
    cv_.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      bump([](Counts& c) { ++c.accepted; });
      if (mode_ == Mode::stall) {
        stalled_.push_back(std::move(socket));  // open, never answered
        continue;
      }
      if (tls_) asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
      else asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string auth(req[http::field::authorization]);
    {
      // Noted before any check, so refused handshakes show up in these lists too.
      std::lock_guard lock(mutex_);
      authorizations_.push_back(auth);
      targets_.emplace_back(req.target());
    }
    int status = 0;
    // Refuse mode wins over the token: even the right one gets 503. Otherwise a wrong token gets
    // 401, and a request that is no upgrade gets 400.
    if (mode_ == Mode::refuse) status = 503;
    else if (auth != "Bearer " + options_.token) status = 401;
    if (status != 0 || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{static_cast<http::status>(status ? status : 400), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":"unauthorized","message":"jeton refusé"})";
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      bump([](Counts& c) { ++c.refused; });
      co_return;
    }
    using Ws = websocket::stream<Stream>;
    auto conn = std::make_shared<ConnOf<Ws>>(Ws(std::move(stream)));
    co_await conn->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Registered before the count rises, so once wait_opened() has seen this session, a push
    // reaches it if it is still open.
    conns_.push_back(conn);
    bump([](Counts& c) { ++c.opened; });
    beast::flat_buffer in;
    for (;;) {
      // Incoming messages are thrown away, but a read must stay pending: it is what answers pings
      // and close messages and notices the end of the connection.
      co_await conn->ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      in.clear();
    }
    std::erase(conns_, conn);
    bump([](Counts& c) { ++c.ended; });
  }

  Options options_;
  asio::io_context io_{1};
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_ = Mode::accept;
  std::vector<std::shared_ptr<Conn>> conns_;  // io thread only
  std::vector<tcp::socket> stalled_;          // io thread only
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Counts counts_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace tolvane::testing_ws
