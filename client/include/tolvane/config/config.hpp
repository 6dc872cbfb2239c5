#pragma once
// The client configuration "client.json" and the configuration folder that holds it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/config/excludes.hpp"
#include "tolvane/config/folders.hpp"
#include "tolvane/config/server_url.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane {

struct ClientConfig {
  std::string server;  // normalised on every load; no trailing "/"
  std::string login;
  std::string token;  // bearer token given at sign-in
  std::optional<std::string> device_id;
  std::string instance_id;  // part of each folder's state-file name
  std::string device_name;  // "" lets the engine say "poste"
  std::optional<SyncFolder> sync;  // legacy single pair: read, never written
  std::vector<SyncFolder> folders;  // in the order the user added them
  std::uint64_t full_interval_secs = 300;
  std::optional<std::int64_t> paused_since;  // Unix seconds; absent while not paused
  std::vector<std::string> excludes = default_excludes();  // [] means no pattern at all
  std::vector<std::string> unsynced;  // legacy: read, never written

  bool operator==(const ClientConfig&) const = default;
};

// The configuration folder, computed anew and created with its parents on every call:
// $TOLVANE_CLIENT_DIR when set, else "tolvane" in the desktop's configuration folder
// ($XDG_CONFIG_HOME, or ".config" in the home folder when that is unset or not absolute).
// It reads the environment, so no thread may change the environment meanwhile; an engine reads
// it once, when it opens, and keeps the answer.
//
// Every function below that reads or writes a file of the configuration folder finds the folder
// through config_dir(), and may be called from any thread.
Result<std::filesystem::path> config_dir();

// Once, at the program's start and before anything reads the configuration: the folder that
// earlier versions kept at "Library/Application Support/tolvane" in the home folder becomes the
// configuration folder, whole, and the move is logged. Nothing moves when TOLVANE_CLIENT_DIR is
// set, when there is no old folder, or when the new place already holds files (logged: the old
// folder stays untouched). Answers whether it moved.
Result<bool> move_legacy_config_dir();

// The two directions of the file format of "client.json".
Result<ClientConfig> read_client_config(std::string_view text);
Result<std::string> write_client_config(const ClientConfig& config);

// Brings a configuration read from disk to the current shape: legacy `sync` and `unsynced`
// folded into `folders`, and every folder given a usable id.
void migrate_config(ClientConfig& config);

// Reads, parses, normalises and migrates "client.json".
Result<ClientConfig> load_config();
// load_config with any error dropped.
std::optional<ClientConfig> try_load_config();
// Replaces "client.json" whole (owner-only permissions from the start); saves never interleave.
Result<void> save_config(const ClientConfig& config);
// "client.logged-out.json", migrated (not normalised); absent on any failure.
std::optional<ClientConfig> load_logged_out_config();
// Deletes "client.json" and "status.json"; every other file stays.
Result<void> remove_config_files();
// Sets (keeping an earlier time) or clears the pause time, saves, and returns what was saved.
Result<ClientConfig> set_paused(bool paused);

}  // namespace tolvane
