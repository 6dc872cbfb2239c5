#include "core/menu_actions.hpp"

#include "core/explorer.hpp"
#include "core/notify.hpp"
#include "core/open_folder.hpp"
#include "core/supervision.hpp"
#include "core/updates.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::desktop {

namespace {

template <void (*Task)(App&)>
void spawned(App& app) {
  app.spawn([&app](std::stop_token) { Task(app); });
}

void open_now(App& app) { (void)open_folder_by_id(app, std::nullopt); }
void show_settings(App& app) { app.shell().show_main_window(); }
void show_update(App& app) {
  app.shell().show_main_window();
  spawned<menu_update_task>(app);
}

// The pause toggle's outcome, an error as the user reads it.
void toggle_pause(App& app) {
  // A restart of its own runs under the configuration lock, so nothing changes the file between
  // the read and the save.
  std::lock_guard changes(app.config_changes());
  auto config = load_config();
  if (config && config->paused_since) {
    auto again = load_config();
    if (!again) return notify(app, "Tolvane", again.error().render_plain());
    again->paused_since.reset();
    if (auto saved = save_config(*again); !saved) return notify(app, "Tolvane", saved.error().render_plain());
    start_sync(app);
    return;
  }
  stop_sync(app);
  if (auto paused = set_paused(true); !paused) return notify(app, "Tolvane", paused.error().render_plain());
  start_sync(app);
}

}  // namespace

void menu_web_task(App& app) {
  if (auto opened = open_explorer(app, "/files/"); !opened) {
    notify(app, "Tolvane", "Impossible d'ouvrir Tolvane : " + opened.error().render_plain());
  }
}

void menu_browser_task(App& app) {
  if (auto opened = open_in_browser(app); !opened) {
    notify(app, "Tolvane", "Impossible d'ouvrir le navigateur : " + opened.error().render_plain());
  }
}

void menu_help_task(App& app) { (void)open_in_browser(app); }
void menu_mirror_task(App& app) { (void)open_mirror_view(app); }
void menu_pause_task(App& app) { toggle_pause(app); }

void menu_quit_task(App& app) {
  stop_sync(app);
  app.shell().quit(0);
}

const std::map<std::string_view, MenuAction>& menu_actions() {
  static const std::map<std::string_view, MenuAction> actions{
      {"web", spawned<menu_web_task>},
      {"browser", spawned<menu_browser_task>},
      {"open", open_now},
      {"sync", spawned<start_sync>},
      {"settings", show_settings},
      {"update", show_update},
      {"quit", spawned<menu_quit_task>},
      {"pause", spawned<menu_pause_task>},
      {"mirror", spawned<menu_mirror_task>},
      {"help", spawned<menu_help_task>},
  };
  return actions;
}

void handle_menu_event(App& app, std::string_view action) {
  auto it = menu_actions().find(action);
  if (it != menu_actions().end()) it->second(app);
}

void on_app_menu_event(App& app, std::string_view id) {
  if (id.starts_with("app:")) handle_menu_event(app, id.substr(4));
}

void on_tray_menu_event(App& app, std::string_view id) { handle_menu_event(app, id); }

}  // namespace tolvane::desktop
