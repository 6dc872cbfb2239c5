#pragma once
// Self-update: the hourly check and its announcements.
#include "core/app.hpp"

namespace tolvane::desktop {

void spawn_update_loop(App& app);

}  // namespace tolvane::desktop
