/*
 * Turns a named request from a page into one call of a command body and hands the result to the
 * request's responder. A constant table, sorted by name, gives the argument kinds and mode of a
 * command; the lookup goes there first, then to the map of bodies. Arguments are extracted in
 * table order before the body runs, so bodies read them by position. Immediate commands run on the
 * calling thread, while the others are spawned with their responder wrapped so that a dropped task
 * still answers. The answer type's own methods are here too: they keep prewritten JSON text as it
 * is and parse it only on demand.
 */
#include "core/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/commands/registry.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"

namespace tolvane::desktop {

// The text is not checked here: malformed JSON shows only when value() parses it, as an exception.
Answer Answer::written(std::string json) {
  Answer answer;
  answer.written_ = std::move(json);
  return answer;
}

// The reference points into this answer and lives no longer than it does. The first call on
// written text changes the mutable members without a lock. The flag is set after the parse, so if
// parsing throws, the next call tries again.
const nlohmann::ordered_json& Answer::value() const {
  if (written_ && !parsed_) {
    value_ = nlohmann::ordered_json::parse(*written_);
    parsed_ = true;
  }
  return value_;
}

std::string Answer::text() const {
  if (written_) return *written_;
  return value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

using K = ArgKind;
constexpr ArgSpec kNoArgs[] = {{"", K::Text}};  // a placeholder: spans below take zero of it
// With zero arguments the extraction loop never looks at the payload, so these commands accept any
// payload, raw bytes included.
constexpr std::span<const ArgSpec> none{kNoArgs, 0};

// Keys are looked up by name in the page's object, but the body reads by position: "server" is
// text(0) and "remember" is boolean(4). Reordering a list therefore means changing its body too.
constexpr ArgSpec kLogin[] = {{"server", K::Text}, {"login", K::Text}, {"password", K::Text},
                              {"device", K::Text}, {"remember", K::Boolean}};
constexpr ArgSpec kAnswer[] = {{"answer", K::Text}};
constexpr ArgSpec kMassDelete[] = {{"folder", K::OptionalText}, {"confirm", K::Boolean}};
constexpr ArgSpec kId[] = {{"id", K::Text}};
constexpr ArgSpec kWhat[] = {{"what", K::Text}};
constexpr ArgSpec kTheme[] = {{"theme", K::Text}};
constexpr ArgSpec kEnabled[] = {{"enabled", K::Boolean}};
constexpr ArgSpec kAppPrefs[] = {{"showInDock", K::Boolean}, {"notifications", K::Boolean},
                                 {"autoUpdate", K::Boolean}, {"theme", K::OptionalText}};
constexpr ArgSpec kAddFolder[] = {{"local", K::Text}, {"makeTolvane", K::Boolean}, {"remote", K::Text},
                                  {"createRemote", K::Boolean}};
constexpr ArgSpec kParent[] = {{"parent", K::OptionalText}};
constexpr ArgSpec kOptionalPath[] = {{"path", K::OptionalText}};
constexpr ArgSpec kPath[] = {{"path", K::Text}};
constexpr ArgSpec kLocal[] = {{"local", K::Text}};
constexpr ArgSpec kSetSynced[] = {{"path", K::Text}, {"synced", K::Boolean}};
constexpr ArgSpec kExcludes[] = {{"excludes", K::TextList}};
constexpr ArgSpec kPattern[] = {{"pattern", K::Text}};
// The first three entries must match kCompare: both conflict commands read them through the same
// helper, at positions 0, 1 and 2.
constexpr ArgSpec kResolve[] = {{"folder", K::OptionalText}, {"copy", K::Text}, {"original", K::Text},
                                {"choice", K::Text}};
constexpr ArgSpec kCompare[] = {{"folder", K::OptionalText}, {"copy", K::Text}, {"original", K::Text}};
constexpr ArgSpec kOpenRemote[] = {{"path", K::Text}, {"isDir", K::Boolean}};
constexpr ArgSpec kFolder[] = {{"folder", K::OptionalText}};

constexpr Mode I = Mode::Immediate;
constexpr Mode T = Mode::Task;

// Sorted by name, so that a lookup is a binary search; the windows come from the permissions.
constexpr CommandSpec kTable[] = {
    {"add_exclude", kPattern, T, true, false},
    {"add_folder", kAddFolder, T, true, false},
    {"answer_device", kAnswer, T, true, false},
    {"check_update", none, T, true, false},
    // Opening a file or folder starts a program, which forks this large process: tasks, never
    // the bridge's thread.
    {"compare_conflict", kCompare, T, true, false},
    {"default_device", none, I, true, false},
    {"get_permissions", none, T, true, false},
    {"get_server_info", none, T, true, false},
    {"get_view", none, I, true, false},
    {"home_dir", none, I, true, false},
    {"install_update", none, T, true, false},
    {"local_stats", kLocal, T, true, false},
    {"login", kLogin, T, true, false},
    {"logout", none, T, true, false},
    {"mass_delete", kMassDelete, I, true, false},
    {"mirror_list", kPath, T, true, true},
    {"open_admin", none, T, true, false},
    {"open_browser", none, T, true, false},
    {"open_folder", kFolder, T, true, false},
    {"open_mirror", none, T, true, false},
    {"open_permission", kWhat, T, true, false},
    {"open_remote", kOpenRemote, T, true, false},
    {"open_web", none, T, true, false},
    {"pause", none, T, true, false},
    {"pick_folder", none, T, true, false},
    {"remove_exclude", kPattern, T, true, true},
    {"remove_folder", kId, T, true, false},
    {"resolve_conflict", kResolve, T, true, false},
    {"resume", none, T, true, false},
    // The file manager answers a reveal later, perhaps once D-Bus has started it: tasks.
    {"reveal_folder", kFolder, T, true, false},
    {"reveal_local", kPath, T, true, true},
    {"server_dirs", kOptionalPath, T, true, false},
    {"server_stats", kPath, T, true, false},
    {"set_app_prefs", kAppPrefs, I, true, false},
    {"set_autostart", kEnabled, I, true, false},
    {"set_excludes", kExcludes, T, true, false},
    {"set_folder", none, Mode::None, false, false},
    {"set_synced", kSetSynced, T, true, true},
    {"set_theme", kTheme, I, true, true},
    {"setup_folder", kParent, T, true, false},
    {"show_ignored", none, I, true, true},
    {"sync_folders", none, I, true, true},
    {"sync_now", none, T, true, true},
    {"update_check", none, T, true, false},
    {"update_download", none, T, true, false},
    {"update_install", none, T, true, false},
    {"update_state", none, I, true, false},
};

// The strict comparison also rejects a duplicate name. Since it is checked at compile time, a
// misplaced entry stops the build instead of making the binary search miss commands.
constexpr bool table_is_sorted() {
  for (std::size_t i = 1; i < std::size(kTable); ++i) {
    if (!(kTable[i - 1].name < kTable[i].name)) return false;
  }
  return true;
}
static_assert(table_is_sorted());
static_assert(std::size(kTable) == 47);

// Every name has between 5 and 16 characters: any other length is no command.
constexpr std::size_t kShortestName = 5;
// Reached by "resolve_conflict"; "login" and "pause" are at the lower bound. A new name outside
// the bounds needs them widened, or find_command returns null for it.
constexpr std::size_t kLongestName = 16;

// What the page sent instead of the expected kind, as serde's "invalid type" names it.
std::string unexpected_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned, so 5 comes here and -5 takes the case
    // above.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      // A whole number may format without a point: 3.0 as "3" becomes "3.0", so it does not read
      // as an integer. "1e+20" already shows it is a float, and infinities and NaN are left alone.
      if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string:
      // Quoted and escaped as the JSON text would have it.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string type_mismatch(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

// One argument, or the cause of its failure.
std::expected<ArgValue, std::string> extract_one(std::string_view command, const ArgSpec& arg, const Payload& payload) {
  // Raw bytes have no keys, so even an optional argument fails here instead of counting as absent.
  if (std::holds_alternative<RawBytes>(payload)) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, arg.key));
  }
  const auto& args = std::get<nlohmann::json>(payload);
  const nlohmann::json* value = nullptr;
  // For a payload that is not an object the pointer stays null: required arguments are then
  // missing and optional ones empty.
  if (args.is_object()) {
    if (auto it = args.find(arg.key); it != args.end()) value = &*it;
  }
  auto missing = [&] { return std::unexpected(fmt::format("command {} missing required key {}", command, arg.key)); };
  switch (arg.kind) {
    case ArgKind::Text:
      if (!value) return missing();
      if (!value->is_string()) return std::unexpected(type_mismatch(*value, "a string"));
      return ArgValue(value->get<std::string>());
    case ArgKind::Boolean:
      if (!value) return missing();
      if (!value->is_boolean()) return std::unexpected(type_mismatch(*value, "a boolean"));
      return ArgValue(value->get<bool>());
    case ArgKind::OptionalText:
      // An absent key and an explicit null give the same empty optional. It is wrapped as an
      // optional text, not a plain one, because the accessor asks the variant for exactly that
      // type.
      if (!value || value->is_null()) return ArgValue(std::optional<std::string>{});
      if (!value->is_string()) return std::unexpected(type_mismatch(*value, "a string"));
      return ArgValue(std::optional<std::string>(value->get<std::string>()));
    case ArgKind::TextList: {
      // Null or absent gives no list, whereas an empty array gives a list of zero texts; a body
      // can tell them apart.
      if (!value || value->is_null()) return ArgValue(std::optional<std::vector<std::string>>{});
      if (!value->is_array()) return std::unexpected(type_mismatch(*value, "a sequence"));
      std::vector<std::string> texts;
      texts.reserve(value->size());
      for (const auto& item : *value) {
        // One element of another kind refuses the whole list, and the message describes that
        // element.
        if (!item.is_string()) return std::unexpected(type_mismatch(item, "a string"));
        texts.push_back(item.get<std::string>());
      }
      return ArgValue(std::optional<std::vector<std::string>>(std::move(texts)));
    }
  }
  return missing();
}

