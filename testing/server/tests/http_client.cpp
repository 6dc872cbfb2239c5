#include "http_client.hpp"

#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tolvane::testing::client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs what is queued for at most `timeout`; true when it all finished.
bool run_for(asio::io_context& ioc, std::chrono::milliseconds timeout) {
  // A context that ran out of work stays stopped, and a later run would return at once without
  // restart. It also stops by itself when nothing is left to do, so stopped() tells a finished
  // operation from one still pending at the deadline.
  ioc.restart();
  ioc.run_for(timeout);
  return ioc.stopped();
}

// An empty PEM gives a null context, which the callers take as "speak plain HTTP". Otherwise the
// server's certificate must chain to the given one.
std::unique_ptr<asio::ssl::context> client_tls(const std::string& ca_pem) {
  if (ca_pem.empty()) return nullptr;
  auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ssl->add_certificate_authority(asio::buffer(ca_pem));
  ssl->set_verify_mode(asio::ssl::verify_peer);
  return ssl;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

struct HttpClient::Impl {
  // ssl_ is built from the member ca_pem_, since the parameter has been moved from by then; this
  // relies on ca_pem_ being declared before ssl_.
  Impl(std::uint16_t port, std::string ca_pem) : port_(port), ca_pem_(std::move(ca_pem)), ssl_(client_tls(ca_pem_)) {}

  // The time-out bounds one step, not the whole call: with 10 s, a first request over TLS may
  // spend 10 s each on connecting, handshake, sending and receiving, so 40 s.
  Response send(http::request<http::string_body>& req, std::chrono::milliseconds timeout) {
    // open_ stays true when the server drops an idle connection. The next request then fails, and
    // the one after it reconnects.
    if (!open_ && !connect(timeout)) return fail("connexion impossible : " + error_);
    if (tls_) return exchange_on(*tls_, req, timeout);
    return exchange_on(*plain_, req, timeout);
  }

  void close() {
    beast::error_code ec;
    if (plain_) plain_->socket().close(ec);
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    // Let aborted operations finish while what they refer to still exists.
    ioc_.restart();
    ioc_.poll();
    // The streams go after the poll above, because the aborted operations still use them. With
    // both pointers null, a second close does nothing.
    plain_.reset();
    tls_.reset();
    open_ = false;
  }

  // Leaves status at 0 and drops the connection: after a half-sent or half-read message, the next
  // request could otherwise receive the wrong answer.
  Response fail(std::string why) {
    Response r;
    r.error = std::move(why);
    close();
    return r;
  }

  bool connect(std::chrono::milliseconds timeout) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port_);
    beast::error_code ec = asio::error::would_block;
    if (ssl_) {
      tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc_, *ssl_);
      SSL_set_tlsext_host_name(tls_->native_handle(), "127.0.0.1");
      tls_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      beast::get_lowest_layer(*tls_).async_connect(ep, [&](beast::error_code e) { ec = e; });
      if (!run_for(ioc_, timeout) || ec) return note(ec);
      ec = asio::error::would_block;
      tls_->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
      if (!run_for(ioc_, timeout) || ec) return note(ec);
    } else {
      plain_ = std::make_unique<beast::tcp_stream>(ioc_);
      plain_->async_connect(ep, [&](beast::error_code e) { ec = e; });
      if (!run_for(ioc_, timeout) || ec) return note(ec);
    }
    // Counted after the TLS handshake, if there is one, so failed attempts do not show in
    // connections_made().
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
    if (!run_for(ioc_, timeout)) return fail("délai dépassé à l'envoi");
    if (ec) return fail("envoi : " + ec.message());
    std::optional<http::response_parser<http::string_body>> parser;
    do {  // interim answers (100 Continue) are skipped
      // A parser serves a single message, so an interim answer needs a fresh one for the answer
      // that follows: 100 / 100 is 1 and loops, 201 / 100 is 2 and ends.
      parser.emplace();
      // Beast's default body limit would turn a large download into an error.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      ec = asio::error::would_block;
      http::async_read(stream, buffer_, *parser, [&](beast::error_code e, std::size_t) { ec = e; });
      if (!run_for(ioc_, timeout)) return fail("délai dépassé à la réception");
      if (ec) return fail("réception : " + ec.message());
    } while (parser->get().result_int() / 100 == 1);
    auto& res = parser->get();
    r.status = static_cast<int>(res.result_int());
    // Assignment makes the last of several fields with the same name win.
    for (auto& f : res) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = std::move(res.body());
    if (!res.keep_alive()) close();
    return r;
  }

  std::uint16_t port_;
  std::string ca_pem_;
  // Members are destroyed in reverse order, so the streams go before the TLS context and
  // io_context they refer to.
  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
  // Kept between requests because a read may take in bytes beyond the end of the current answer.
  beast::flat_buffer buffer_;
  bool open_ = false;
  int connections_ = 0;
  std::string error_;
};

