// Opening the server's pages, a synchronised folder, or the local place of a server path.
#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/commands/sync_control.hpp"
#include "core/commands/folders.hpp"
#include "core/open_folder.hpp"
#include "core/view.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// The reveal works on the folder as it is now: a folder that is gone fails here, with the
// system's text.
std::expected<void, std::string> reveal(App& app, const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(Error::system(ec.value()).render_plain());
  if (auto shown = app.platform().opener->reveal(canonical); !shown) {
    return std::unexpected(shown.error().render_plain());
  }
  return {};
}

CommandResult unit(std::expected<void, std::string> done) {
  if (!done) return refuse(done.error());
  return nullptr;
}

CommandResult open_folder(App& app, const Caller&, const CommandArgs& args) {
  if (auto refused = open_folder_by_id(app, args.optional_text(0))) return refuse(*refused);
  return nullptr;
}

CommandResult reveal_folder(App& app, const Caller&, const CommandArgs& args) {
  auto folder = find_folder_root(args.optional_text(0).value_or(""));
  if (!folder) return refuse(folder.error());
  return unit(reveal(app, folder->local));
}

CommandResult reveal_local(App& app, const Caller&, const CommandArgs& args) {
  auto config = load_config();
  if (!config) return refuse("ce poste n'est pas connecté");
  auto match = find_sync_folder(config->folders, args.text(0));
  if (!match) return refuse("ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");
  if (!match->relative.empty() && !is_inner_relative_path(match->relative)) {
    return refuse("« " + match->relative + " » ne désigne pas un élément de ce dossier synchronisé");
  }
  fs::path place = match->relative.empty() ? match->folder.local : match->folder.local / fs::path(match->relative);
  return unit(reveal(app, place));
}

}  // namespace

void register_opening_commands(CommandBodies& bodies) {
  bodies.emplace("open_folder", open_folder);
  bodies.emplace("reveal_folder", reveal_folder);
  bodies.emplace("reveal_local", reveal_local);
}

}  // namespace tolvane::desktop
