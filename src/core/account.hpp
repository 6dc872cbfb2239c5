#pragma once
// The account loop: the name, avatar and usage in the tray.
#include "core/app.hpp"

namespace tolvane::desktop {

void spawn_account_loop(App& app);

}  // namespace tolvane::desktop
