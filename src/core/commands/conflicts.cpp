// Settling a conflict: keep this computer's version, the server's, or both; or open the two
// files side by side.
#include <chrono>

#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/commands/sync_control.hpp"
#include "core/commands/folders.hpp"
#include "core/supervision.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

std::string io_error(const std::error_code& ec) { return Error::system(ec.value()).render_plain(); }

struct ConflictPaths {
  SyncFolder folder;
  fs::path copy;
  fs::path original;
};

// The folder and the two files inside it. Empty names, ".", empty components, ".." and absolute
// paths are refused: "" would name the folder itself, and the choice "server" would move the
// whole folder away.
std::expected<ConflictPaths, std::string> resolve_paths(const CommandArgs& args) {
  auto folder = find_folder_root(args.optional_text(0).value_or(""));
  if (!folder) return std::unexpected(folder.error());
  for (const std::string* path : {&args.text(1), &args.text(2)}) {
    if (!is_inner_relative_path(*path)) return refuse("« " + *path + " » ne désigne pas un fichier de ce dossier");
  }
  fs::path root = folder->local;
  return ConflictPaths{*folder, root / args.text(1), root / args.text(2)};
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::int64_t unix_seconds(WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

CommandResult resolve_conflict(App& app, const Caller&, const CommandArgs& args) {
  auto paths = resolve_paths(args);
  if (!paths) return std::unexpected(paths.error());
  const std::string& copy = args.text(1);
  const std::string& choice = args.text(3);
  const std::string folder_arg = args.optional_text(0).value_or("");
  if (choice == "both") {
    send_engine_command(app, folder_arg, engine::EngineCmd{engine::EngineCmd::ConflictResolved{copy}});
    return nullptr;
  }
  if (choice != "mine" && choice != "server") return refuse("choix inconnu");
  if (!is_plain_file(paths->copy)) return refuse("« " + copy + " » n'est pas un fichier");
  std::error_code ec;
  if (choice == "mine") {
    fs::rename(paths->copy, paths->original, ec);
    if (ec) return refuse(io_error(ec));
  } else {
    auto config = config_dir();
    if (!config) return refuse(config.error().render_plain());
    fs::path target = *config / "corbeille" / ("conflits-" + std::to_string(unix_seconds(app.clock().wall_now()))) / copy;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return refuse(io_error(ec));
    fs::rename(paths->copy, target, ec);
    if (ec) {
      // Another volume, for instance: copy, then remove the original copy.
      ec.clear();
      fs::copy_file(paths->copy, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return refuse(io_error(ec));
      fs::remove(paths->copy, ec);
      if (ec) return refuse(io_error(ec));
    }
  }
  send_engine_command(app, folder_arg, engine::EngineCmd{engine::EngineCmd::SyncNow{}});
  return nullptr;
}

CommandResult compare_conflict(App& app, const Caller&, const CommandArgs& args) {
  auto paths = resolve_paths(args);
  if (!paths) return std::unexpected(paths.error());
  for (const fs::path* path : {&paths->original, &paths->copy}) {
    if (auto opened = app.platform().opener->open_path(engine::path_text(*path)); !opened) {
      return refuse(opened.error().render_plain());
    }
  }
  return nullptr;
}

}  // namespace

void register_conflict_commands(CommandBodies& bodies) {
  bodies.emplace("resolve_conflict", resolve_conflict);
  bodies.emplace("compare_conflict", compare_conflict);
}

}  // namespace tolvane::desktop
