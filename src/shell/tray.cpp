#include "shell/tray.hpp"

#include "core/app.hpp"
#include "shell/qt_shell.hpp"

namespace tolvane::desktop {

void build_menu_bar(App&, QtShell&) {}
void build_tray_menu(App&, QtShell&) {}
void keep_update_item(App&, QtShell&) {}
void create_tray_icon(App&, QtShell&) {}
void start_tray_animation(App&, QtShell&) {}

}  // namespace tolvane::desktop
