#pragma once
// Synchronised folder pairs: one local folder tied to one folder of the user's server space.
//
// Threads: plain values and pure functions; any thread. check_folder_overlap alone reads the file
// system (the canonical form of the folders, when they exist).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct SyncFolder {
  // Folder id: 12 lower-case hexadecimal characters (folder_id of `local`). It names the pair's
  // badge file and its entry in the status map; empty only before migration of an old file.
  std::string id;
  // The local folder as the user chose it (not canonicalised).
  std::filesystem::path local;
  // The server folder; slashes at either end carry no meaning, "" or "/" is the whole space.
  std::string remote;
  // Paths relative to `remote` left out on this computer (each covers everything under it).
  std::vector<std::string> unsynced;

  bool operator==(const SyncFolder&) const = default;
};

// First 12 hexadecimal characters of the BLAKE3 digest of the path text as stored (invalid
// UTF-8 replaced by U+FFFD). Two texts for the same folder give two ids.
std::string folder_id(const std::filesystem::path& local);

// The first pair whose id equals `id` exactly, or null.
const SyncFolder* find_folder(const std::vector<SyncFolder>& folders, std::string_view id);
SyncFolder* find_folder(std::vector<SyncFolder>& folders, std::string_view id);

// Nothing when a pair (local, remote) may be added beside `folders`, else the French message
// that explains the clash with the first configured pair that overlaps it.
std::optional<std::string> check_folder_overlap(const std::vector<SyncFolder>& folders,
                                                const std::filesystem::path& local, std::string_view remote);

// A server path seen from inside one pair.
struct FolderRelativePath {
  std::string folder_id;
  std::string path;  // relative to the pair's server folder, never empty

  bool operator==(const FolderRelativePath&) const = default;
};

// The pair's id and the path of `server_path` relative to the pair's server folder, or absent
// when the path is not strictly inside it.
std::optional<FolderRelativePath> folder_relative_path(const SyncFolder& folder, std::string_view server_path);

// Every pair whose server folder strictly contains `server_path` (slashes at its ends ignored),
// in the order of the pairs.
std::vector<FolderRelativePath> folders_containing(const std::vector<SyncFolder>& folders,
                                                   std::string_view server_path);

}  // namespace tolvane
