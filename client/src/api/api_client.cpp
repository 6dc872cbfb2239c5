/*
 * Builds HTTP requests to one server, hands them to a pool of curl transfers and turns refused
 * answers into errors. new_api_client creates the pool, api_request copies the server address,
 * token and pool into a request, and query, header and the body calls fill it in. perform then
 * checks the address and headers before anything is sent, describes the exchange in a Transfer
 * that points into the request, and waits for the result. A status such as 404 is still a
 * successful Response from send; check_response is the step that makes it an Error.
 */
#include "tolvane/api/api_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/http_pool.hpp"
#include "api/transport_error.hpp"
#include "util/ascii.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Fixed ASCII ranges, so the locale plays no part and bytes from 0x80 up never count as letters;
// the encoders escape them.
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Writes one byte as '%' and two upper-case hex digits, high half first: 0xE9 gives "%E9". A
// multi-byte UTF-8 character becomes one such group per byte.
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// RFC 9110 token characters, for header names.
bool is_token_char(unsigned char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Control characters (tab aside) would let a value end the header or the request early.
bool is_safe_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

using json::Presence;
// Both fields are marked required: without either one, check_response falls back to the raw text.
constexpr json::Field<ApiErrorBody> kErrorBodyFields[] = {
    {"error", Presence::Required,
     [](json::Reader& r, ApiErrorBody& b) -> Result<void> {
       TRY_ASSIGN(b.error, r.string());
       return {};
     }},
    {"message", Presence::Required,
     [](json::Reader& r, ApiErrorBody& b) -> Result<void> {
       TRY_ASSIGN(b.message, r.string());
       return {};
     }},
};

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

Result<ApiClient> new_api_client(std::string_view server, std::optional<std::string> token, ApiClientOptions options) {
  TRY_ASSIGN(auto pool, detail::HttpPool::create(options));
  ApiClient client;
  std::string_view base = server;
  while (base.ends_with('/')) base.remove_suffix(1);
  client.base_ = std::string(base);
  client.token_ = std::move(token);
  client.http_ = std::move(pool);
  return client;
}

// Names compare without regard to ASCII case. With duplicates the first one wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

ApiRequest api_request(const ApiClient& client, Method method, std::string_view path) {
  ApiRequest req;
  req.http_ = client.http_;
  req.method_ = method;
  req.server_ = client.base_;
  // The path is appended as given: the caller encodes it, starts it with '/' and leaves the query
  // to query().
  req.url_ = client.base_ + std::string(path);
  if (client.token_) req.headers_.emplace_back("Authorization", "Bearer " + *client.token_);
  return req;
}

// Encodes both halves and joins pairs in call order: "a b" with "c&d" adds "a+b=c%26d". Repeated
// keys are kept.
ApiRequest& ApiRequest::query(std::string_view key, std::string_view value) {
  if (!query_.empty()) query_ += '&';
  query_ += form_encode(key);
  query_ += '=';
  query_ += form_encode(value);
  return *this;
}

// Nothing is checked here; a bad name or value makes the later send fail.
ApiRequest& ApiRequest::header(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

ApiRequest& ApiRequest::json_body(std::string text) {
  body_kind_ = BodyKind::Json;
  json_ = std::move(text);
  return *this;
}

// The descriptor is not duplicated, so it must stay open until send returns. The upload reads by
// absolute offset from 0, whatever the file position; bytes beyond size are not sent, and a file
// that ends sooner fails the transfer.
ApiRequest& ApiRequest::file_body(int fd, std::uint64_t size) {
  body_kind_ = BodyKind::File;
  fd_ = fd;
  file_size_ = size;
  return *this;
}

std::string ApiRequest::url() const { return query_.empty() ? url_ : url_ + "?" + query_; }

Result<Response> ApiRequest::send(std::stop_token stop) const { return perform(nullptr, std::move(stop)); }

Result<Response> ApiRequest::send_to(const BodySink& sink, std::stop_token stop) const {
  return perform(&sink, std::move(stop));
}

// With a sink, a 2xx body goes to it in chunks; a refused answer's body still collects in the
// Response, where check_response can read it.
Result<Response> ApiRequest::perform(const BodySink* sink, std::stop_token stop) const {
  if (!http_) return fail("client HTTP absent");
  detail::Transfer t;
  t.method = method_;
  t.url = url();
  t.server = server_;
  // The URL must parse before anything is sent.
  {
    CURLU* u = curl_url();
    if (!u) return fail("client HTTP : mémoire insuffisante");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, t.url.c_str(), CURLU_PATH_AS_IS);
    curl_url_cleanup(u);
    // The address as configured, never the request's path: the person knows the one, not the other.
    if (rc != CURLUE_OK) return fail(detail::malformed_address_error(server_, rc));
  }
  for (const auto& [name, value] : headers_) {
    // Starts from the empty test because the loop below would accept a name with no characters.
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    // The value itself never goes into the message: it may be the token.
    if (!name_ok) return fail("nom d'en-tête invalide");
    if (!is_safe_header_value(value))
      return fail(fmt::format("en-tête « {} » invalide : caractère de contrôle interdit", name));
    // curl sends "Name;" as an empty header; "Name:" would remove it.
    t.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  t.header_lines.emplace_back("Expect:");
  switch (body_kind_) {
    case BodyKind::Json:
      t.body = detail::Transfer::Body::Json;
      // Points at this request's own text without a copy; that holds because the pool's perform
      // returns only once the transfer is over.
      t.json = &json_;
      t.header_lines.emplace_back("Content-Type: application/json");
      break;
    case BodyKind::File:
      t.body = detail::Transfer::Body::File;
      t.fd = fd_;
      t.file_size = file_size_;
      break;
    case BodyKind::None:
      // A POST without body would otherwise be labelled as a form.
      if (method_ == Method::Post) t.header_lines.emplace_back("Content-Type:");
      break;
  }
  t.sink = sink;
  return http_->perform(t, std::move(stop));
}

// Escapes '/' too, so the text stays a single segment: "a/b c" gives "a%2Fb%20c".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

// Keeps '/' as the separator: "a/b c" gives "a/b%20c". Dots are unreserved, so ".." passes through
// unchanged.
std::string encode_remote_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c == '/' || is_unreserved(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

// A space becomes '+', so a real '+' has to become "%2B". Unlike in paths, '~' is escaped and '*'
// is not.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else percent(out, c);
  }
  return out;
}

Result<ApiErrorBody> read_api_error_body(std::string_view text) {
  return json::read_document<ApiErrorBody>(text, [](json::Reader& r) {
    return json::read_object<ApiErrorBody>(r, kErrorBodyFields, "struct ApiErrorBody");
  });
}

Result<Response> check_response(Response response) {
  if (response.status >= 200 && response.status <= 299) return response;
  auto content_type = response.header("content-type");
  // Decoded to UTF-8 before the JSON is read, so a body in another charset can still yield its
  // code and message.
  std::string text = decode_body_text(response.body, content_type ? std::optional<std::string_view>(*content_type)
                                                                  : std::nullopt);
  ApiError e;
  e.status = response.status;
  if (auto body = read_api_error_body(text)) {
    e.code = std::move(body->error);
    e.message = std::move(body->message);
  } else {
    // Any other body, such as an HTML page, gets the fixed code "http" and its whole text as the
    // message.
    e.code = "http";
    e.message = std::move(text);
  }
  return fail(Error::api(std::move(e)));
}

}  // namespace tolvane
