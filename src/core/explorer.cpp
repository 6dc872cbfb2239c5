#include "core/explorer.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/commands/permissions.hpp"
#include "core/downloads.hpp"
#include "core/folder.hpp"
#include "core/notify.hpp"
#include "core/percent_encode.hpp"
#include "core/prefs.hpp"
#include "core/view.hpp"
#include "tolvane/api/api_client.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

using namespace std::chrono_literals;

// Runs in the page as an asynchronous function and writes what it found into the title.
constexpr const char* kDiagScript =
    "(async()=>{let r;const b=window.tolvane;"
    "if(!b||typeof b.invoke!=='function'){r='no-internals'}else{"
    "try{const a=await b.invoke('mirror_list',{path:''});"
    "r='ok:'+((a&&Array.isArray(a.items))?a.items.length:0)}catch(e){r='err:'+e}}"
    "document.title='diag '+r+' '+location.pathname+' '+document.querySelectorAll('table.mirror').length})()";

void spawn_diag_probe(App& app) {
  app.spawn([&app](std::stop_token stop) {
    app.clock().sleep_for(8s, stop, "diag");
    if (stop.stop_requested()) return;
    if (app.shell().explorer_exists()) app.shell().explorer_script(kDiagScript);
  });
}

}  // namespace

void navigate_explorer(App& app, std::string_view page) {
  if (app.shell().explorer_exists()) app.shell().explorer_script("location.href = " + nlohmann::json(page).dump());
}

Opened open_explorer(App& app, std::string_view path) {
  Shell& shell = app.shell();
  if (shell.explorer_exists()) {
    shell.show_explorer(true);
    return {};
  }
  auto config = try_load_config();
  if (!config) return fail(kNotConnected);
  auto client = new_api_client(config->server, config->token);
  if (!client) return std::unexpected(client.error());
  auto code = post_handoff(*client, app.stopping());
  if (!code) return std::unexpected(code.error());

  std::string address = config->server + "/auth/handoff?code=" + *code + "&next=" + percent_encode_path(path);
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  // Qt's parser explains in English: the person reads which address failed instead.
  if (!url.isValid()) return fail("adresse de l'explorateur invalide : " + config->server);

  // A sign-out or another sign-in may have come while the server made the code: the window opens
  // only for the account still configured. The check, the grant and the building are one step
  // against a change of the configuration (a sign-out closes the explorer under the same lock).
  std::lock_guard changes(app.config_changes());
  auto now = try_load_config();
  if (!now) return fail(kNotConnected);
  if (now->server != config->server || now->login != config->login) return fail(kAccountChanged);
  // The eight commands, for pages of this server in the window "web"; opening goes on without.
  if (auto granted = app.permissions().add_capability(explorer_capability(config->server)); !granted) {
    logger("desktop")->debug("capacité de l'explorateur : {}", granted.error().render_full());
  }
  shell.build_explorer({
      .url = address,
      .init_script = theme_init_script(load_app_prefs().theme),
      .download_dir = desktop_download_dir(home_dir_or_dot(), std::getenv("XDG_CONFIG_HOME")),
  });
  return {};
}

Opened open_in_browser(App& app) {
  auto config = try_load_config();
  if (!config) return fail(kNotConnected);
  auto client = new_api_client(config->server, config->token);
  if (!client) return std::unexpected(client.error());
  auto code = post_handoff(*client, app.stopping());
  // Without a code the user signs in in the browser.
  std::string url = code ? config->server + "/auth/handoff?code=" + *code + "&next=/files/" : config->server + "/files/";
  auto opened = app.platform().opener->open_url(url);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

Opened open_mirror_view(App& app) {
  navigate_explorer(app, kMirrorPage);
  Opened opened = open_explorer(app, kMirrorPage);
  if (std::getenv("TOLVANE_DIAG") != nullptr) spawn_diag_probe(app);
  return opened;
}

std::string theme_script(std::string_view theme) {
  std::string quoted = nlohmann::json(std::string(theme)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "try{var t=" + quoted +
         ";if(t==='light'||t==='dark'){localStorage.setItem('tolvane-theme',t);document.documentElement.dataset.theme=t}"
         "else{localStorage.removeItem('tolvane-theme');delete document.documentElement.dataset.theme}"
         "window.dispatchEvent(new Event('tolvane-theme'))}catch(e){}";
}

std::string theme_init_script(std::string_view theme) {
  return "(function(){var run=function(){" + theme_script(theme) +
         "};run();if(!document.documentElement){new MutationObserver(function(m,o){"
         "if(document.documentElement){o.disconnect();run()}}).observe(document,{childList:true})}})()";
}

void apply_theme(App& app) {
  std::string theme = load_app_prefs().theme;
  app.shell().set_appearance(theme);
  if (app.shell().explorer_exists()) app.shell().explorer_script(theme_script(theme));
  app.shell().emit_event("view", fresh_view_json(app));
}

void open_mirror_at_start(App& app) {
  app.spawn([&app](std::stop_token stop) {
    app.clock().sleep_for(3s, stop, "mirror-at-start");
    if (!stop.stop_requested()) (void)open_mirror_view(app);
  });
}

void download_finished(App& app) {
  notify(app, "Téléchargement terminé", "Le fichier est dans votre dossier Téléchargements.");
}

void close_explorer(App& app) {
  // Its pages lose their commands before the window goes; the next opening grants them again,
  // for the server configured then.
  app.permissions().revoke_window("web");
  app.shell().close_explorer();
}

}  // namespace tolvane::desktop
