#pragma once
// The tray icon "main", its menu and the application menu bar.
#include <string>

class QWidget;

namespace tolvane::desktop {

class App;
class QtShell;

// Builds the menu bar's actions and gives the settings window its menu bar.
void build_menu_bar(App& app, QtShell& shell);
// Gives a window a menu bar of its own with the shared actions (the explorer window calls it
// when it creates its window). Main thread, after build_menu_bar.
void attach_menu_bar(QWidget* window);
// Builds the tray menu and keeps its status line and account items in Host.
void build_tray_menu(App& app, QtShell& shell);
// Keeps the tray's update item in Host.
void keep_update_item(App& app, QtShell& shell);
// Creates the tray icon "main" with its menu; answers whether a tray shows it now. A tray that
// starts later gets it: an XEmbed tray through Qt, a StatusNotifierItem host through our own item.
bool create_tray_icon(App& app, QtShell& shell);
// Starts the tray animation, which runs only while folders synchronise.
void start_tray_animation(App& app, QtShell& shell);

// What the core asks of the tray; main thread. Without a tray icon they do nothing.
void set_main_tray_tooltip(const std::string& text);
// Looks at Host's tray kind again: the static image, or the animation while it synchronises.
void poke_tray_animation();
void show_main_tray_message(const std::string& title, const std::string& body);
// Sets the image of the tray icon from PNG bytes; bytes that do not decode change nothing.
void set_tray_icon(const std::string& png);

}  // namespace tolvane::desktop
