/*
 * Resolves a folder id against the configuration, checks that its local path is a directory, then
 * hands the path to the platform opener; the first step to fail supplies the returned text.
 */
#include "core/open_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "tolvane/config/config.hpp"

namespace tolvane::desktop {

std::optional<std::string> open_folder_by_id(App& app, const std::optional<std::string>& folder_id) {
  auto config = try_load_config();
  if (!config) return "ce poste n'est pas connecté";
  const auto& folders = config->folders;
  auto found = std::ranges::find_if(folders, [&](const SyncFolder& f) { return folder_id && f.id == *folder_id; });
  if (found == folders.end()) {
    // An absent or unknown id still opens the folder when exactly one is configured; the size test
    // also keeps begin() from being dereferenced on an empty list.
    if (folders.size() != 1) return "dossier synchronisé introuvable";
    found = folders.begin();
  }
  // The opener only fails when it cannot start: a folder that is gone is told here.
  struct stat st{};
  if (::stat(found->local.c_str(), &st) != 0) return Error::system(errno).render_plain();
  if (!S_ISDIR(st.st_mode)) return Error::system(ENOTDIR).render_plain();
  auto opened = app.platform().opener->open_path(found->local);
  if (!opened) return opened.error().render_plain();
  return std::nullopt;
}

}  // namespace tolvane::desktop
