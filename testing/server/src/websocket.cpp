// The change-event WebSockets: one session per socket with its own write queue, accepted on
// "/api/ws" with a valid token; events go to every socket of their user, and the sockets of a
// revoked token are closed.
#include <deque>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server_impl.hpp"

namespace tolvane::testing {

namespace websocket = beast::websocket;
using detail::error_reply;
using detail::header_value;

namespace {

// The queue and the flags are changed by handlers posted to exec and by the coroutines running on
// it, not directly by callers of send and close. Each posted handler and the write loop hold a
// shared_ptr, so the session outlives them.
template <class Stream>
struct WsSession : WsBase, std::enable_shared_from_this<WsSession<Stream>> {
  websocket::stream<Stream> ws;
  asio::any_io_executor exec;
  std::deque<std::string> queue;
  bool writing = false;
  bool closing = false;
  bool closed = false;

  WsSession(Stream&& s, asio::any_io_executor e) : ws(std::move(s)), exec(std::move(e)) {}

  // May be called from another thread: the text is moved into a handler on exec. Texts arriving
  // after close was asked for are dropped.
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
      // A running write loop sees the flag after its current write; only an idle session needs a
      // new loop to send the close frame.
      if (!self->writing) self->start();
    });
  }
  void start() {
    writing = true;
    asio::co_spawn(exec, write_loop(this->shared_from_this()), asio::detached);
  }
  // The single writer of the socket. WebSocket streams allow one async_write at a time, so start
  // is called only while writing is false, and the loop runs until the queue is empty, the session
  // closes or a write fails.
  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    while (!self->closed) {
      if (self->closing) {
        // Events still waiting are discarded, so nothing queued goes out ahead of the close frame.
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
      // Popped only after the write has finished, because the buffer points into this string.
      // Appending to a deque meanwhile leaves references to its elements valid.
      self->queue.pop_front();
    }
    self->writing = false;
  }
};

}  // namespace

void TestServer::Impl::publish(std::vector<detail::ChangeNote> notes) {
  // Holding the lock across send is cheap, since send only posts and does not wait for the
  // network.
  std::lock_guard lock(ws_mu);
  for (auto& note : notes)
    for (auto& [id, s] : sockets)
      if (s->user_id == note.user_id) s->send(note.text);
}

void TestServer::Impl::close_tokens(const std::vector<std::string>& tokens) {
  // A set, so each socket needs one lookup however many tokens are given.
  std::set<std::string> set(tokens.begin(), tokens.end());
  std::lock_guard lock(ws_mu);
  for (auto& [id, s] : sockets)
    if (set.contains(s->token)) s->close();
}

// Serves one socket from the token check to its end: a failed check is answered as plain HTTP,
// otherwise the stream moves into a session that is registered for events and read until it fails
// or closes.
template <class Stream>
asio::awaitable<void> TestServer::Impl::serve_ws(std::shared_ptr<Stream> sp, http::request_parser<SinkBody>* parser,
                                                 std::shared_ptr<ConnState> st, std::shared_ptr<RequestRecord> rec) {
  auto auth = store->authenticate(header_value(parser->get(), "authorization"), false);
  if (!auth) {
    Reply reply = error_reply(auth.error());
    rec->status = reply.status;
    // Recorded before the answer is written, so the record is already there when the client sees
    // the reply. rec is moved from, hence status is set first.
    record(std::move(*rec));
    st->socket = &beast::get_lowest_layer(*sp).socket();
    co_await write_reply(*sp, reply, false, parser->get().version(), std::nullopt);
    beast::error_code shut_ec;
    beast::get_lowest_layer(*sp).socket().shutdown(tcp::socket::shutdown_send, shut_ec);
    st->socket = nullptr;
    co_return;
  }
  auto exec = co_await asio::this_coro::executor;
  // From here on the stream lives in the session and *sp is moved from, so the socket pointer in
  // st is taken again from session->ws.
  auto session = std::make_shared<WsSession<Stream>>(std::move(*sp), exec);
  session->user_id = auth->user_id;
  session->token = auth->token;
  st->socket = &beast::get_lowest_layer(session->ws).socket();
  session->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tolvane-test-server"); }));
  // The upgrade request was already read by the parser, so it is handed over instead of being read
  // from the socket again.
  auto accepted = co_await session->ws.async_accept(parser->get(), tok);
  bool failed = static_cast<bool>(std::get<0>(accepted));
  rec->status = failed ? 400 : 101;
  record(std::move(*rec));
  // st->closed is checked again because it may have been set while the handshake was suspended;
  // such a session must not be registered.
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
    // Reading goes on although the content is dropped, because Beast handles pings and close
    // frames inside the read. An error, including the peer's close, ends the loop.
    auto r = co_await session->ws.async_read(*buffer, tok);
    if (std::get<0>(r)) break;
    buffer->consume(buffer->size());  // what clients say is not listened to
  }
  // Set before the session leaves the map, so that sends already posted do nothing and the write
  // loop stops at its next check.
  session->closed = true;
  {
    std::lock_guard lock(ws_mu);
    sockets.erase(id);
  }
  ws_cv.notify_all();
  // Cleared before the session can go away, so st keeps no pointer to a destroyed socket.
  st->socket = nullptr;
  beast::error_code cec;
  beast::get_lowest_layer(session->ws).socket().close(cec);
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The template body is in this source file, so both stream types are instantiated here for callers
// in other files to link against.
template asio::awaitable<void> TestServer::Impl::serve_ws<PlainStream>(std::shared_ptr<PlainStream>,
                                                                       http::request_parser<SinkBody>*,
                                                                       std::shared_ptr<ConnState>,
                                                                       std::shared_ptr<RequestRecord>);
template asio::awaitable<void> TestServer::Impl::serve_ws<TlsStream>(std::shared_ptr<TlsStream>,
                                                                     http::request_parser<SinkBody>*,
                                                                     std::shared_ptr<ConnState>,
                                                                     std::shared_ptr<RequestRecord>);

}  // namespace tolvane::testing
