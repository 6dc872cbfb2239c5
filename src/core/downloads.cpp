/*
 * Chooses where a download is written: the folder, the file name, and a path nobody else holds.
 * The folder comes from the desktop's user-dirs.dirs, the name from the proposed path or else from
 * the address. reserve_download_path then creates an empty file to hold the name, and
 * release_download_path removes it again if nothing was written to it.
 */
#include "core/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "core/percent_encode.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// These names would denote a folder, not a file in it.
bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Anything at the path, a dangling link included, takes the name.
bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The value of one line `XDG_DOWNLOAD_DIR="$HOME/..."` (or an absolute path) of user-dirs.dirs,
// as the desktop's own tools read it: a quoted text in which a backslash keeps the next character.
std::optional<fs::path> download_dir_line(std::string_view line, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    // Refuses a longer variable name: "$HOMEDIR/x" does not start at the home folder.
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;
    relative = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      while (!value.empty() && value.size() > 1 && value.back() == '/') value.pop_back();
      // The value still begins with "/" here, and joining an absolute path would discard home. For
      // "$HOME/Downloads/" the value is "/Downloads", which relative_path turns into "Downloads"
      // under home.
      if (relative) return value.empty() || value == "/" ? home : home / fs::path(value).relative_path();
      return value.empty() ? std::nullopt : std::optional<fs::path>(value);
    }
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

fs::path desktop_download_dir(const fs::path& home, const char* config_home) {
  // A config_home that is null, empty or relative is ignored in favour of ".config" under home.
  fs::path config = config_home && config_home[0] == '/' ? fs::path(config_home) : home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    if (auto dir = download_dir_line(line, home)) found = std::move(dir);  // the last line wins
  }
  return found ? *found : home / "Downloads";
}

std::string percent_decode_name(std::string_view raw) {
  // Decoding comes first, since the decoded bytes may themselves be invalid UTF-8.
  return utf8_lossy(percent_decode_bytes(raw, false));
}

std::string download_file_name(const fs::path& proposed, std::string_view url_path) {
  std::string raw;
  if (std::string last = proposed.filename().string(); plain_name(last)) {
    raw = utf8_lossy(last);
  } else if (!url_path.empty() && url_path.front() == '/') {
    raw = std::string(url_path.substr(url_path.rfind('/') + 1));
  }
  if (raw.empty()) raw = kDefaultDownloadName;
  std::string name = percent_decode_name(raw);
  // Decoding can bring separators back, so they are replaced after it: "..%2Fx" becomes "../x",
  // then ".._x". The last check is needed for the same reason, as "%2E%2E" decodes to "..".
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return plain_name(name) ? name : kDefaultDownloadName;
}

fs::path reserve_download_path(const fs::path& dir, const std::string& name) {
  std::size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" gives ".profile (2)", while "a.tar.gz" gives
  // "a.tar (2).gz".
  bool split = dot != std::string::npos && dot != 0;
  std::string stem = split ? name.substr(0, dot) : name;
  std::string ext = split ? name.substr(dot) : std::string();
  fs::path candidate = dir / name;
  for (unsigned counter = 2;; ++counter) {
    if (!name_taken(candidate)) {
      // O_EXCL makes the check and the creation one step, so two downloads of the same name cannot
      // both get this path.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        return candidate;
      }
      // Taken meanwhile: the next candidate. Any other failure (a folder we cannot write) is
      // the download's own to report.
      if (errno != EEXIST) return candidate;
    }
    candidate = dir / (stem + " (" + std::to_string(counter) + ")" + ext);
  }
}

void release_download_path(const fs::path& path) {
  struct stat st {};
  // Only an empty regular file goes: one that has received data stays, and so does a link, which
  // lstat does not follow.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace tolvane::desktop
