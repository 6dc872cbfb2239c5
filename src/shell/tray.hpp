#pragma once
// The tray icon "main", its menu and the application menu bar.
namespace tolvane::desktop {

class App;
class QtShell;

// Builds the menu bar of the windows.
void build_menu_bar(App& app, QtShell& shell);
// Builds the tray menu and keeps its status line and account items in Host.
void build_tray_menu(App& app, QtShell& shell);
// Keeps the tray's update item in Host.
void keep_update_item(App& app, QtShell& shell);
// Creates the tray icon "main" with its menu.
void create_tray_icon(App& app, QtShell& shell);
// Starts the tray animation, which runs only while folders synchronise.
void start_tray_animation(App& app, QtShell& shell);

}  // namespace tolvane::desktop
