#pragma once
// Self-update: the hourly check and its announcements.
#include "core/app.hpp"

namespace tolvane::desktop {

void spawn_update_loop(App& app);
// The menu's "check for an update": a check only when no check, download or install has run
// (phase "idle"); otherwise the settings window, already shown, tells the current phase.
void menu_update_task(App& app);

}  // namespace tolvane::desktop
