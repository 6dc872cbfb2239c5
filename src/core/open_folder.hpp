#pragma once
// Showing a synchronised folder in the file manager.
#include <optional>
#include <string>

#include "core/app.hpp"

namespace tolvane::desktop {

// Opens the local folder of the synchronised folder with this id; without a match, the only
// configured folder. Nothing on success, else the French error text.
std::optional<std::string> open_folder_by_id(App& app, const std::optional<std::string>& folder_id);

}  // namespace tolvane::desktop
