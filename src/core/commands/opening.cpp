// Opening the server's pages, a synchronised folder, or the local place of a server path.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/commands/sync_control.hpp"
#include "core/commands/folders.hpp"
#include "core/explorer.hpp"
#include "core/open_folder.hpp"
#include "core/percent_encode.hpp"
#include "core/view.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// The file manager answers the reveal within a few seconds, or not at all.
constexpr std::chrono::seconds kRevealWait{15};

// The reveal works on the folder as it is now: a folder that is gone fails here, with the
// system's text. The desktop answers later, on another thread; the command's task waits for it.
std::expected<void, std::string> reveal(App& app, const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(Error::system(ec.value()).render_plain());
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::optional<Result<void>> shown;
  };
  auto outcome = std::make_shared<Outcome>();
  app.platform().opener->reveal(canonical, [outcome](Result<void> shown) {
    std::lock_guard lock(outcome->mutex);
    outcome->shown = std::move(shown);
    outcome->arrived.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  std::stop_token stopping = app.stopping();
  if (!outcome->arrived.wait_for(lock, stopping, kRevealWait, [&] { return outcome->shown.has_value(); })) {
    return std::unexpected(std::string("le gestionnaire de fichiers ne répond pas"));
  }
  if (!*outcome->shown) return std::unexpected(outcome->shown->error().render_plain());
  return {};
}

CommandResult unit(std::expected<void, std::string> done) {
  if (!done) return refuse(done.error());
  return nullptr;
}

CommandResult opened(const Opened& done) {
  if (!done) return refuse(done.error().render_plain());
  return nullptr;
}

CommandResult open_admin(App& app, const Caller&, const CommandArgs&) {
  if (app.shell().explorer_exists()) app.shell().explorer_script("location.href = '/admin/'");
  return opened(open_explorer(app, "/admin/"));
}

// An open explorer keeps its page: it is only brought forward.
CommandResult open_web(App& app, const Caller&, const CommandArgs&) { return opened(open_explorer(app, "/files/")); }

// The explorer at the folder of a server path: the path itself when it is a folder, else the
// folder that holds it ("" is the top of the space).
CommandResult open_remote(App& app, const Caller&, const CommandArgs& args) {
  std::string_view path = args.text(0);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view folder = path;
  if (!args.boolean(1)) {
    auto slash = path.rfind('/');
    folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
  std::string page = "/files/?path=" + percent_encode_path(folder);
  navigate_explorer(app, page);
  return opened(open_explorer(app, page));
}

CommandResult open_browser(App& app, const Caller&, const CommandArgs&) { return opened(open_in_browser(app)); }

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
  if (auto refusal = refuse_page_path(args.text(0))) return refuse(*refusal);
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
  bodies.emplace("open_admin", open_admin);
  bodies.emplace("open_web", open_web);
  bodies.emplace("open_remote", open_remote);
  bodies.emplace("open_browser", open_browser);
  bodies.emplace("open_folder", open_folder);
  bodies.emplace("reveal_folder", reveal_folder);
  bodies.emplace("reveal_local", reveal_local);
}

}  // namespace tolvane::desktop
