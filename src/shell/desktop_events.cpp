#include "shell/desktop_events.hpp"

#include "core/app.hpp"
#include "shell/qt_shell.hpp"

namespace tolvane::desktop {

void listen_deep_links(App&, QtShell&) {}
void watch_power_events(App&, QtShell&) {}

}  // namespace tolvane::desktop