// Hands the first answer on and drops the others; answers "commande abandonnée" if dropped first.
class AnswerOnce {
 public:
  explicit AnswerOnce(Responder respond) : respond_(std::move(respond)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  // After a normal answer the responder is already gone, so this call does nothing.
  ~AnswerOnce() { answer(std::unexpected(std::string("commande abandonnée : le programme se termine"))); }
  void answer(CommandResult result) {
    Responder respond;
    {
      std::lock_guard lock(mutex_);
      // Emptying the stored responder under the lock lets just one caller obtain it. It is called
      // after the lock is released, so a slow responder holds up no other caller.
      respond = std::exchange(respond_, nullptr);
    }
    if (respond) respond(std::move(result));
  }

 private:
  std::mutex mutex_;
  Responder respond_;
};

// Extracts, runs and answers: the whole life of one request once its body is known.
void run(App& app, const CommandSpec& spec, const CommandBody& body, Request& request) {
  // A failed extraction is answered with its text and the body never starts.
  auto args = extract_args(spec, request.payload);
  if (!args) {
    request.respond(std::unexpected(std::move(args.error())));
    return;
  }
  CommandResult result;
  try {
    result = body(app, request.caller, *args);
  } catch (const std::exception& e) {
    // A body must answer; one that throws answers its text rather than leave the page waiting.
    result = std::unexpected(exception_text(e));
  }
  // Outside the try block, so an exception from the responder itself is not mistaken for the
  // body's and answered a second time.
  request.respond(std::move(result));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), name,
                             [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  // The search stops at the first name not below the one asked: "get_viex" lands on "home_dir",
  // hence the equality test. An entry without a body is treated as unknown.
  if (it == std::end(kTable) || it->name != name || it->mode == Mode::None) return nullptr;
  return &*it;
}

std::expected<CommandArgs, std::string> extract_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const auto& arg : spec.args) {
    auto value = extract_one(spec.name, arg, payload);
    if (!value) {
      // For mass_delete with no folder and confirm set to 1, folder passes as empty, then this
      // gives "invalid args `confirm` for command `mass_delete`: invalid type: integer `1`,
      // expected a boolean".
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, value.error()));
    }
    values.push_back(std::move(*value));
  }
  return CommandArgs(std::move(values));
}

