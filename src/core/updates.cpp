#include "core/updates.hpp"

namespace tolvane::desktop {

void spawn_update_loop(App&) {}
void menu_update_task(App&) {}

}  // namespace tolvane::desktop
