#pragma once
// What an engine tells the rest of the program about its folder, and how the statuses of several
// folders combine into the one shown in the tray, sent in the heartbeat and written to
// "status.json".
//
// Threads: Status and its parts are plain values (copied to whoever reads them); StatusMap is
// shared by the engines and locks itself; the other functions are pure, except
// write_status_file, which several engines may call at once for the same folder.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/util/error.hpp"

namespace tolvane::engine {

enum class SyncState { UpToDate, Syncing, Blocked, Sleeping, Stopped, Paused };

// "up_to_date", "syncing", "blocked", "sleeping", "stopped", "paused".
std::string_view sync_state_text(SyncState state);
std::optional<SyncState> parse_sync_state(std::string_view text);
// Urgency when statuses combine: sleeping 6, blocked 5, syncing 4, paused 3, up to date 2, stopped 0.
int sync_state_weight(SyncState state);

inline constexpr std::size_t kRecentCapacity = 30;

// What happened to a path, as the recent activity tells it.
enum class RecentKind { Up, Down, DelLocal, DelRemote, Conflict, Error };
// "up", "down", "del_local", "del_remote", "conflict", "error".
std::string_view recent_kind_text(RecentKind kind);

struct RecentEvent {
  std::int64_t ts = 0;  // Unix seconds
  RecentKind kind = RecentKind::Up;
  std::string path;
  bool operator==(const RecentEvent&) const = default;
};

// What the user has to settle.
enum class IssueKind { MassDelete, Error, Conflict };
// "mass_delete", "error", "conflict".
std::string_view issue_kind_text(IssueKind kind);

struct Issue {
  IssueKind kind = IssueKind::Error;
  std::string path;
  std::optional<std::string> original;
  std::string message;
  std::string folder;
  bool operator==(const Issue&) const = default;
};

struct Status {
  SyncState state = SyncState::Syncing;
  std::int64_t pending = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  bool realtime = false;
  bool needs_login = false;
  std::string server;
  std::string login;
  std::string local;
  std::string remote;
  std::deque<RecentEvent> recent;  // newest first, at most kRecentCapacity
  std::vector<Issue> issues;
  std::int64_t updated_at = 0;
  std::string folder;
  bool operator==(const Status&) const = default;
};

// Folder id -> latest status of every engine started together, behind one lock: every member
// may be called from any thread at once.
class StatusMap {
 public:
  // Stores `status` under its folder id and combines the whole map, under one hold of the lock.
  Status store_and_combine(const std::string& folder, Status status);
  // Stores `status` and writes the combination as "status.json" in `dir`. Engines publishing at
  // once leave the newest combination on disk: an older one that loses the race is not written.
  Result<void> store_and_write(const std::string& folder, Status status, const std::filesystem::path& dir);
  void store(const std::string& folder, Status status);
  // The combination of every entry, in ascending order of folder id.
  Status combined() const;
  std::map<std::string, Status> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Status> statuses_;
  std::uint64_t combinations_ = 0;  // under mutex_
  std::mutex write_mutex_;
  std::uint64_t written_ = 0;  // under write_mutex_: the newest combination on disk
};

using SharedStatusMap = std::shared_ptr<StatusMap>;

// Unix seconds of a wall-clock time; 0 before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);
std::int64_t unix_seconds_now();

// Records an event at the front of `recent` (now, or at `ts`), keeping the 30 newest.
void push_recent(Status& status, RecentKind kind, std::string path);
void push_recent(Status& status, RecentKind kind, std::string path, std::int64_t ts);

// The combined status of several folders, given in ascending order of folder id.
Status aggregate_status(std::span<const Status> statuses);
Status aggregate_status(const std::map<std::string, Status>& by_folder);

// The pretty form of "status.json" (two spaces, keys in field order, no final newline).
// Invalid UTF-8 in any text is replaced, so this never fails.
std::string status_to_json(const Status& status);
// Writes "status.json" in `dir`, replacing the previous document whole (through a rename, so a
// reader never sees half of it; engines that publish at once each leave a whole document).
Result<void> write_status_file(const std::filesystem::path& dir, const Status& status);

}  // namespace tolvane::engine