bool invoke_handler(App& app, const CommandBodies& bodies, Request request) {
  const CommandSpec* spec = find_command(request.name);
  if (!spec) return false;
  auto body = bodies.find(spec->name);
  if (body == bodies.end()) return false;
  // The responder is used unwrapped here, since the request is answered before this call returns.
  if (spec->mode == Mode::Immediate) {
    run(app, *spec, body->second, request);
    return true;
  }
  // A task that never runs (the program ends first) still answers once, when it is dropped.
  request.respond = [once = std::make_shared<AnswerOnce>(std::move(request.respond))](CommandResult result) {
    // The responder type needs a copyable callable, so the single-use object is shared; its
    // destructor runs when the last copy goes.
    once->answer(std::move(result));
  };
  // The explorer's pages are the server's: they get a few tasks at a time, never the whole lane.
  bool explorer = request.caller.window == "web";
  // The place is taken before the task is spawned, and only for the explorer window. A refusal
  // holds no place, so it has none to give back.
  if (explorer && !app.take_explorer_task()) {
    request.respond(std::unexpected(std::string(kExplorerBusy)));
    return true;
  }
  // The body is copied into the task: it stays valid whatever happens to the map meanwhile.
  app.spawn([&app, spec, explorer, command = body->second, request = std::move(request)](std::stop_token) mutable {
    // Gives the place back when the task's scope ends, after the answer, even if run throws. The
    // captured spec points into the static table and stays valid, while the app is held by
    // reference and must outlive the task.
    struct Place {
      App& app;
      bool held;
      ~Place() {
        if (held) app.release_explorer_task();
      }
    } place{app, explorer};
    run(app, *spec, command, request);
  });
  return true;
}

bool invoke_handler(App& app, Request request) { return invoke_handler(app, command_bodies(), std::move(request)); }

}  // namespace tolvane::desktop
