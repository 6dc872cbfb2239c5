// One HTTP connection: requests read one after another on a keep-alive connection, the fault a
// request meets, uploads checked before their body is read and then streamed to memory or a file,
// the other requests handed to the routes, and replies written (file downloads streamed).
#include <limits>

#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "server_impl.hpp"
#include "text.hpp"

namespace tolvane::testing {

namespace websocket = beast::websocket;
using detail::ApiFailure;
using detail::error_reply;
using detail::has_header;
using detail::header_value;
using detail::json_reply;
using detail::parse_i64;

namespace {

constexpr std::size_t kSmallBodyLimit = 1024 * 1024;          // JSON bodies and the like
constexpr std::size_t kTestBodyLimit = 1024ull * 1024 * 1024;  // "/_test/" controls (update packages)
constexpr std::size_t kDrainLimit = 1024 * 1024;  // refused uploads up to this are read to keep the connection
// A longer body is recorded by size and hash alone, without its text.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kReadRoom = 64 * 1024;

}  // namespace

// Runs a connection from its first request to its shutdown. Each turn of the loop reads a header,
// fills a record, applies a fault, obtains a reply and writes it; leaving the loop by break leads
// to the shutdown below. The socket and timer pointers in st refer to objects this coroutine keeps
// alive, so they are reset when no longer usable.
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

  // The parser is new for each request, but the buffer outlives the turn: it may already hold the
  // first bytes of the next request.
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
    // A path that does not decode is kept as it was sent, so the request can still be recorded and
    // answered.
    auto decoded = detail::percent_decode(raw_path);
    rec.path = decoded ? *decoded : std::string(raw_path);
    if (auto pairs = detail::form_decode(rec.query)) rec.query_pairs = std::move(*pairs);
    for (auto& f : (*reqp)) rec.headers.emplace_back(detail::lower(f.name_string()), std::string(f.value()));
    // This lookup only fills in the record; a failed one refuses nothing here.
    if (auto auth = store->authenticate(header_value((*reqp), "authorization"), true)) {
      rec.login = auth->login;
      rec.device_id = auth->device_id.value_or("");
    }
    bool keep_alive = (*reqp).keep_alive();
    bool is_test = rec.path.starts_with("/_test/");
    bool expects_continue = detail::iequals(header_value((*reqp), "expect"), "100-continue");

    // Control requests skip the hook and the faults, so a test can still steer the server while a
    // fault covers other paths.
    if (!is_test) run_request_hook(rec);
    std::optional<Fault> fault = is_test ? std::nullopt : take_fault(rec.method, rec.path);
    // The delay comes before any action, so it combines with all of them. The timer is reachable
    // through st only during the wait, and closed is checked again because the connection may have
    // been closed meanwhile.
    if (fault && fault->wait.count() > 0) {
      timer.expires_after(fault->wait);
      st->timer = &timer;
      co_await timer.async_wait(tok);
      st->timer = nullptr;
      if (st->closed) break;
    }
    if (fault && fault->action == Fault::Action::Stall) {
      record(std::move(rec));
      // Without a duration the timer never expires by itself; the wait then lasts until it is
      // cancelled.
      if (fault->stall_for.count() > 0) timer.expires_after(fault->stall_for);
      else timer.expires_at(asio::steady_timer::time_point::max());
      st->timer = &timer;
      co_await timer.async_wait(tok);
      st->timer = nullptr;
      break;  // a stalled request never gets an answer
    }

    // Respond and Drop faults win over an upgrade and are handled further down. An upgrade request
    // for a path other than "/api/ws" goes on as an ordinary request.
    if (websocket::is_upgrade((*reqp)) && !is_test && !(fault && (fault->action == Fault::Action::Respond ||
                                                              fault->action == Fault::Action::Drop))) {
      if (rec.path == "/api/ws") {
        // The WebSocket side takes over the stream and the record; returning afterwards skips the
        // HTTP shutdown at the end of this function.
        st->socket = nullptr;
        st->timer = nullptr;
        co_await serve_ws(sp, &parser, st, std::make_shared<RequestRecord>(std::move(rec)));
        co_return;
      }
    }

