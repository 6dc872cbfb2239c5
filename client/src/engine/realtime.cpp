/*
 * Keeps a WebSocket open to the server and turns its messages into kicks. The outer loop runs one
 * session after another, with growing waits between them, until it is stopped. A session parses
 * the address, then runs a coroutine on its own single-threaded event loop: resolve, connect, TLS
 * if asked for, WebSocket handshake, then reading until the connection ends. The session blocks
 * its caller meanwhile, and a stop request ends it by stopping the event loop. The connected flag
 * goes up inside the session and comes down in the outer loop.
 */
#include "tolvane/engine/realtime.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "tolvane/records/entry.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Time allowed to open the TCP connection, as for the HTTP client; TLS and the WebSocket
// handshake get the WebSocket client's own handshake limit.
constexpr std::chrono::seconds kConnectTimeout{10};
// Applied to TLS and to the WebSocket handshake separately: once the name is resolved, a wss
// connection may take up to 10 + 30 + 30 = 70 s to open.
constexpr std::chrono::seconds kHandshakeTimeout{30};

struct WsTarget {
  bool tls = false;
  std::string host;         // for the resolver and certificate checks (no brackets)
  bool host_is_ip = false;
  std::string port;
  std::string host_header;  // host[:port] as written in the address
  std::string path;         // path and query, at least "/"
};

// Boost's texts for its own categories are English: the common ones get a French text, the
// rest a general one, and Boost's text stays in the debugging form.
std::string boost_error_text(const error_code& ec) {
  // Single codes are tested before whole categories: a truncated TLS stream belongs to a TLS
  // category and would otherwise be reported as a failed secure connection.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed)
    return "connexion fermée par le serveur";
  if (ec == beast::error::timeout) return "délai d'attente dépassé";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "serveur introuvable";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category())
    return "échec de la connexion sécurisée (TLS)";
  if (ec.category() == error_code(websocket::error::closed).category()) return "réponse WebSocket invalide du serveur";
  if (ec.category() == error_code(http::error::end_of_stream).category()) return "réponse HTTP invalide du serveur";
  return "erreur réseau";
}

Error io_error(const error_code& ec, std::string what) {
  // System codes, such as a refused connection, keep their number; the other categories get the
  // text chosen above, with Boost's own in the detail.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::system(ec.value()).context(std::move(what));
  Error e = Error::message(boost_error_text(ec));
  e.detail(fmt::format("{} {} : {}", ec.category().name(), ec.value(), ec.message()));
  return std::move(e).context(std::move(what));
}

Result<WsTarget> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    Error e = Error::message(fmt::format("adresse temps réel invalide : {}", url));
    e.detail(parsed.error().message());
    return fail(std::move(e));
  }
  const boost::urls::url_view& u = *parsed;
  WsTarget t;
  if (u.scheme_id() == boost::urls::scheme::wss) t.tls = true;
  else if (u.scheme_id() != boost::urls::scheme::ws)
    return fail(fmt::format("adresse temps réel non prise en charge : {}", url));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return fail(fmt::format("adresse temps réel invalide : {}", url));
  }
  if (t.host.empty()) return fail(fmt::format("adresse temps réel invalide : {}", url));
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

// Control characters other than tab, and DEL, cannot go into a header value.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Holds references and a view only: what they refer to must outlive the run of the event loop.
struct Session {
  const WsTarget& target;
  std::string_view token;
  const Sender<bool>& connected;
  const Sender<Kick>& kick;
  const std::optional<std::string>& device_id;

  // A change message kicks unless it carries a notification or comes from this device; a text
  // that is not a change message kicks too.
  bool kicks(std::string_view text) const {
    auto event = read_change_event(text);
    // Unreadable text becomes an empty event, which has neither notification nor device and so
    // kicks. The same happens when either side has no device id.
    ChangeEvent e = event ? std::move(*event) : ChangeEvent{};
    if (e.notification) return false;
    if (e.device_id && device_id && *e.device_id == *device_id) return false;
    return true;
  }

