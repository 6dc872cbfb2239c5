#include "core/folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

fs::path home_dir_or_dot() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return ".";
}

fs::path default_folder_path(const fs::path& folder) {
  // The last plain component; a trailing separator does not count as one, and a path that ends
  // in "." or ".." (or is only a root) has none.
  std::string last;
  for (const fs::path& part : folder) {
    if (part.empty()) continue;
    last = part.string();
  }
  bool plain = !last.empty() && last != "." && last != ".." && last != folder.root_directory().string();
  if (plain && last == kDefaultFolderName) return folder;
  return folder / kDefaultFolderName;
}

void apply_folder_icon(App& app, const fs::path& folder) {
  if (auto set = app.platform().folder_icon->set_icon(folder); !set) {
    logger("folder")->warn("icône non posée sur {}", folder.string());
  }
}

}  // namespace tolvane::desktop
