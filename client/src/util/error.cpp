/*
 * Builds errors from one root cause, which is a plain text, an API error or a system error number,
 * and wraps it in contexts as it travels outwards. Contexts are stored innermost first and read
 * backwards, so the rendered text starts with the outermost. With root "x" and contexts "open"
 * then "load", the full form is "load: open: x".
 */
#include "tolvane/util/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "tolvane/util/system_text.hpp"

namespace tolvane {

namespace {

// Rust-style escaping for the debugging form of texts.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string ApiError::display() const { return fmt::format("{} ({}, HTTP {})", message, code, status); }

std::string ApiError::debug() const {
  return fmt::format("ApiError {{ status: {}, code: {}, message: {} }}", status, debug_quoted(code), debug_quoted(message));
}

Error Error::message(std::string text) {
  Error e;
  e.root_ = std::move(text);
  return e;
}

Error Error::api(ApiError api) {
  Error e;
  e.root_ = std::move(api);
  return e;
}

Error Error::system(int code) { return system(code, system_text(code)); }

Error Error::system(int code, std::string text) {
  Error e;
  e.root_ = SystemError{code, std::move(text)};
  return e;
}

Error& Error::context(std::string outer) & {
  contexts_.push_back(std::move(outer));
  return *this;
}

// Lets a temporary error take a context and still be moved on, as fail_errno does below.
Error&& Error::context(std::string outer) && {
  contexts_.push_back(std::move(outer));
  return std::move(*this);
}

Error& Error::detail(std::string text) & {
  detail_ = std::move(text);
  return *this;
}

std::string Error::debug() const {
  std::string out = render_full();
  // The API form takes precedence: a detail set on such an error is not shown.
  if (auto* api = api_error()) out += " [" + api->debug() + "]";
  else if (!detail_.empty()) out += " [" + detail_ + "]";
  return out;
}

std::string Error::root_text() const {
  if (auto* s = std::get_if<std::string>(&root_)) return *s;
  if (auto* s = std::get_if<SystemError>(&root_)) return fmt::format("{} (os error {})", s->text, s->code);
  return std::get<ApiError>(root_).display();
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(root_text());
  return out;
}

// Gives the outermost context alone; the root cause shows here only when no context was added.
std::string Error::render_plain() const { return contexts_.empty() ? root_text() : contexts_.back(); }

std::string Error::render_full() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += root_text();
  return out;
}

bool Error::is_refused_login() const {
  const ApiError* a = api_error();
  // A 401 with this one code is left out, so it does not count as a refused login.
  return a && a->status == 401 && a->code != "invalid_credentials";
}

bool Error::has_status(std::uint16_t status, std::string_view code) const {
  const ApiError* a = api_error();
  return a && a->status == status && a->code == code;
}

// Must run straight after the failed call, before anything else can change errno.
std::unexpected<Error> fail_errno() { return std::unexpected<Error>(Error::system(errno)); }

std::unexpected<Error> fail_errno(std::string context) {
  return std::unexpected<Error>(Error::system(errno).context(std::move(context)));
}

}  // namespace tolvane
