#pragma once
// The synchronised folder's icon, the user's home folder and the proposed local folder.
#include <filesystem>

namespace tolvane::desktop {

class App;

// The name of the proposed local folder.
inline constexpr const char* kDefaultFolderName = "Tolvane";

// HOME when set and not empty, else the home folder of the user database, else ".".
std::filesystem::path home_dir_or_dot();
// The folder itself when its last component is already "Tolvane" (case-sensitive), else the
// folder joined with "Tolvane".
std::filesystem::path default_folder_path(const std::filesystem::path& folder);
// Gives a newly synchronised folder the program's icon in the file manager; a refusal logs
// "icône non posée sur {}" and nothing else happens.
void apply_folder_icon(App& app, const std::filesystem::path& folder);

}  // namespace tolvane::desktop
