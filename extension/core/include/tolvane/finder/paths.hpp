#pragma once
// Where the extension reads its badge files, and the path texts it compares.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::finder {

// The user's home folder found as the desktop program finds it: $HOME when it is set and not
// empty, else the user database's entry for the process's real user, and "/" without either.
std::string real_home();

// The desktop program's configuration folder in its default place, without a trailing "/":
// "tolvane" in `config_home` ($XDG_CONFIG_HOME) when that is absolute, else in ".config" below
// `home`. The program's own TOLVANE_CLIENT_DIR is not looked at.
std::string state_folder(std::string_view home, const char* config_home);

// The path with its "." and ".." segments resolved as text, no empty segment and no trailing
// "/" ("/" stays "/"). A ".." above the top of an absolute path is dropped.
std::string normalize_path(std::string_view path);

// The folders where the icon theme looks for icons, in its order: the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share) and ~/.icons, then each of $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share). Arguments are the variables' values, null when unset.
std::vector<std::string> icon_theme_dirs(const char* data_home, const char* data_dirs, const char* home);

// The file of an emblem icon of the hicolor theme ("{dir}/hicolor/{size}/emblems/{name}.svg"
// or ".png") in the first of `dirs` that has one.
std::optional<std::string> find_emblem_icon(const std::vector<std::string>& dirs, std::string_view icon_name);

}  // namespace tolvane::finder
