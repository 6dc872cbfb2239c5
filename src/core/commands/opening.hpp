#pragma once
// What the opening commands share with the rest of the program (the tray's "open" item): opening
// a synchronised folder with the desktop's default program.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::desktop {

class App;

// Opens the synchronised folder with this id (or the only one) with the desktop's default
// program; the errors of find_folder_root, or the opener's.
std::expected<void, std::string> open_folder_by_id(App& app, const std::optional<std::string>& id);

}  // namespace tolvane::desktop
