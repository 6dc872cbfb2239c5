#pragma once
// The notices loop: the server'''s notifications and its questions about this computer.
#include "core/app.hpp"

namespace tolvane::desktop {

void spawn_notices_loop(App& app);

}  // namespace tolvane::desktop
