#pragma once
// What a page command is to the dispatcher: a body that takes the calling window and its
// arguments, already extracted and typed in the order of the command table, and answers either a
// JSON value or a French error text. Each group of commands registers its bodies by name; the
// dispatcher owns the table of names, argument kinds and modes.
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::desktop {

class App;

// A command's answer: a JSON value (null for a command without value; keys keep the order they
// were written in), or the JSON text of one, written by the command itself where the answer is
// large (a listing): it then goes to the page as written, never built as a tree and written out
// again. Either form reads as a value; written text is parsed when that is first asked for, so
// an answer is read by one thread at a time.
class Answer {
 public:
  Answer() = default;
  // Anything a JSON value is made of is an answer: a value, a text, a number, null...
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Answer> && std::constructible_from<nlohmann::ordered_json, T>)
  Answer(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)
  // `json` must be one JSON value, valid UTF-8.
  static Answer written(std::string json);

  const nlohmann::ordered_json& value() const;
  const nlohmann::ordered_json& operator*() const { return value(); }
  const nlohmann::ordered_json* operator->() const { return &value(); }
  const nlohmann::ordered_json& operator[](std::string_view key) const { return value()[key]; }
  const nlohmann::ordered_json& operator[](std::size_t index) const { return value()[index]; }
  operator const nlohmann::ordered_json&() const { return value(); }  // NOLINT(google-explicit-constructor)
  auto begin() const { return value().begin(); }
  auto end() const { return value().end(); }
  template <class T>
  T get() const {
    return value().get<T>();
  }
  template <class T>
  friend bool operator==(const Answer& answer, const T& other) {
    if constexpr (std::same_as<T, Answer>)
      return answer.value() == other.value();
    else
      return answer.value() == other;
  }
  // The text the page receives: written text as it is, a value in its compact form with
  // invalid UTF-8 replaced.
  std::string text() const;
  std::string dump(int indent = -1) const { return indent < 0 ? text() : value().dump(indent); }

 private:
  mutable nlohmann::ordered_json value_;
  std::optional<std::string> written_;
  mutable bool parsed_ = false;
};

// An answer, or the text the page's invocation fails with.
using CommandResult = std::expected<Answer, std::string>;

// The window that invoked a command and the address of the page in its main frame.
struct Caller {
  std::string window;    // "main", "web"
  std::string page_url;  // as the window's main frame reports it
};

// One extracted argument, by its kind: text, optional text, boolean, list of texts or null.
using ArgValue =
    std::variant<std::string, std::optional<std::string>, bool, std::optional<std::vector<std::string>>>;

// The arguments of one request, in the order of the command table. The dispatcher has checked
// every kind before a body runs, so each accessor names the kind the table declares.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}

  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  const std::optional<std::vector<std::string>>& texts(std::size_t i) const {
    return std::get<std::optional<std::vector<std::string>>>(values_.at(i));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

using CommandBody = std::function<CommandResult(App&, const Caller&, const CommandArgs&)>;
using CommandBodies = std::map<std::string, CommandBody, std::less<>>;

}  // namespace tolvane::desktop
