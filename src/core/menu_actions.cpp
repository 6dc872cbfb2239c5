#include "core/menu_actions.hpp"

#include <mutex>

#include "core/explorer.hpp"
#include "core/notify.hpp"
#include "core/open_folder.hpp"
#include "core/supervision.hpp"
#include "core/updates.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::desktop {

namespace {

// Work that may wait on the server or the desktop (the hand-off of a sign-in, the browser).
template <void (*Task)(App&)>
void spawned(App& app) {
  app.spawn([&app](std::stop_token) { Task(app); });
}

// Work of the menus themselves, on the lane that such work never fills.
template <void (*Task)(App&)>
void quick(App& app) {
  app.spawn_quick([&app](std::stop_token) { Task(app); });
}

// Quitting runs on a worker of its own: nothing queued anywhere holds it up.
void quit_now(App& app) { app.spawn_ending([&app](std::stop_token) { menu_quit_task(app); }); }

void open_now(App& app) { (void)open_folder_by_id(app, std::nullopt); }
void show_settings(App& app) { app.shell().show_main_window(); }
void show_update(App& app) {
  app.shell().show_main_window();
  spawned<menu_update_task>(app);  // asks the update server
}

// The pause toggle's outcome, an error as the user reads it.
void toggle_pause(App& app) {
  // Under the configuration lock from the read to the save, so nothing changes the file between;
  // the restart follows once it is let go, where one asked meanwhile is folded into it.
  std::unique_lock changes(app.config_changes());
  auto refused = [&](const Error& error) {
    changes.unlock();  // a notification may wait on the desktop
    notify(app, "Tolvane", error.render_plain());
  };
  auto config = load_config();
  if (config && config->paused_since) {
    auto again = load_config();
    if (!again) return refused(again.error());
    again->paused_since.reset();
    if (auto saved = save_config(*again); !saved) return refused(saved.error());
    changes.unlock();
    start_sync(app);
    return;
  }
  stop_sync(app);
  if (auto paused = set_paused(true); !paused) return refused(paused.error());
  changes.unlock();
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
      {"open", quick<open_now>},  // starts xdg-open: a fork of this process, off the main thread
      {"sync", quick<start_sync>},
      {"settings", show_settings},
      {"update", show_update},
      {"quit", quit_now},
      {"pause", quick<menu_pause_task>},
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
