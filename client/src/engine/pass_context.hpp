#pragma once
// What one synchronisation pass works on: the engine, its counters, the folder held open and the
// views built at the start of the pass. The actions of the pass (downloads, uploads, deletions,
// conflict copies, shares and folders) all take it.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/engine/engine.hpp"
#include "engine/pass_stats.hpp"
#include "engine/remote_views.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "engine/local/scan.hpp"
#include "engine/path_set.hpp"
#include "engine/state_changes.hpp"
#include "tolvane/engine/state_file.hpp"

namespace tolvane::engine {

class BackgroundStateWriter;
class PendingInstalls;

struct PassContext {
  Engine& engine;
  PassStats& stats;
  std::stop_token stop;
  SafeDir root;  // the local root, opened once and checked against the engine's opening

  LocalScan scan;
  RemoteViews remote;
  std::vector<std::string> left_shares;
  // Shared folders that look deleted here but were not left (their folder could not be examined,
  // or leaving failed): nothing under them is deleted on the server in this pass, since that
  // would delete the sharer's files one by one.
  std::vector<std::string> unsettled_shares;
  // Local folders moved aside by this pass (a folder here where the server has a new file): what
  // the scan found under them is no longer there, and is taken up by the next pass.
  std::vector<std::string> moved_aside;
  std::vector<std::string> read_only_roots;
  bool deletions_held = false;
  // Server entries under the root that the rules leave out here (unsynced paths, patterns): never
  // seen here, but still on the server, where they keep their folders.
  std::set<std::string> left_out_remote;
  // Files deleted on the server by this pass (they no longer keep their folder there).
  std::set<std::string, std::less<>> deleted_on_server;
  // Folders deleted on the server by this pass's folder phase (they no longer keep their parent).
  std::set<std::string> dirs_deleted_on_server;
  // Set before this pass writes, moves or removes anything in the local folder: from then on the
  // scan's list of folders may no longer be what the disk holds.
  bool local_tree_touched = false;
  // Downloads given up in this pass, with the number of consecutive passes that gave them up.
  std::map<std::string, int> give_ups;
  // Every change of the saved state goes through here: a checkpoint or a save with nothing new
  // writes nothing.
  StateChanges state;

  PassContext(Engine& e, PassStats& s, SafeDir r, std::stop_token st);
  // Waits for the downloads still being installed and the checkpoint still being written.
  ~PassContext();
  PassContext(const PassContext&) = delete;
  PassContext& operator=(const PassContext&) = delete;

  // Fails when the local root vanished or was replaced since the engine opened: checked before
  // every action, so that a folder that only looks empty never deletes anything on the server.
  Result<void> check_root() const;

  // The path of a scanned local file below the root as it is on disk: its key, unless the name
  // holds bytes that are not UTF-8 (the key then has U+FFFD where the disk has those bytes).
  std::string on_disk(const std::string& rel) const;

  // Every path of the local files, the remote files and the bases, from the first in byte order.
  PathSetWalk path_set() const { return PathSetWalk(scan.files, remote.files, engine.state); }

  // Writes the state file now, once the downloads installed so far are in the state and the
  // checkpoint under way (if any) is written.
  Result<void> save();
  // The same, when something changed since the last write or the file no longer looks so.
  Result<void> save_if_changed();

  // A checkpoint: the state as it is now goes to its file in the background, while the pass goes
  // on. While the previous checkpoint is still being written, this one is folded into the next
  // write, which takes the state as it is at the first item completion after that write ended.
  Result<void> checkpoint();
  // At every item completion: starts the folded checkpoint once the writer is free, and gives the
  // error of a checkpoint that failed (the pass ends with it).
  Result<void> continue_checkpoint();

  // The downloads being flushed and renamed in the background (made on first use).
  PendingInstalls& installs();
  bool installing() const { return installs_ != nullptr; }
  // Checkpoints made so far: one is due each time the counted actions reach 19, 39, 59, ... or
  // pass one of those (downloads are counted as their installations are taken, several at once).
  std::uint64_t checkpoint_rounds = 0;

 private:
  // Takes the outcome of the last checkpoint write (waiting for it when `wait`).
  Result<void> take_checkpoint(bool wait);

  std::unique_ptr<PendingInstalls> installs_;
  std::unique_ptr<BackgroundStateWriter> checkpoints_;  // made at the first checkpoint
  bool checkpoint_due_ = false;
  // Copying the state holds the pass up, and writing it holds the disk: the next copy waits until
  // nine times as long as the last copy took has passed, and once its write ended, nine times as
  // long as copy and write took, so that checkpoints take at most a tenth of a long pass.
  SteadyTime next_copy_at_{};
  SteadyTime copy_started_{};  // of the checkpoint last started
};

// "{} : {}"-style messages of the pass.
inline constexpr std::string_view kReadOnlyRefused = "dossier partagé en lecture seule : modification non envoyée";

}  // namespace tolvane::engine
