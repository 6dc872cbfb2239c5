/*
 * Turns raw request text into checked values and builds the Reply objects that handlers return.
 * The look-ups report an absent header or cookie as an empty string and an absent parameter as
 * nullopt. The reply builders set only the fields they need and leave the rest at the defaults of
 * Reply, so the content type is JSON unless a builder replaces it.
 */
#include "http_messages.hpp"

#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {

std::string header_value(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool has_header(const Request& req, std::string_view name) { return req.find(name) != req.end(); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '-') {
    neg = true;
    i = 1;
    if (text.size() == 1) return std::nullopt;
  }
  // The 128-bit total cannot wrap: it is at most 2^63 before each digit is added, and the loop
  // returns once it passes that. 2^63 itself is let through for "-9223372036854775808"; without
  // the sign, the check after the loop refuses the same digits.
  unsigned __int128 v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

std::optional<std::string> first_param(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

std::string cookie_value(std::string_view cookies, std::string_view name) {
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string_view::npos) end = cookies.size();
    std::string_view item = cookies.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The strict size test keeps item[name.size()] in range, and the '=' test stops "id" from
    // matching "id2=x". An item "id=" gives an empty string, the same result as no cookie at all.
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

bool is_relative_next(std::string_view next) {
  if (next.empty() || next[0] != '/') return false;
  // Browsers read "//host" and "/\host" as another host. They also drop tabs and line breaks
  // inside an address, so a tab between two slashes would vanish and leave "//host"; the loop
  // below refuses control characters for that reason.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  for (char c : next)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
  return true;
}

Reply error_reply(int status, std::string_view code, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = "{\"error\":" + json_string(code) + ",\"message\":" + json_string(message) + "}";
  return r;
}
Reply error_reply(const ApiFailure& f) { return error_reply(f.status, f.code, f.message); }

Reply json_reply(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply html_reply(std::string body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply redirect(std::string location) {
  Reply r;
  r.status = 302;
  r.content_type = "text/html; charset=utf-8";
  r.headers.emplace_back("location", std::move(location));
  return r;
}

}  // namespace tolvane::testing::detail
