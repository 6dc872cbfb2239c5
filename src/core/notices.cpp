#include "core/notices.hpp"

namespace tolvane::desktop {

void spawn_notices_loop(App&) {}

}  // namespace tolvane::desktop
