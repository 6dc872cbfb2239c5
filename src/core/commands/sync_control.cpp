/*
 * Answers the commands that steer the synchronisation engines and report their state. Those that
 * change the configuration follow one pattern: take the configuration lock, load, change, save,
 * let the lock go, then call start_sync so that the engines run from what was saved. An early
 * return on an error releases the lock through its unique_lock, skips that restart and answers the
 * error text. The reading commands take no lock here. Folder lookup and the computer's name are
 * also offered to other command groups.
 */
#include "core/commands/sync_control.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/commands/answers.hpp"
#include "core/folder.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/json.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace {

using nlohmann::ordered_json;

CommandResult sync_now(App& app, const Caller&, const CommandArgs&) {
  std::size_t accepted = broadcast_engine_command(app, [] { return engine::EngineCmd::SyncNow{}; });
  // No engine took it (none runs, or all have ended): start them, which makes a first pass.
  if (accepted == 0) start_sync(app);
  return ordered_json(nullptr);
}

// The restarts below run once the configuration lock is let go, so that a restart asked meanwhile
// by another request is folded into theirs.
CommandResult pause(App& app, const Caller&, const CommandArgs&) {
  // Held from the load to the save: a change saved by another request in between would otherwise
  // be overwritten with the older copy.
  std::unique_lock changes(app.config_changes());
  stop_sync(app);
  // Each pause stores its own time, a second one included.
  auto config = load_config();
  if (!config) return error_text(config.error());  // the engines stay stopped
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, stored as 0; the field still has a value, so
  // the pause holds.
  config->paused_since = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
  if (auto saved = save_config(*config); !saved) return error_text(saved.error());
  changes.unlock();
  start_sync(app);  // finds the pause: starts nothing and tells the server once
  return view_answer(app);
}

// Only the saved configuration ends a pause: when the load or the save fails, start_sync is not
// reached and the stored pause remains.
CommandResult resume(App& app, const Caller&, const CommandArgs&) {
  std::unique_lock changes(app.config_changes());
  auto config = load_config();
  if (!config) return error_text(config.error());
  config->paused_since.reset();
  if (auto saved = save_config(*config); !saved) return error_text(saved.error());
  changes.unlock();
  start_sync(app);
  return view_answer(app);
}

// An absent folder id is passed on as an empty text. The answer reaches a running engine or
// nobody: it is not stored for later, so the user is told to restart synchronisation and try
// again.
CommandResult mass_delete(App& app, const Caller&, const CommandArgs& args) {
  std::string folder = args.optional_text(0).value_or("");
  if (!send_engine_command(app, folder, engine::EngineCmd::MassDelete{args.boolean(1)})) {
    return std::unexpected(std::string("synchro arrêtée : relancez-la puis réessayez"));
  }
  return ordered_json(nullptr);
}

CommandResult sync_folders(App& app, const Caller&, const CommandArgs&) {
  ordered_json rows = ordered_json::array();
  for (const auto& row : folder_rows(app, try_load_config())) {
    ordered_json o = ordered_json::object();
    o["id"] = json::text(row.id);
    o["local"] = json::text(row.local);
    o["remote"] = json::text(row.remote);
    // Null tells the page that there is no state to show, which differs from an empty text.
    o["state"] = row.state ? json::text(*row.state) : ordered_json(nullptr);
    o["pending"] = row.pending;
    o["last_error"] = row.last_error ? json::text(*row.last_error) : ordered_json(nullptr);
    rows.push_back(std::move(o));
  }
  return rows;
}

CommandResult get_view(App& app, const Caller&, const CommandArgs&) { return view_answer(app); }

CommandResult home_dir(App&, const Caller&, const CommandArgs&) { return json::text(home_dir_or_dot().string()); }

CommandResult default_device_command(App&, const Caller&, const CommandArgs&) { return json::text(default_device()); }

// The id is looked up before the engines are stopped, so an unknown id leaves them running and the
// configuration untouched.
CommandResult remove_folder(App& app, const Caller&, const CommandArgs& args) {
  const std::string& id = args.text(0);
  std::unique_lock changes(app.config_changes());
  auto config = load_config();
  if (!config) return error_text(config.error());
  // Every folder with that id goes; there is no fallback to the only folder here.
  if (std::erase_if(config->folders, [&](const SyncFolder& f) { return f.id == id; }) == 0) {
    return std::unexpected(std::string("dossier synchronisé introuvable"));
  }
  stop_sync(app);
  if (auto saved = save_config(*config); !saved) return error_text(saved.error());  // engines stay stopped
  changes.unlock();
  start_sync(app);
  return view_answer(app);
}

}  // namespace

std::expected<SyncFolder, std::string> find_folder_root(const std::string& id) {
  auto config = try_load_config();
  if (!config) return std::unexpected(std::string("ce poste n'est pas connecté"));
  auto& folders = config->folders;
  // The first match wins when two folders share an id, whereas remove_folder drops them all. With
  // the single folder "a" configured, asking for "b" still gives "a"; with "a" and "c" it is an
  // error, as it is with no folder at all.
  auto it = std::ranges::find_if(folders, [&](const SyncFolder& f) { return f.id == id; });
  if (it != folders.end()) return *it;
  if (folders.size() == 1) return folders.front();
  return std::unexpected(std::string("dossier synchronisé introuvable"));
}

std::string default_device() {
  long limit = ::sysconf(_SC_HOST_NAME_MAX);
  // The buffer has room for at least 255 characters and one more byte. With a limit of 64 it is
  // max(255, 64) + 1 = 256 bytes; a limit of -1 (none known) counts as 0 and gives 256 too.
  std::vector<char> buffer(std::max<long>(255, limit > 0 ? limit : 0) + 1, '\0');
  // gethostname may leave a truncated name without its terminator. It is told of one byte less
  // than there is, so the last byte stays zero and ends the name.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "poste";
  std::size_t length = ::strnlen(buffer.data(), buffer.size());
  return utf8_lossy(std::string_view(buffer.data(), length));
}

void register_sync_control_commands(CommandBodies& bodies) {
  bodies.emplace("sync_now", sync_now);
  bodies.emplace("pause", pause);
  bodies.emplace("resume", resume);
  bodies.emplace("mass_delete", mass_delete);
  bodies.emplace("sync_folders", sync_folders);
  bodies.emplace("get_view", get_view);
  bodies.emplace("home_dir", home_dir);
  bodies.emplace("default_device", default_device_command);
  bodies.emplace("remove_folder", remove_folder);
}

}  // namespace tolvane::desktop