    auto read_body = [&](SinkBody::Mode mode, std::size_t limit) {
      return this->read_body(sp.get(), &buffer, &parser, mode, limit, expects_continue);
    };
    // Has to run after the body is read and before rec is moved into the log. A 70 KiB body, for
    // example, leaves its size and hash but no text.
    auto note_body = [&] {
      auto& b = (*reqp).body();
      rec.body_size = b.size;
      rec.body_hash = b.size > 0 ? b.hash() : "";
      if (b.mode == SinkBody::Mode::Memory && b.data.size() <= kLoggedBodyLimit) rec.body = b.data;
    };
    // Empty when the request announces no Content-Length, as with a chunked body.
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
      // A request with no body is not drained either, but its parser is already done, so the
      // connection can stay open.
      reply.close = !drain && !parser.is_done();
      answered = true;
    } else if (rec.method == "PUT" && raw_path.starts_with("/api/files/")) {
      // Uploads are checked before their body is read, then streamed to memory or a file.
      auto put_auth = store->authenticate(header_value((*reqp), "authorization"), false);
      // Works on the path still percent-encoded, not on rec.path, so that it is not decoded twice.
      auto path = detail::decode_item_path(raw_path.substr(std::string_view("/api/files/").size()));
      std::optional<ApiFailure> refusal;
      std::optional<std::string> base;
      // An absent header stays distinct from an empty one: the first gives no base, the second an
      // empty string.
      if (has_header((*reqp), "x-tolvane-base")) base = header_value((*reqp), "x-tolvane-base");
      // The order matters: check_put comes last because it dereferences the authentication, the
      // path and the length, which the earlier branches have shown to be present.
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
        // A body of exactly memory_limit bytes still stays in memory; one byte more sends it to a
        // file.
        bool to_file = *length > options.memory_limit;
        // The path must be set before the read starts, because the reader opens it when the first
        // byte arrives.
        if (to_file) (*reqp).body().file = next_blob_path();
        // The parser's own limit is lifted here: the announced length has already been through
        // check_put.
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
        // The upload has already been through the store at this point; the client just never
        // learns the outcome, and status 0 in the record marks that.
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
      // The announced length is enough to refuse, so the body is left unread and the connection
      // has to close after the answer.
      if (length && *length > limit) {
        reply = error_reply(413, "payload_too_large", "corps trop grand");
        reply.close = true;
      } else {
        // A body without an announced length meets the limit only here, while being read; going
        // over it ends the connection without an answer.
        if (auto body_ec = co_await read_body(SinkBody::Mode::Memory, limit)) break;
        note_body();
        reply = route((*reqp), rec, fault);
        // As for uploads, the route has done its work before the connection is dropped.
        if (fault && fault->action == Fault::Action::DropAfter) {
          record(std::move(rec));
          break;
        }
      }
    }

    rec.status = reply.status;
    bool keep = keep_alive && !reply.close;
    // Lingering is for replies that force a close, where unread body bytes may be on their way; a
    // client that merely asked to close needs none.
    linger = reply.close;
    // Recorded before the reply is written, so a client that holds its answer can already find the
    // request in the log.
    record(std::move(rec));
    if (!co_await write_reply(*sp, reply, keep, (*reqp).version(), fault)) break;
    if (!keep) break;
  }
  st->timer = nullptr;
  beast::error_code shut_ec;
  // Only the sending side is closed: the client sees the end of the answer while the server can
  // still receive.
  beast::get_lowest_layer(*sp).socket().shutdown(tcp::socket::shutdown_send, shut_ec);
  if (linger && !st->closed) {
    // The client may still be sending the body we did not read: take it in for a moment, so
    // that closing does not reset the connection before our answer is read.
    std::vector<char> sink(64 * 1024);
    std::size_t taken = 0;
    // Bounded twice: at about 64 MiB in total and two seconds for each read. It reads below TLS,
    // so encrypted bytes are thrown away undecoded.
    while (taken < 64u * 1024 * 1024) {
      beast::get_lowest_layer(*sp).expires_after(std::chrono::seconds(2));
      auto r7_ = co_await beast::get_lowest_layer(*sp).async_read_some(asio::buffer(sink), tok);
      auto linger_ec = std::get<0>(r7_);
      auto got = std::get<1>(r7_);
      if (linger_ec) break;
      taken += got;
    }
  }
  // The stream may be destroyed once this coroutine ends, so st must not keep pointing into it.
  st->socket = nullptr;
}

