#pragma once
// The administrator's remote wipe, as far as the client library goes: the synchronised files the
// saved states list, the folders left empty, the state files, the report to the server, the
// configuration and the program's trash folder.
//
// The paths come from the state files, whose keys came from the server: every deletion is made
// relative to the folder's root, one folder at a time and never through a symbolic link, and a
// key that is absolute or holds an empty, "." or ".." segment is skipped. Nothing outside the
// synchronised folders (and the configuration folder) is touched.
//
// Threads: blocks the calling thread for the whole wipe. Run it with no engine of these folders
// running (the program stops them first): it deletes what they synchronise.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tolvane/api/api_client.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// Deletes the files of `keys` below `root` (failures are skipped) and answers how many were
// deleted. A file without any write permission is first made owner-writable (never through a
// link).
std::uint64_t delete_listed_files(const std::filesystem::path& root, const std::vector<std::string>& keys);
// Removes every empty folder below `root` (not the root itself), deepest first; folders that
// still hold something stay. Links are never followed.
void remove_empty_folders(const std::filesystem::path& root);

// The whole wipe: each folder of the configuration in order (its listed files, its empty folders,
// its state file), then POST "/api/devices/wiped" (its outcome ignored), "client.json" and
// "status.json", and the trash folder "corbeille". Answers the number of files deleted. Stops at
// the first folder whose engine cannot be opened, or when the configuration folder cannot be
// found; what was deleted before stays deleted.
Result<std::uint64_t> wipe_device(const ClientConfig& config, const ApiClient& client);

// The wipe in its two halves, for a caller that must not wait for the server while it holds the
// configuration: the folders (answers the number of files deleted, or the error of the folder
// that could not be opened) ...
Result<std::uint64_t> wipe_folders(const ClientConfig& config);
// ... and, after the report to the server, "client.json", "status.json" and the trash folder,
// with the log line that counts `deleted` files.
Result<void> wipe_configuration(std::uint64_t deleted);

}  // namespace tolvane::engine
