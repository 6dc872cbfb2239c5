#pragma once
// The synchronised folder's icon on a Linux desktop: GIO's "metadata::custom-icon" attribute
// (kept by the session's metadata service, which file managers read), pointing at the program's
// folder image copied into the user's data folder. Nothing is written into the synchronised
// folder itself: a ".directory" file there would be synchronised.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.hpp"

namespace tolvane::desktop {

// `image` is the PNG to show (empty: no image, and setting an icon silently does nothing);
// `image_file` is where it is copied for the file manager to read.
std::unique_ptr<FolderIcon> make_gio_folder_icon(std::string image, std::filesystem::path image_file);

// "$XDG_DATA_HOME/tolvane/folder-icon.png" (XDG_DATA_HOME defaults to ~/.local/share).
std::filesystem::path default_folder_icon_file();

}  // namespace tolvane::desktop
