#pragma once
// A small HTTP/1.1 and WebSocket client for the test server's own tests (Boost.Beast), kept
// apart from the desktop client's code on purpose. Every operation is bounded by a time-out so
// that a broken server fails a test instead of hanging it.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace tolvane::testing::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

struct Response {
  int status = 0;  // 0: no answer (see error)
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// One keep-alive connection (re-opened when the server closed it).
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string ca_pem = {}) : port_(port), ca_pem_(std::move(ca_pem)) {
    if (!ca_pem_.empty()) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      ssl_->add_certificate_authority(asio::buffer(ca_pem_));
      ssl_->set_verify_mode(asio::ssl::verify_peer);
    }
  }

  Response request(const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = {}, std::chrono::milliseconds timeout = 10s) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::user_agent, "tolvane-server-tests");
    for (auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    if (!body.empty() || method == "PUT" || method == "POST") req.prepare_payload();
    return send(req, timeout);
  }

  // Sends a request as given (for odd framings: no Content-Length, Expect, ...). No retry: a
  // failure is the test's to see.
  Response send(http::request<http::string_body>& req, std::chrono::milliseconds timeout = 10s) {
    if (!open_ && !connect(timeout)) return fail("connexion impossible : " + error_);
    return exchange(req, timeout);
  }

  void close() {
    beast::error_code ec;
    if (plain_) plain_->socket().close(ec);
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    // Let aborted operations finish while what they refer to still exists.
    ioc_.restart();
    ioc_.poll();
    plain_.reset();
    tls_.reset();
    open_ = false;
  }
  int connections_made() const { return connections_; }

 private:
  Response fail(std::string why) {
    Response r;
    r.error = std::move(why);
    close();
    return r;
  }

  bool run(std::chrono::milliseconds timeout) {
    ioc_.restart();
    ioc_.run_for(timeout);
    return ioc_.stopped();
  }

  bool connect(std::chrono::milliseconds timeout) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port_);
    beast::error_code ec = asio::error::would_block;
    if (ssl_) {
      tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc_, *ssl_);
      SSL_set_tlsext_host_name(tls_->native_handle(), "127.0.0.1");
      tls_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      beast::get_lowest_layer(*tls_).async_connect(ep, [&](beast::error_code e) { ec = e; });
      if (!run(timeout) || ec) return note(ec);
      ec = asio::error::would_block;
      tls_->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
      if (!run(timeout) || ec) return note(ec);
    } else {
      plain_ = std::make_unique<beast::tcp_stream>(ioc_);
      plain_->async_connect(ep, [&](beast::error_code e) { ec = e; });
      if (!run(timeout) || ec) return note(ec);
    }
    ++connections_;
    open_ = true;
    return true;
  }
  bool note(beast::error_code ec) {
    error_ = ec ? ec.message() : "délai dépassé";
    close();
    return false;
  }

  template <class Stream>
  Response exchange_on(Stream& stream, http::request<http::string_body>& req, std::chrono::milliseconds timeout) {
    Response r;
    beast::error_code ec = asio::error::would_block;
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
    if (!run(timeout)) return fail("délai dépassé à l'envoi");
    if (ec) return fail("envoi : " + ec.message());
    std::optional<http::response_parser<http::string_body>> parser;
    do {  // interim answers (100 Continue) are skipped
      parser.emplace();
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      ec = asio::error::would_block;
      http::async_read(stream, buffer_, *parser, [&](beast::error_code e, std::size_t) { ec = e; });
      if (!run(timeout)) return fail("délai dépassé à la réception");
      if (ec) return fail("réception : " + ec.message());
    } while (parser->get().result_int() / 100 == 1);
    auto& res = parser->get();
    r.status = static_cast<int>(res.result_int());
    for (auto& f : res) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = std::move(res.body());
    if (!res.keep_alive()) close();
    return r;
  }
  Response exchange(http::request<http::string_body>& req, std::chrono::milliseconds timeout) {
    if (tls_) return exchange_on(*tls_, req, timeout);
    return exchange_on(*plain_, req, timeout);
  }
  static std::string lower(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  std::uint16_t port_;
  std::string ca_pem_;
  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  int connections_ = 0;
  std::string error_;
};

// A WebSocket client of "/api/ws".
class WsClient {
 public:
  // Answers the handshake's HTTP status: 101 when connected.
  int connect(std::uint16_t port, const std::string& token, std::string ca_pem = {},
              std::chrono::milliseconds timeout = 10s) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec = asio::error::would_block;
    websocket::response_type res;
    auto decorate = [token](websocket::request_type& req) {
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    };
    if (!ca_pem.empty()) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      ssl_->add_certificate_authority(asio::buffer(ca_pem));
      ssl_->set_verify_mode(asio::ssl::verify_peer);
      tls_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ioc_, *ssl_);
      tls_->next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      tls_->set_option(websocket::stream_base::decorator(decorate));
      beast::get_lowest_layer(*tls_).async_connect(ep, [&](beast::error_code e) { ec = e; });
      if (!run(timeout) || ec) return 0;
      ec = asio::error::would_block;
      tls_->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
      if (!run(timeout) || ec) return 0;
      ec = asio::error::would_block;
      tls_->async_handshake(res, "127.0.0.1", "/api/ws", [&](beast::error_code e) { ec = e; });
    } else {
      plain_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
      plain_->set_option(websocket::stream_base::decorator(decorate));
      beast::get_lowest_layer(*plain_).async_connect(ep, [&](beast::error_code e) { ec = e; });
      if (!run(timeout) || ec) return 0;
      ec = asio::error::would_block;
      plain_->async_handshake(res, "127.0.0.1", "/api/ws", [&](beast::error_code e) { ec = e; });
    }
    if (!run(timeout)) return 0;
    return static_cast<int>(res.result_int());
  }

  // The next text message, or nullopt when the stream ended (or nothing came in time).
  std::optional<std::string> read(std::chrono::milliseconds timeout = 10s) {
    beast::flat_buffer buffer;
    beast::error_code ec = asio::error::would_block;
    auto done = [&](beast::error_code e, std::size_t) { ec = e; };
    if (tls_) tls_->async_read(buffer, done);
    else if (plain_) plain_->async_read(buffer, done);
    else return std::nullopt;
    if (!run(timeout)) {
      abandon();
      return std::nullopt;
    }
    if (ec) {
      last_error = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  nlohmann::json read_json(std::chrono::milliseconds timeout = 10s) {
    auto text = read(timeout);
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  void close() {
    beast::error_code ec = asio::error::would_block;
    if (plain_) plain_->async_close(websocket::close_code::normal, [&](beast::error_code e) { ec = e; });
    else if (tls_) tls_->async_close(websocket::close_code::normal, [&](beast::error_code e) { ec = e; });
    run(2s);
    abandon();
  }
  beast::error_code last_error;

 private:
  bool run(std::chrono::milliseconds timeout) {
    ioc_.restart();
    ioc_.run_for(timeout);
    return ioc_.stopped();
  }
  void abandon() {
    beast::error_code ec;
    if (plain_) beast::get_lowest_layer(*plain_).socket().close(ec);
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    ioc_.restart();
    ioc_.poll();
    plain_.reset();
    tls_.reset();
  }
  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls_;
};

}  // namespace tolvane::testing::client
