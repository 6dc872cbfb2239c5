/*
 * Finds the folders and icon files the program needs, from the environment values and the user's
 * account. normalize_path() is the common base: it works on the text alone, without reading the
 * disk, and gives equivalent spellings one form that can be compared. Relative configuration and
 * data folders are passed over.
 */
#include "tolvane/finder/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tolvane::finder {

std::string real_home() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means that the buffer is too short for the account's entry: it doubles, up to 1 MiB.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // pw_dir points into the buffer, so it is copied into the result before the buffer goes.
  if (found && found->pw_dir && *found->pw_dir) return found->pw_dir;
  return "/";
}

std::string state_folder(std::string_view home, const char* config_home) {
  std::string path;
  // "/etc/x/" gives "/etc/x/tolvane"; a null, empty or relative value gives ".config/tolvane"
  // under the home.
  if (config_home && *config_home == '/') {
    path = config_home;
  } else {
    path = home;
    path += "/.config";
  }
  path += "/tolvane";
  return normalize_path(path);
}

// "/a/./b//../c/" gives "/a/c". A ".." above an absolute root is dropped, but leading ones of a
// relative path stay: "../a/../../b" gives "../../b". "a/.." gives an empty text.
std::string normalize_path(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // `<=` allows the pass on an empty last segment; the next start then lies beyond the size and
  // ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") segments.pop_back();
      else if (!absolute) segments.push_back(segment);
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (std::string_view segment : segments) {
    if (absolute || !out.empty()) out += '/';
    out += segment;
  }
  if (out.empty() && absolute) out.assign(1, '/');
  return out;
}

// The order is the search order: the user's folders come before the system's.
std::vector<std::string> icon_theme_dirs(const char* data_home, const char* data_dirs, const char* home) {
  std::string home_text = home && *home ? home : "";
  std::vector<std::string> dirs;
  if (data_home && *data_home == '/') dirs.push_back(std::string(data_home) + "/icons");
  else if (!home_text.empty()) dirs.push_back(home_text + "/.local/share/icons");
  if (!home_text.empty()) dirs.push_back(home_text + "/.icons");
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(start, end - start);
    if (dir.starts_with('/')) dirs.push_back(normalize_path(dir) + "/icons");
    start = end + 1;
  }
  return dirs;
}

std::optional<std::string> find_emblem_icon(const std::vector<std::string>& dirs, std::string_view icon_name) {
  namespace fs = std::filesystem;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    fs::path theme = fs::path(dir) / "hicolor";
    // A missing or unreadable theme folder sets `ec`, and the search goes on with the next one.
    for (fs::directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec)) {
      for (const char* extension : {".svg", ".png"}) {
        fs::path file = it->path() / "emblems" / (std::string(icon_name) + extension);
        struct stat st{};
        // stat() follows links, so a link to an icon file is accepted.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file.string();
      }
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::finder