HttpClient::HttpClient(std::uint16_t port, std::string ca_pem)
    : impl_(std::make_unique<Impl>(port, std::move(ca_pem))) {}
HttpClient::~HttpClient() = default;

Response HttpClient::request(const std::string& method, const std::string& target, const Headers& headers,
                             const std::string& body, std::chrono::milliseconds timeout) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port_));
  req.set(http::field::user_agent, "tolvane-server-tests");
  // insert adds a field without replacing one of the same name, so a "host" passed here would be
  // sent beside the one set above.
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // An empty PUT or POST still announces Content-Length: 0, while an empty GET carries no length.
  if (!body.empty() || method == "PUT" || method == "POST") req.prepare_payload();
  return impl_->send(req, timeout);
}
Response HttpClient::send(http::request<http::string_body>& req, std::chrono::milliseconds timeout) {
  return impl_->send(req, timeout);
}
void HttpClient::close() { impl_->close(); }
int HttpClient::connections_made() const { return impl_->connections_; }

struct WsClient::Impl {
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

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

int WsClient::connect(std::uint16_t port, const std::string& token, std::string ca_pem,
                      std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec = asio::error::would_block;
  websocket::response_type res;
  // The token is captured by value because the stream keeps the decorator.
  auto decorate = [token](websocket::request_type& req) {
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  };
  if (!ca_pem.empty()) {
    s.ssl_ = client_tls(ca_pem);
    s.tls_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(s.ioc_, *s.ssl_);
    s.tls_->next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    s.tls_->set_option(websocket::stream_base::decorator(decorate));
    beast::get_lowest_layer(*s.tls_).async_connect(ep, [&](beast::error_code e) { ec = e; });
    if (!run_for(s.ioc_, timeout) || ec) return 0;
    ec = asio::error::would_block;
    s.tls_->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    if (!run_for(s.ioc_, timeout) || ec) return 0;
    ec = asio::error::would_block;
    s.tls_->async_handshake(res, "127.0.0.1", "/api/ws", [&](beast::error_code e) { ec = e; });
  } else {
    s.plain_ = std::make_unique<websocket::stream<beast::tcp_stream>>(s.ioc_);
    s.plain_->set_option(websocket::stream_base::decorator(decorate));
    beast::get_lowest_layer(*s.plain_).async_connect(ep, [&](beast::error_code e) { ec = e; });
    if (!run_for(s.ioc_, timeout) || ec) return 0;
    ec = asio::error::would_block;
    s.plain_->async_handshake(res, "127.0.0.1", "/api/ws", [&](beast::error_code e) { ec = e; });
  }
  // ec is not examined here: a refused upgrade also sets it, but res then holds the status the
  // caller wants, such as 401.
  if (!run_for(s.ioc_, timeout)) return 0;
  return static_cast<int>(res.result_int());
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  beast::flat_buffer buffer;
  beast::error_code ec = asio::error::would_block;
  auto done = [&](beast::error_code e, std::size_t) { ec = e; };
  if (s.tls_) s.tls_->async_read(buffer, done);
  else if (s.plain_) s.plain_->async_read(buffer, done);
  else return std::nullopt;
  if (!run_for(s.ioc_, timeout)) {
    // The pending read refers to buffer and ec in this frame, so it must end before returning.
    // Later reads find no stream and answer nullopt.
    s.abandon();
    return std::nullopt;
  }
  if (ec) {
    // Set for a stream error but not for a time-out, so a test can tell the two apart.
    last_error = ec;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

nlohmann::json WsClient::read_json(std::chrono::milliseconds timeout) {
  auto text = read(timeout);
  if (!text) return nullptr;
  // Text that is not JSON gives a discarded value instead of an exception; a missing message gives
  // JSON null.
  return nlohmann::json::parse(*text, nullptr, false);
}

void WsClient::close() {
  auto& s = *impl_;
  beast::error_code ec = asio::error::would_block;
  if (s.plain_) s.plain_->async_close(websocket::close_code::normal, [&](beast::error_code e) { ec = e; });
  else if (s.tls_) s.tls_->async_close(websocket::close_code::normal, [&](beast::error_code e) { ec = e; });
  // Gives the closing handshake two seconds, then drops the socket whatever the outcome.
  run_for(s.ioc_, 2s);
  s.abandon();
}

}  // namespace tolvane::testing::client
