#pragma once
// What the server reads from requests and the answers it gives: header and query look-ups,
// numbers and cookies, and the reply kinds (JSON, error, HTML page, redirect, file, update file).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "blob.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::testing::detail {

struct ApiFailure;

using Request = boost::beast::http::request<SinkBody>;

std::string header_value(const Request& req, std::string_view name);
bool has_header(const Request& req, std::string_view name);
// A decimal integer that fits in 64 bits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::string> first_param(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key);
std::string cookie_value(std::string_view cookies, std::string_view name);
// A "next" address that stays on this server: a path, never another host.
bool is_relative_next(std::string_view next);

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  BlobPtr blob;                               // a file download, streamed
  std::optional<UpdateFileOptions> streamed;  // an update file sent in measured steps
  bool close = false;
};

Reply error_reply(int status, std::string_view code, std::string_view message);
Reply error_reply(const ApiFailure& f);
Reply json_reply(std::string body, int status = 200);
Reply html_reply(std::string body, int status = 200);
Reply redirect(std::string location);

}  // namespace tolvane::testing::detail
