#include "core/tray_status.hpp"

namespace tolvane::desktop {

void apply_folder_status(App&, engine::Status) {}
void refresh_tray(App&, std::optional<engine::Status>) {}

}  // namespace tolvane::desktop
