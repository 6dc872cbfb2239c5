#pragma once
// The one door from a page into the program: the table of every command (its arguments, how it
// runs and which windows may call it), the extraction of typed arguments from a request, and
// `invoke_handler`, which runs a command at once or on a task worker and answers exactly once.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/commands/command.hpp"

namespace tolvane::desktop {

enum class ArgKind { Text, OptionalText, Boolean, TextList };

enum class Mode {
  Immediate,  // runs on the bridge's thread, answered before invoke_handler returns
  Task,       // runs on a task worker
  None,       // declared for the permissions only: no body, the dispatcher does not know it
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // in the order they are extracted
  Mode mode;
  bool main;  // the settings window may call it
  bool web;   // the explorer window may call it, for pages under the server
};

// Every command the permissions know, in alphabetical order: 46 with a body and `set_folder`.
std::span<const CommandSpec> command_table();
// The command of that exact name that has a body, or null.
const CommandSpec* find_command(std::string_view name);

// What a page sent as arguments: a JSON value (normally an object), or raw bytes.
struct RawBytes {
  std::string bytes;
};
using Payload = std::variant<nlohmann::json, RawBytes>;

// Takes the arguments of `spec` out of the payload, in the table's order; the first that cannot
// be taken gives the bridge's text "invalid args `{key}` for command `{name}`: {cause}".
std::expected<CommandArgs, std::string> extract_args(const CommandSpec& spec, const Payload& payload);

// The answer to a task command of the explorer window while it has the most tasks under way.
inline constexpr const char* kExplorerBusy = "trop de demandes en cours pour cette page : réessayez dans un instant";

// Gets the one answer of a request.
using Responder = std::function<void(CommandResult)>;

struct Request {
  std::string name;
  Payload payload;
  Caller caller;
  Responder respond;
};

// Runs a request of the table: true once it was answered (immediate) or handed to a task that
// will answer it. False for a name without a body: the request is left unanswered.
bool invoke_handler(App& app, const CommandBodies& bodies, Request request);
// The same with the bodies of every command group.
bool invoke_handler(App& app, Request request);

}  // namespace tolvane::desktop
