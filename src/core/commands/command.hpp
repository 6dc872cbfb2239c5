#pragma once
// What a page command is to the dispatcher: a body that takes the calling window and its
// arguments, already extracted and typed in the order of the command table, and answers either a
// JSON value or a French error text. Each group of commands registers its bodies by name; the
// dispatcher owns the table of names, argument kinds and modes.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::desktop {

class App;

// A JSON answer (null for a command without value; keys keep the order they were written in),
// or the text the page's invocation fails with.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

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
