#pragma once
// One error type for the whole client library: a server answer (ApiError), a system error or a
// plain message at its root, with a chain of context texts around it.
//
// Threads: values; an Error owns what it holds and is copied or moved whole; any thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane {

// The server answered with a status outside 200..299.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;
  std::string message;

  // "{message} ({code}, HTTP {status})"
  std::string display() const;
  // ApiError { status: 404, code: "not_found", message: "introuvable" }
  std::string debug() const;
  bool operator==(const ApiError&) const = default;
};

// An operating-system failure with its error number.
struct SystemError {
  int code = 0;
  std::string text;  // the system's description of the code
};

class Error {
 public:
  Error() = default;
  static Error message(std::string text);
  static Error api(ApiError e);
  // errno and the system's text for it.
  static Error system(int code);
  static Error system(int code, std::string text);

  // Wraps this error in an outer message; the current error becomes its cause.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;
  // A developer's detail (a transport's own code and text) kept beside the texts a person reads:
  // only the debugging form shows it.
  Error& detail(std::string text) &;

  // The full text, then the detail between brackets when there is one: for debugging logs.
  std::string debug() const;

  // The outermost message only.
  std::string render_plain() const;
  // The outermost message, then each cause after ": ".
  std::string render_full() const;

  // The ApiError at the root of the chain, if the root is one.
  const ApiError* api_error() const { return std::get_if<ApiError>(&root_); }
  bool is_api() const { return api_error() != nullptr; }
  const SystemError* system_error() const { return std::get_if<SystemError>(&root_); }
  // A 401 whose code is not "invalid_credentials": the server no longer accepts this login.
  bool is_refused_login() const;
  bool has_status(std::uint16_t status, std::string_view code) const;

  // Contexts from outermost to innermost, then the root's text.
  std::vector<std::string> chain() const;
  std::string root_text() const;

 private:
  std::variant<std::string, SystemError, ApiError> root_;
  std::vector<std::string> contexts_;  // innermost first
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error::message(std::move(message))); }
// The current errno as an error.
std::unexpected<Error> fail_errno();
std::unexpected<Error> fail_errno(std::string context);

}  // namespace tolvane

#define TOLVANE_CONCAT_INNER(a, b) a##b
#define TOLVANE_CONCAT(a, b) TOLVANE_CONCAT_INNER(a, b)

// TRY(expr): return the error of a Result<void>-like expression.
#define TRY(expr)                                               \
  do {                                                          \
    auto&& _tolvane_try_r = (expr);                             \
    if (!_tolvane_try_r) return ::std::unexpected(std::move(_tolvane_try_r).error()); \
  } while (0)

// TRY_ASSIGN(decl, expr): `decl = *expr` or return its error. `decl` may be `auto x`.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(TOLVANE_CONCAT(_tolvane_try_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                                    \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());           \
  decl = std::move(*tmp)
