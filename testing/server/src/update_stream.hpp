/*
 * Keeps delivery options per file name and writes a body according to them. UpdateStreams is a
 * locked map that hands out copies, so a transfer already running keeps the options it was started
 * with. write_update_stream sends the header first, then the body piece by piece, and reports a
 * broken connection by its return value.
 */
#pragma once
// Update files served in measured steps: with or without a Content-Length (then chunked), in
// chunks of a set size with a pause between them, so that a client's progress can be watched.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "tolvane/testing/test_server.hpp"

namespace tolvane::testing::detail {

class UpdateStreams {
 public:
  void set(const std::string& name, UpdateFileOptions options) {
    std::lock_guard lock(mutex_);
    options_[name] = options;
  }
  void clear(const std::string& name) {
    std::lock_guard lock(mutex_);
    options_.erase(name);
  }
  // Returns a copy made under the lock, so the caller holds no reference into the map; nullopt
  // means no options are set for the name.
  std::optional<UpdateFileOptions> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = options_.find(name);
    return it == options_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, UpdateFileOptions> options_;
};

// Writes a 200 answer of `body` as `options` say; false when the connection failed.
template <class Stream>
boost::asio::awaitable<bool> write_update_stream(Stream& stream, const std::string& body, const UpdateFileOptions& options,
                                                 unsigned version, bool keep_alive) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  // Errors arrive as the first tuple element instead of an exception, which is why each write is
  // tested with std::get<0>.
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  // The body type is empty because the serializer sends only the header; the body bytes follow
  // through separate writes. Both body and options are references and must live until the
  // coroutine ends.
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::server, "tolvane-test-server");
  res.set(http::field::content_type, "application/octet-stream");
  if (options.content_length) res.content_length(body.size());
  else res.chunked(true);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{res};
  if (std::get<0>(co_await http::async_write_header(stream, sr, tok))) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A chunk of 0 means the whole body in one piece. With an empty body step is 0 too, but the loop
  // then never runs.
  std::size_t step = options.chunk == 0 ? body.size() : options.chunk;
  for (std::size_t off = 0; off < body.size(); off += step) {
    // Pauses lie between pieces only, not before the first or after the last. Ten bytes in chunks
    // of 4 go out as 4, 4 and 2 with two pauses.
    if (off > 0 && options.pace.count() > 0) {
      timer.expires_after(options.pace);
      co_await timer.async_wait(tok);
    }
    // The last piece may be shorter than step; the buffer only points into body.
    auto piece = asio::buffer(body.data() + off, std::min(step, body.size() - off));
    bool failed = options.content_length ? static_cast<bool>(std::get<0>(co_await asio::async_write(stream, piece, tok)))
                                         : static_cast<bool>(std::get<0>(co_await asio::async_write(stream, http::make_chunk(piece), tok)));
    if (failed) co_return false;
  }
  // A chunked answer ends with the zero-size chunk, even for an empty body; without it the client
  // would keep waiting for more.
  if (!options.content_length && std::get<0>(co_await asio::async_write(stream, http::make_chunk_last(), tok)))
    co_return false;
  co_return true;
}

}  // namespace tolvane::testing::detail
