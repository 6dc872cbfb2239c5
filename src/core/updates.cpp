#include "core/updates.hpp"

namespace tolvane::desktop {

void spawn_update_loop(App&) {}

}  // namespace tolvane::desktop
