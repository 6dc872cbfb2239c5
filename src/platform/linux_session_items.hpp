#pragma once
// Start at login as an XDG autostart entry, and the file-manager extension's probe.
#include <filesystem>
#include <memory>

#include "platform/extension_probe.hpp"
#include "platform/login_item.hpp"

namespace tolvane::desktop {

// "tolvane-desktop.desktop" in the autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart), starting `program` with "--background".
std::unique_ptr<LoginItem> make_xdg_login_item(std::filesystem::path program);
// The running program's own path.
std::filesystem::path own_program_path();

// Installed when the module file lies in the folder the file manager loads extensions from.
std::unique_ptr<ExtensionProbe> make_extension_probe(std::filesystem::path module);
// The module as the build installs it.
std::filesystem::path installed_extension_module();

}  // namespace tolvane::desktop
