#pragma once
// One synchronised folder pair as the engine holds it between two passes, and its opening.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tolvane/api/api_client.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/excludes.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/engine/paths.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/engine/status.hpp"
#include "tolvane/util/clock.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// Which folder the local root was when the engine opened: a root replaced since (another disk
// mounted at the same place, the folder moved away and another one put there) is not the same.
using RootIdentity = FolderId;

// One pair's engine. It is opened on any thread, then moved to the one thread that runs it
// (run_engine), which alone reads and writes it from then on: nothing in it is guarded. Other
// threads never touch it; they see what it publishes (the status watch, the shared status map,
// "status.json", the badge file) and reach it through its command channel only.
struct Engine {
  Status status;                // published by publish_status
  std::string id;               // the folder id
  std::filesystem::path local_root;  // canonical
  std::string remote_root;      // no "/" at either end; "" for the whole space
  std::string device_name;      // "poste" when the configuration has none
  std::optional<std::string> device_id;
  std::filesystem::path state_path;
  State state;
  // The state holds changes its file does not (a pass interrupted between two checkpoints).
  bool state_unsaved = false;
  // The state file as this engine last wrote or read it: while it still looks so, it holds `state`.
  std::optional<FileStamp> state_stamp;
  ExcludeRules rules;
  // The configuration folder fixed at opening: the state file, the trash and "status.json" are
  // there for the engine's whole life, whatever the environment says later.
  std::filesystem::path config_dir;
  std::filesystem::path trash_dir;  // "corbeille" in the configuration folder (not created here)
  ApiClient client;             // copies share one connection pool
  SharedStatusMap status_map;   // from the options: shared with the engines started together
  std::optional<std::filesystem::path> badge_path;  // from the options; no badge file without it
  std::optional<SteadyTime> last_badge_write;
  std::set<std::string> in_progress;  // paths the running pass found different on the two sides
  std::vector<Issue> error_issues;    // "error" issues of the current pass
  std::vector<std::string> held_deletions;  // server deletions held by the mass-deletion guard
  bool mass_delete_confirmed = false;
  bool screen_locked = false;
  RootIdentity root_identity;   // of local_root when opened
  // "root-{}.json" beside the state file: the identity of the folder the state was synchronised
  // with, kept across runs (empty for an engine opened without its state).
  std::filesystem::path root_identity_path;
  // The local root is not the folder the saved state describes (replaced while the program was
  // stopped): no pass touches either side until the user answers for the vanished files, or
  // until none has vanished.
  bool root_replaced = false;
  // The guard holds the deletions of a folder that lost every synchronised file: it goes on
  // holding them until the user answers, even once files made there since are synchronised.
  // Kept in the identity file, for restarts.
  bool emptied_hold = false;
  Clock* clock = &Clock::real();  // from the options: time as the engine reads it (a manual clock in tests)
  // Downloads given up by the last pass, with the number of consecutive passes that did so.
  std::map<std::string, int> download_give_ups;
};

// "state-{}.json": the first 16 hex characters of BLAKE3("{instance_id}\n{local root}\n{remote root}").
std::string state_file_name(std::string_view instance_id, std::string_view local_root_text, std::string_view remote_root);

// What the opener fixes for the engine's whole life, before its loop starts.
struct EngineOptions {
  // Where the engine keeps its files; empty: config_dir(), read once while opening (and so never
  // from the engine's own threads).
  std::filesystem::path config_dir;
  // Shared by the engines started together when two folders or more are configured: each stores
  // its status there and publishes the combination. Null: the engine's own status alone.
  SharedStatusMap status_map;
  // The badge file the file manager reads; none: no badge file is written.
  std::optional<std::filesystem::path> badge_path;
  // Time as the engine reads it; it must outlive the engine. Null: the real clock.
  Clock* clock = nullptr;
  ApiClientOptions api;
  // False: the state stays empty and unstamped, for a caller that reads the state file itself
  // (a part of it, or beside other work).
  bool read_state = true;
};

// Builds the engine of one pair: refuses a vanished folder that has history, creates a new
// folder, canonicalises the root, reads the state file, prepares the server client.
//
// Side effects: creates the local folder (with its parents) and the configuration folder when
// they are missing; the first call in the process fixes glibc's mapping threshold for large
// blocks (mallopt), so that what a pass frees goes back to the system. Sends no request. Safe to
// call from several threads at once for different folders (the program opens its folders so).
Result<Engine> open_engine(const ClientConfig& config, const SyncFolder& folder, EngineOptions options = {});

// True while the local root is still the folder that was opened (same device, inode and birth).
bool root_unchanged(const Engine& engine);

// Takes the local root as it stands now as the pair's folder: its identity (with a fresh marker
// where the file system keeps one) replaces the saved one, and a replaced root is replaced no
// more. Called once the user has answered for the files that vanished with the old folder.
Result<void> adopt_local_root(Engine& engine);

// Sets `emptied_hold` and keeps it in the identity file (a failure to write is only logged).
void remember_emptied_hold(Engine& engine, bool hold);

// "le dossier {} a été remplacé par un autre depuis la dernière synchronisation ..."
std::string replaced_root_message(const std::filesystem::path& root);


// Gives the owner the write permission of a file that has no write bit at all. Never fails.
void make_owner_writable(const std::filesystem::path& path);

// The files under a sub-folder of the pair (relative to the pair's root) that are new or differ
// in size or time from their saved base, in byte order. Opens the pair's engine to find them
// (with the side effects of open_engine, in the default configuration folder) and reads only;
// any thread, beside a running engine of the same pair. The sub-folder is reached from the root
// without following a link; a missing one has nothing to send. Fails, in French, when it is a
// file or a link, or when any part of it could not be read (what that part holds is unknown).
Result<std::vector<std::string>> scan_local_subtree(const ClientConfig& config, const SyncFolder& folder,
                                                    std::string_view sub_folder);

}  // namespace tolvane::engine
