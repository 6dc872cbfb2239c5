#pragma once
// What the items of the tray menu and of the menu bar do. The tray's items carry the action name;
// the menu bar's own items carry "app:" and the action name, so that each choice is acted on once
// whichever handler receives it.
#include <map>
#include <string_view>

#include "core/app.hpp"

namespace tolvane::desktop {

using MenuAction = void (*)(App&);

// Action name -> action. Every action returns at once on the main thread: whatever waits runs on
// a task.
const std::map<std::string_view, MenuAction>& menu_actions();
// Runs the named action; other names do nothing.
void handle_menu_event(App& app, std::string_view action);
// The menu bar's handler: "app:{action}" runs the action, any other identifier is ignored.
void on_app_menu_event(App& app, std::string_view id);
// The tray menu's handler: the identifier is the action name.
void on_tray_menu_event(App& app, std::string_view id);

// The tasks behind the actions (each waits for its work).
void menu_web_task(App& app);
void menu_browser_task(App& app);
void menu_help_task(App& app);
void menu_mirror_task(App& app);
void menu_pause_task(App& app);
void menu_quit_task(App& app);

}  // namespace tolvane::desktop
