#pragma once
// The server client: one ApiClient per caller, holding the server address, the bearer token and
// an HTTP connection pool of its own (libcurl). Every request is built the same way
// (api_request), sent synchronously on the calling thread, and every answer goes through one
// check (check_response) that turns a non-2xx status into an ApiError.
//
// Thread safety: an ApiClient (and its copies, which share the pool) may be used by several
// threads at once. Every send takes an optional std::stop_token; requesting a stop aborts the
// transfer promptly with an error that is not an ApiError.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/util/error.hpp"

namespace tolvane {

// The client library's version: user agent, login and heartbeat.
inline constexpr std::string_view kClientVersion = "0.1.0";
// "tolvane-client/0.1.0"
inline constexpr std::string_view kUserAgent = "tolvane-client/0.1.0";

enum class Method { Get, Post, Put, Delete };
std::string_view method_name(Method m);

namespace detail {
class HttpPool;
}

// A request whose transfer has sent and received nothing for this long is abandoned: a server
// that accepts a request and then never answers must not hold its caller for ever. A slow
// transfer that still moves is never cut.
inline constexpr std::chrono::milliseconds kDefaultStallLimit{60'000};
// The stall limit of the clients made from now on without one of their own (tests shorten it).
void set_default_stall_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds default_stall_limit();

// Settings a caller may add; production uses the defaults.
struct ApiClientOptions {
  // Extra CA certificates (PEM) to trust, for instance a test server's self-signed one.
  std::optional<std::filesystem::path> ca_file;
  // Nothing: the default stall limit when the client is made.
  std::optional<std::chrono::milliseconds> stall_limit{};
};

class ApiClient;
class ApiRequest;
// Fails only when the HTTP client cannot be created (not an ApiError).
Result<ApiClient> new_api_client(std::string_view server, std::optional<std::string> token,
                                 ApiClientOptions options = {});

class ApiClient {
 public:
  // The server address without trailing "/"; request paths are appended to it.
  const std::string& base() const { return base_; }
  const std::optional<std::string>& token() const { return token_; }

 private:
  friend Result<ApiClient> new_api_client(std::string_view, std::optional<std::string>, ApiClientOptions);
  friend class ApiRequest;
  friend ApiRequest api_request(const ApiClient&, Method, std::string_view);
  std::string base_;
  std::optional<std::string> token_;
  std::shared_ptr<detail::HttpPool> http_;
};

// An answer: status, headers of the final response (in the order received), body.
struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Where a streamed body goes. on_head runs once the answer is known to be a success (2xx),
// before any chunk (also for an empty body); on_chunk gets the body piece by piece. An error
// from either aborts the transfer and is the send's error.
struct BodySink {
  std::function<Result<void>(const Response& head)> on_head;
  std::function<Result<void>(std::string_view chunk)> on_chunk;
  // The body may run to many MiB (a file's content): read from the network in larger pieces.
  bool large = false;
};

// A request under construction: add the query, headers and body, then send it.
class ApiRequest {
 public:
  // Adds one query pair; pairs are form-encoded in the order added.
  ApiRequest& query(std::string_view key, std::string_view value);
  // Adds one header. An empty value is sent as an empty header. A value holding control
  // characters (CR, LF, NUL...) makes the send fail before anything goes out.
  ApiRequest& header(std::string_view name, std::string_view value);
  // A JSON body, sent with Content-Type "application/json".
  ApiRequest& json_body(std::string text);
  // A body streamed from an open file, read from its start; Content-Length = size. The file
  // descriptor stays the caller's and must stay open until the send returns.
  ApiRequest& file_body(int fd, std::uint64_t size);

  // Sends and reads the whole answer into memory. Fails (not an ApiError) when the request
  // cannot be built or sent or the answer's head cannot be read; an answer of any status is
  // returned as it is, for check_response.
  Result<Response> send(std::stop_token stop = {}) const;
  // Sends; the body of a 2xx answer goes to the sink chunk by chunk and is not kept, the body of
  // any other answer stays in Response::body for check_response.
  Result<Response> send_to(const BodySink& sink, std::stop_token stop = {}) const;

  Method method() const { return method_; }
  // The full URL that will be requested (base, path, then "?" and the query when there is one).
  std::string url() const;

 private:
  friend ApiRequest api_request(const ApiClient&, Method, std::string_view);
  ApiRequest() = default;
  Result<Response> perform(const BodySink* sink, std::stop_token stop) const;

  std::shared_ptr<detail::HttpPool> http_;
  Method method_ = Method::Get;
  std::string server_;  // the client's base, which failures name
  std::string url_;
  std::string query_;
  std::optional<std::string> url_error_;
  std::vector<std::pair<std::string, std::string>> headers_;
  enum class BodyKind { None, Json, File } body_kind_ = BodyKind::None;
  std::string json_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
};

// `path` starts with "/"; the URL is the base followed directly by it. A token adds
// "Authorization: Bearer {token}"; without a token no Authorization header is sent.
ApiRequest api_request(const ApiClient& client, Method method, std::string_view path);

// "Mes documents/été/a+b#c.txt" -> "Mes%20documents/%C3%A9t%C3%A9/a%2Bb%23c.txt": each
// "/"-separated piece percent-encoded (A-Z a-z 0-9 - . _ ~ kept), the slashes kept.
std::string encode_remote_path(std::string_view path);
// The whole text as one path segment: the same kept characters, "/" becomes %2F.
std::string encode_path_segment(std::string_view text);
// application/x-www-form-urlencoded, as the WHATWG URL Standard serialises it: A-Z a-z 0-9
// * - . _ kept, space as "+", every other byte as %XX.
std::string form_encode(std::string_view text);

// The JSON body of an error answer.
struct ApiErrorBody {
  std::string error;
  std::string message;
};
Result<ApiErrorBody> read_api_error_body(std::string_view text);

// The body as text: the Content-Type charset (utf-8 when absent or unknown), a byte-order mark
// taking precedence; malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// 200..299: the answer unchanged. Otherwise an ApiError with the status and, from the body,
// "error"/"message" when it reads as an ApiErrorBody, else code "http" and the whole text.
Result<Response> check_response(Response response);

}  // namespace tolvane
