#include "shell/setup.hpp"

#include <cstdlib>
#include <string>

#include "core/account.hpp"
#include "core/app.hpp"
#include "core/explorer.hpp"
#include "core/notices.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "core/updates.hpp"
#include "shell/desktop_events.hpp"
#include "shell/qt_shell.hpp"
#include "shell/tray.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

// The first "--share" decides: the path after it, if any, is shared; later ones are ignored.
void share_at_start(App& app) {
  const auto& args = app.launch().args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--share") continue;
    if (i + 1 < args.size()) share_path(app, args[i + 1]);
    return;
  }
}

// A registration made by an older version may name another program path: make it afresh.
void renew_login_item(App& app) {
  auto& item = *app.platform().login_item;
  auto enabled = item.is_enabled();
  if (!enabled || !*enabled) return;
  (void)item.disable();
  (void)item.enable();
}

// A start at login on a configured computer shows only the tray.
bool starts_hidden(App& app) {
  if (!has_background_flag(app.launch().args)) return false;
  auto config = try_load_config();
  return config && !config->folders.empty();
}

}  // namespace

void setup(App& app, QtShell& shell) {
  // Linux has no Dock: the "show_in_dock" preference only lives in the settings page.
  (void)load_app_prefs();
  build_menu_bar(app, shell);
  listen_deep_links(app, shell);
  share_at_start(app);
  apply_theme(app);
  build_tray_menu(app, shell);
  spawn_account_loop(app);
  spawn_notices_loop(app);
  keep_update_item(app, shell);
  const bool tray_shown = create_tray_icon(app, shell);
  renew_login_item(app);
  if (!tray_shown) {
    // Without a tray the program would run unseen, with no way to reach it: its window shows.
    logger("desktop")->info(
        "aucune zone de notification sur ce bureau (ni hôte StatusNotifierItem ni zone XEmbed) : "
        "fenêtre des réglages affichée");
  }
  if (!starts_hidden(app) || !tray_shown) shell.show_main_window();
  app.spawn([&app](std::stop_token) { start_sync(app); });
  start_tray_animation(app, shell);
  watch_power_events(app, shell);
  spawn_update_loop(app);
  if (std::getenv("TOLVANE_OPEN_MIRROR") != nullptr) open_mirror_at_start(app);
}

}  // namespace tolvane::desktop
