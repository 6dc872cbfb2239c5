#pragma once
// Where a download of the explorer's pages lands: one plain file name inside the download
// folder, taken from the proposed name or the address, never an existing name.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::desktop {

// The desktop's download folder: XDG_DOWNLOAD_DIR of "user-dirs.dirs" in the desktop's
// configuration folder (`config_home` when absolute, else ".config" in `home`), which a French
// desktop sets to "$HOME/Téléchargements"; "Downloads" in `home` only when that file names none.
std::filesystem::path desktop_download_dir(const std::filesystem::path& home, const char* config_home);

// Used when nothing usable names the download.
inline constexpr const char* kDefaultDownloadName = "tolvane-telechargement";

// "%" and two hexadecimal digits become their byte; every other byte, a lone "%" included,
// stays; the result is read as UTF-8 (invalid sequences replaced).
std::string percent_decode_name(std::string_view raw);

// The file name of a download: the last component of the proposed destination when it is a
// plain name, else the last segment of the address's path (as serialised, when it begins with
// "/"), else kDefaultDownloadName; percent-decoded; "/" and NUL written "_"; "", "." and ".."
// replaced by kDefaultDownloadName.
std::string download_file_name(const std::filesystem::path& proposed, std::string_view url_path);

// The first free name in `dir`: "name", then "stem (2).ext", "stem (3).ext"... (the extension
// from the last "." that is not the first character). A name is free when nothing is there, not
// even a dangling link (lstat); the free name is taken by creating an empty file there without
// following links, so the download is written into Downloads and nowhere else.
std::filesystem::path reserve_download_path(const std::filesystem::path& dir, const std::string& name);

// A download that did not finish leaves no empty file of ours behind.
void release_download_path(const std::filesystem::path& path);

}  // namespace tolvane::desktop
