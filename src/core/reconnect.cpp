#include "core/reconnect.hpp"

namespace tolvane::desktop {

// Nothing yet: until signing in again and the wipe exist, a refused login only shows in the tray.
void remote_wipe_task(App&, ClientConfig) {}
void try_auto_reconnect(App&) {}

}  // namespace tolvane::desktop