template <class Stream>
asio::awaitable<beast::error_code> TestServer::Impl::read_body(Stream* stream, beast::flat_buffer* buffer,
                                                               http::request_parser<SinkBody>* parser,
                                                               SinkBody::Mode mode, std::size_t limit,
                                                               bool expects_continue) {
  // Mode and limit have to be in place before the first body byte is parsed, since the reader
  // consults the mode on each write.
  parser->get().body().mode = mode;
  parser->body_limit(limit);
  // The interim answer goes out only when the body is really wanted; a refused upload gets its
  // final status instead.
  if (expects_continue && !parser->is_done()) {
    http::response<http::empty_body> cont{http::status::continue_, parser->get().version()};
    auto w = co_await http::async_write(*stream, cont, tok);
    if (std::get<0>(w)) co_return std::get<0>(w);
  }
  // A request without a body is complete after its header, and nothing remains to be read.
  if (parser->is_done()) co_return beast::error_code{};
  auto r = co_await http::async_read(*stream, *buffer, *parser, tok);
  co_return std::get<0>(r);
}

Reply TestServer::Impl::handle_put_body(const http::request<SinkBody>& req, const detail::Auth& auth,
                                        const std::string& path, SinkBody::value_type& body) {
  std::string expected = header_value(req, "x-tolvane-hash");
  // Plain string comparison against lower-case hex, so the same hash sent in upper case counts as
  // a mismatch.
  if (body.hash() != expected) {
    body.discard_file();
    return error_reply(400, "hash_mismatch", "le contenu reçu ne correspond pas à x-tolvane-hash");
  }
  std::optional<std::string> base;
  if (has_header(req, "x-tolvane-base")) base = header_value(req, "x-tolvane-base");
  // On the upload path serve() has already refused a missing or malformed time, so the 0 is only a
  // fallback.
  auto mtime = parse_i64(header_value(req, "x-tolvane-mtime")).value_or(0);
  // to_blob() moves the content out of body, so the hash check has to come first. If the store
  // keeps no reference, the Blob's destructor removes the file.
  auto r = store->commit_put(auth, path, base, body.to_blob(), mtime);
  if (!r) return error_reply(r.error());
  return json_reply(std::move(r->entry_json), r->created ? 201 : 200);
}

// Sends a reply in one of three ways: an update stream, a Blob in pieces, or a string body in one
// message. The result tells serve() whether the connection can carry another request.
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
    // The full size is announced even when the body will be truncated, so the client can tell that
    // bytes are missing. The hash header likewise stays that of the intact content when the body
    // is corrupted.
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
    // Integer division: a 5-byte file is cut after 2 bytes, and a 1-byte file sends none.
    std::uint64_t end = truncate ? blob->size / 2 : blob->size;
    std::string chunk;
    for (std::uint64_t off = 0; off < end;) {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - off));
      asio::const_buffer out;
      // Content in memory is sent straight from the Blob without a copy. Corruption needs the copy
      // in chunk, because the Blob is shared and must not change.
      if (blob->file.empty() && !corrupt) {
        out = asio::buffer(blob->memory.data() + off, len);
      } else {
        if (!blob->read(off, len, chunk)) co_return false;
        // Flips bits in the first byte of every 4096, so even a one-byte body differs from its
        // hash. XOR with a non-zero value always changes the byte.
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
    // After a truncated body the client still expects the rest, so the connection cannot be
    // reused.
    co_return !truncate;
  }
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  res.set(http::field::server, "tolvane-test-server");
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  // insert() keeps earlier fields of the same name, so a header may be repeated; set() would
  // replace them.
  for (auto& [k, v] : reply.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  res.body() = std::move(reply.body);
  // Computes Content-Length from the body, which therefore has to be in place already.
  res.prepare_payload();
  auto r10_ = co_await http::async_write(stream, res, tok);
  auto sec = std::get<0>(r10_);
  auto sn = std::get<1>(r10_);
  (void)sn;
  co_return !sec;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The template bodies live in this source file, so the plain and TLS versions are instantiated
// here for callers elsewhere to link against.
template asio::awaitable<void> TestServer::Impl::serve<PlainStream>(std::shared_ptr<PlainStream>,
                                                                    std::shared_ptr<ConnState>);
template asio::awaitable<void> TestServer::Impl::serve<TlsStream>(std::shared_ptr<TlsStream>,
                                                                  std::shared_ptr<ConnState>);
template asio::awaitable<bool> TestServer::Impl::write_reply<PlainStream>(PlainStream&, Reply&, bool, unsigned,
                                                                          const std::optional<Fault>&);
template asio::awaitable<bool> TestServer::Impl::write_reply<TlsStream>(TlsStream&, Reply&, bool, unsigned,
                                                                        const std::optional<Fault>&);

}  // namespace tolvane::testing