  template <class WsStream>
  asio::awaitable<Result<void>> talk(WsStream& ws) {
    error_code ec;
    // The deadline left from connecting or from TLS would otherwise cut the open connection; from
    // here the WebSocket stream's own timeouts apply.
    beast::get_lowest_layer(ws).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = kHandshakeTimeout;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [bearer = fmt::format("Bearer {}", token)](websocket::request_type& req) {
          req.set(http::field::authorization, bearer);
        }));
    websocket::response_type response;
    co_await ws.async_handshake(response, target.host_header, target.path,
                                asio::redirect_error(asio::use_awaitable, ec));
    // Kept apart from network errors because the server did answer: its HTTP status, 401 for
    // example, goes into the message.
    if (ec == websocket::error::upgrade_declined)
      co_return fail(fmt::format("connexion temps réel refusée par le serveur (HTTP {})", response.result_int()));
    if (ec) co_return fail(io_error(ec, "poignée de main temps réel impossible"));

    connected.send(true);
    // Changes made before the connection opened brought no message here, so each new connection
    // kicks once.
    kick.send({});

    beast::flat_buffer buffer;
    for (;;) {
      // async_read appends to the buffer; without this, each message would be read together with
      // those before it.
      buffer.clear();
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // A regular close is a success, so the outer loop reconnects without logging it.
      if (ec == websocket::error::closed) co_return Result<void>{};
      if (ec) co_return fail(io_error(ec, "lecture des messages temps réel interrompue"));
      if (!ws.got_text()) continue;  // binary messages mean nothing here
      if (kicks(beast::buffers_to_string(buffer.data()))) kick.send({});
    }
  }

  template <class WsStream>
  asio::awaitable<Result<void>> open(tcp::resolver& resolver, WsStream& ws) {
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(target.host, target.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(io_error(ec, fmt::format("résolution de {} impossible", target.host)));
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // One deadline for the whole attempt, however many addresses the name resolved to.
    tcp_layer.expires_after(kConnectTimeout);
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(io_error(ec, fmt::format("connexion à {} impossible", target.host_header)));
    // A failure here is ignored: the connection works without the option, and the next operation
    // overwrites ec.
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);

    // The plain stream has no TLS layer, so this block must not even be compiled for it.
    if constexpr (!std::is_same_v<typename WsStream::next_layer_type, beast::tcp_stream>) {
      auto& tls = ws.next_layer();
      SSL* handle = tls.native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(handle);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // The expected name has to be set before the handshake, which checks the certificate against
      // it. An IP address is compared with the certificate's addresses and is not announced to the
      // server, as that TLS extension carries host names only.
      bool named = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1
                                     : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1 &&
                                           SSL_set_tlsext_host_name(handle, target.host.c_str()) == 1;
      if (!named) co_return fail(fmt::format("nom de serveur invalide pour TLS : {}", target.host));
      tls.set_verify_mode(ssl::verify_peer);
      tcp_layer.expires_after(kHandshakeTimeout);
      co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(io_error(ec, fmt::format("connexion TLS à {} impossible", target.host_header)));
    }
    co_return co_await talk(ws);
  }
};

}  // namespace

std::string websocket_url(std::string_view server) {
  std::string url(server);
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  url += "/api/ws";
  return url;
}

Result<void> realtime_session(std::string_view url, std::string_view token, const Sender<bool>& connected,
                              const Sender<Kick>& kick, const std::optional<std::string>& device_id,
                              std::stop_token stop, const RealtimeOptions& options) {
  if (!valid_header_value(token)) return fail("jeton invalide : caractère interdit dans un en-tête");
  TRY_ASSIGN(WsTarget target, parse_target(url));
  if (stop.stop_requested()) return fail("connexion temps réel arrêtée");

  std::optional<ssl::context> tls_context;
  if (target.tls) {
    // These calls throw on failure; the error is turned into a result here. The optional CA file
    // adds to the system's authorities and does not replace them.
    try {
      tls_context.emplace(ssl::context::tls_client);
      tls_context->set_default_verify_paths();
      if (options.ca_file) tls_context->load_verify_file(options.ca_file->string());
    } catch (const boost::system::system_error& e) {
      return fail(io_error(e.code(), "contexte TLS impossible"));
    }
  }

  // Declared before everything that uses it, so that it is destroyed last.
  asio::io_context io(1);
  tcp::resolver resolver(io);
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  Session session{target, token, connected, kick, device_id};
  // Stays the answer when the coroutine did not finish or threw something that is not a
  // std::exception.
  Result<void> result = fail("connexion temps réel interrompue");
  auto done = [&](std::exception_ptr e, Result<void> r) {
    // The connection is over; timers the WebSocket stream may leave armed must not hold us.
    io.stop();
    if (!e) {
      result = std::move(r);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      result = fail(Error::message(exception_text(x)).context("connexion temps réel interrompue"));
    } catch (...) {
    }
  };
  if (target.tls) {
    secure.emplace(io, *tls_context);
    asio::co_spawn(io, session.open(resolver, *secure), done);
  } else {
    plain.emplace(io);
    asio::co_spawn(io, session.open(resolver, *plain), done);
  }
  {
    // A stop gives up at once: the loop returns, and the connection is dropped with the stream.
    std::stop_callback on_stop(stop, [&io] { io.stop(); });
    // Runs the whole connection on the calling thread. If the stop came just before, the callback
    // has already run in its constructor and this returns at once.
    io.run();
  }
  // A stop wins over whatever result the connection left.
  if (stop.stop_requested()) return fail("connexion temps réel arrêtée");
  return result;
}

void run_realtime(ApiClient client, std::optional<std::string> device_id, Sender<bool> connected, Sender<Kick> kick,
                  std::stop_token stop, RealtimeOptions options) {
  if (!client.token()) return;
  Clock& clock = options.clock ? *options.clock : Clock::real();
  const std::string url = websocket_url(client.base());
  const std::string token = *client.token();
  auto log = logger("engine");
  Duration delay = kWsBackoffStart;
  for (;;) {
    if (stop.stop_requested()) return;
    SteadyTime start = clock.now();
    Result<void> r = realtime_session(url, token, connected, kick, device_id, stop, options);
    if (stop.stop_requested()) return;  // the loop clears the flag itself when it stops
    // Sent after every attempt, even one that never connected.
    connected.send(false);
    if (!r) log->debug("temps réel indisponible : {}", r.error().render_full());
    // The time includes connecting. Short attempts wait d, 2d, 4d and so on up to the maximum, d
    // being the starting delay; a long enough connection starts again from d.
    if (clock.now() - start > kWsLongConnection) delay = kWsBackoffStart;
    if (!clock.sleep_for(delay, stop, kRealtimeWaitTag)) return;
    delay = std::min<Duration>(delay * 2, kWsBackoffMax);
  }
}

}  // namespace tolvane::engine
