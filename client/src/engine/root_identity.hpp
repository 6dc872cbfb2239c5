#pragma once
// The local root's identity kept across runs, so that a folder replaced while the program was
// stopped (deleted and made again, another disk mounted at the same place, a folder moved aside
// and another put there) is told from the one the saved state describes.
//
// It lives in a small file of the configuration folder beside the state file ("root-{}.json",
// the state file's own key), never in the synchronised folder, where it would sync. Where the
// file system allows it, the root also carries a random marker in an extended attribute: a
// folder made again gets a new one, even when it is given the same inode; another disk has none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

inline constexpr const char* kRootMarkerAttr = "user.tolvane.root";

struct SavedRootIdentity {
  FolderId id;
  std::optional<std::string> marker;  // the extended attribute's value, when the root took one
  // The mass-deletion guard holds the deletions of an emptied folder: it goes on holding them,
  // across restarts, even once new files made there are synchronised, until the user answers.
  bool emptied_hold = false;
};

// "state-XXXX.json" -> "root-XXXX.json" beside it.
std::filesystem::path root_identity_path(const std::filesystem::path& state_path);

// The saved identity; nullopt when there is none or it cannot be read (a state from before
// identities were kept, a damaged file).
std::optional<SavedRootIdentity> load_root_identity(const std::filesystem::path& path);
// Written whole (temporary file, flush, rename).
Result<void> save_root_identity(const std::filesystem::path& path, const SavedRootIdentity& identity);

// The root's marker: its value, nullopt when it has none, or an error where the file system keeps
// no extended attributes (or refuses them).
Result<std::optional<std::string>> read_root_marker(const std::filesystem::path& root);
// Gives the root a fresh random marker, unless it has one; the marker it holds afterwards, or
// nullopt where the file system keeps none.
std::optional<std::string> ensure_root_marker(const std::filesystem::path& root);

// The identity of the root as it stands now (its marker read, not made).
Result<SavedRootIdentity> current_root_identity(const std::filesystem::path& root);

// Whether `now` is the folder that `saved` describes. A marker decides when the saved identity
// has one (the folder may have been copied back whole, attributes included, on another inode);
// otherwise device, inode and birth time do.
bool same_root(const SavedRootIdentity& saved, const SavedRootIdentity& now);

}  // namespace tolvane::engine
