/*
 * Erases from the device the files that the sync state lists, then the state and the
 * configuration. wipe_folders gathers the keys of each folder's state, deletes those files and
 * removes the folders left empty; wipe_device then reports to the server and clears the
 * configuration. Files that the state does not list stay, and so do the folders that hold them.
 */
#include "tolvane/engine/wipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "tolvane/api/operations.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

namespace {

// Counts segments: "a" gives 1, "a/b/c" gives 3.
std::size_t depth(const std::string& rel) { return std::ranges::count(rel, '/') + 1; }

// The sub-folders of one folder, as relative paths, in the order the folder lists them.
std::vector<std::string> sub_folders(const SafeDir& root, const std::string& rel) {
  std::vector<std::string> out;
  auto dir = root.open_dir(rel, false);
  if (!dir) return out;
  DIR* listing = ::fdopendir(dir->get());
  // On failure the descriptor still belongs to `dir`, which is why it is released only after this
  // test.
  if (!listing) return out;
  dir->release();  // the listing owns the descriptor now
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not fill in the entry type, so it is looked up, without following a
    // link.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(rel.empty() ? name : rel + "/" + name);
  }
  ::closedir(listing);
  return out;
}

// Every folder below the root, parents before their children; the listing of each folder is
// closed before its children are visited, so deep trees do not hold one descriptor per level.
void collect_folders(const SafeDir& root, const std::string& rel, std::vector<std::string>& out) {
  for (auto& child : sub_folders(root, rel)) {
    out.push_back(child);
    collect_folders(root, child, out);
  }
}

}  // namespace

std::uint64_t delete_listed_files(const fs::path& root, const std::vector<std::string>& keys) {
  auto dir = SafeDir::open(root);
  if (!dir) return 0;
  std::uint64_t deleted = 0;
  for (const auto& key : keys) {
    if (!is_safe_relative_path(key)) continue;
    auto parent = dir->open_parent(key, false);
    if (!parent) continue;  // a segment is missing, not a folder, or a link
    make_owner_writable_at(parent->dir.get(), parent->name);
    // Without AT_REMOVEDIR this does not remove a folder. A file that is already gone is not
    // counted.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0) ++deleted;
  }
  return deleted;
}

void remove_empty_folders(const fs::path& root) {
  auto dir = SafeDir::open(root);
  if (!dir) return;
  std::vector<std::string> folders;
  collect_folders(*dir, "", folders);
  // Deepest first, so that "a/b" is gone before "a" is tried. Each folder is attempted, and the
  // system refuses those that are not empty.
  std::ranges::stable_sort(folders, std::greater<>{}, depth);
  for (const auto& rel : folders) {
    auto parent = dir->open_parent(rel, false);
    if (!parent) continue;
    (void)::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR);
  }
}

Result<std::uint64_t> wipe_folders(const ClientConfig& config) {
  std::uint64_t count = 0;
  for (const auto& folder : config.folders) {
    // A folder that cannot be opened ends the loop with its error; the folders handled before it
    // stay wiped.
    TRY_ASSIGN(Engine engine, open_engine(config, folder));
    std::vector<std::string> keys;
    keys.reserve(engine.state.files.size() + engine.state.conflicts.size());
    for (const auto& [path, base] : engine.state.files) keys.push_back(path);
    // Conflict copies are listed apart from the synchronised files, so their keys are added here.
    for (const auto& [copy, original] : engine.state.conflicts) keys.push_back(copy);
    count += delete_listed_files(engine.local_root, keys);
    remove_empty_folders(engine.local_root);
    std::error_code ec;
    // Removed after the files, since the state is what lists them. With an error code, a failure
    // does not throw or stop the loop.
    fs::remove(engine.state_path, ec);
    if (!engine.root_identity_path.empty()) fs::remove(engine.root_identity_path, ec);
  }
  return count;
}

Result<void> wipe_configuration(std::uint64_t deleted) {
  TRY(remove_config_files());
  TRY_ASSIGN(fs::path dir, config_dir());
  std::error_code ec;
  fs::remove_all(dir / "corbeille", ec);
  logger("engine")->warn("poste effacé à la demande de l'administrateur : {} fichier(s) retirés", deleted);
  return {};
}

Result<std::uint64_t> wipe_device(const ClientConfig& config, const ApiClient& client) {
  TRY_ASSIGN(std::uint64_t count, wipe_folders(config));
  (void)post_wiped(client);
  // Reached whether or not the report got through, so an unreachable server does not keep the
  // configuration in place.
  TRY(wipe_configuration(count));
  return count;
}

}  // namespace tolvane::engine
