#pragma once
// The state behind a TestServer, shared by its pieces: listener.cpp (start, stop, accepting),
// connection.cpp (one HTTP connection: faults, uploads, replies), websocket.cpp (the change-event
// sockets), routes.cpp with api_routes.cpp and page_routes.cpp (what each request does), and
// test_server.cpp (the public API, the request log and the faults).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "blob.hpp"
#include "http_messages.hpp"
#include "store.hpp"
#include "tolvane/testing/test_server.hpp"
#include "update_stream.hpp"

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using detail::BlobPtr;
using detail::Reply;
using detail::SinkBody;

inline constexpr auto tok = asio::as_tuple(asio::use_awaitable);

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

  std::mutex hook_mu;
  std::shared_ptr<const TestServer::RequestHook> request_hook;
  void run_request_hook(const RequestRecord& rec);

  mutable std::mutex fault_mu;
  std::list<FaultEntry> faults;
  std::map<std::uint64_t, std::uint64_t> fault_hits;
  std::uint64_t next_fault = 1;

  explicit Impl(ServerOptions opts);

  // ---- change events and WebSockets (websocket.cpp)
  void publish(std::vector<detail::ChangeNote> notes);
  void close_tokens(const std::vector<std::string>& tokens);

  // ---- request log, faults and stored contents (test_server.cpp)
  void record(RequestRecord rec);
  std::optional<Fault> take_fault(std::string_view method, std::string_view path);
  BlobPtr blob_from(std::string content);
  std::filesystem::path next_blob_path();

  // ---- networking (listener.cpp, connection.cpp, websocket.cpp)
  Outcome<void> start();
  void stop();
  asio::awaitable<void> accept_loop();
  // Streams and requests travel as shared pointers: GCC 12 mishandles class-type parameters
  // and reference locals of coroutines. The stream templates are instantiated for a plain and a
  // TLS stream where they are defined.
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
  Reply handle_put_body(const detail::Request& req, const detail::Auth& auth, const std::string& path,
                        SinkBody::value_type& body);

  // ---- what a request does (routes.cpp)
  Reply route(const detail::Request& req, RequestRecord& rec, const std::optional<Fault>& fault);
};

}  // namespace tolvane::testing
