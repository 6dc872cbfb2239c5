#pragma once
// What the user sees of the engines' statuses: the folder's status kept in Host, the combined
// status, the tray's status line, tooltip and icon kind, the notifications of new conflicts,
// errors and a refused login, and the "view" event to the pages.
#include <optional>

#include "core/app.hpp"
#include "tolvane/engine/status.hpp"

namespace tolvane::desktop {

// Keeps one folder's status and applies the combination of every folder.
void apply_folder_status(App& app, engine::Status status);
// Applies a combined status (or none: nothing configured) to everything the user sees.
void refresh_tray(App& app, std::optional<engine::Status> status);

}  // namespace tolvane::desktop
