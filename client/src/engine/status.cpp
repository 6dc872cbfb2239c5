/*
 * Folds the sync status of several folders into one and publishes it as status.json. StatusMap
 * keeps the latest Status of each folder under its mutex; aggregate_status hands pointers to these
 * entries to combine, and status_to_json renders the outcome for write_status_file.
 * store_and_write numbers each combination while it holds the map's lock, then writes under a
 * second lock, where a combination older than the last one written is dropped. The text functions
 * supply the enum spellings used in the document.
 */
#include "tolvane/engine/status.hpp"

#include <algorithm>

#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane::engine {

std::string_view sync_state_text(SyncState s) {
  switch (s) {
    case SyncState::UpToDate: return "up_to_date";
    case SyncState::Syncing: return "syncing";
    case SyncState::Blocked: return "blocked";
    case SyncState::Sleeping: return "sleeping";
    case SyncState::Stopped: return "stopped";
    case SyncState::Paused: return "paused";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default label in the switch, a compiler can warn when a new state has no case.
  return "syncing";
}

// The inverse of sync_state_text, found by comparing each state's text with the input, so the
// spellings stand in one place. A new state must also join this list, or its text parses to
// nullopt. The match is exact, case included.
std::optional<SyncState> parse_sync_state(std::string_view t) {
  for (SyncState s : {SyncState::UpToDate, SyncState::Syncing, SyncState::Blocked, SyncState::Sleeping,
                      SyncState::Stopped, SyncState::Paused})
    if (sync_state_text(s) == t) return s;
  return std::nullopt;
}

// The rank used by combine, where the highest weight wins. One folder up to date (2) and one
// paused (3) give "paused"; a sleeping folder (6) wins even over a blocked one (5). Stopped, at 0,
// shows only when every folder is stopped.
int sync_state_weight(SyncState s) {
  switch (s) {
    case SyncState::UpToDate: return 2;
    case SyncState::Syncing: return 4;
    case SyncState::Blocked: return 5;
    case SyncState::Sleeping: return 6;
    case SyncState::Stopped: return 0;
    case SyncState::Paused: return 3;
  }
  // The weight of Syncing, in line with the fallback of sync_state_text.
  return 4;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before 1970 gives 0, so the result is never negative.
  return s < 0 ? 0 : s;
}

std::int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string_view recent_kind_text(RecentKind kind) {
  switch (kind) {
    case RecentKind::Up: return "up";
    case RecentKind::Down: return "down";
    case RecentKind::DelLocal: return "del_local";
    case RecentKind::DelRemote: return "del_remote";
    case RecentKind::Conflict: return "conflict";
    case RecentKind::Error: return "error";
  }
  return "error";
}

std::string_view issue_kind_text(IssueKind kind) {
  switch (kind) {
    case IssueKind::MassDelete: return "mass_delete";
    case IssueKind::Error: return "error";
    case IssueKind::Conflict: return "conflict";
  }
  return "error";
}

void push_recent(Status& status, RecentKind kind, std::string path) {
  push_recent(status, kind, std::move(path), unix_seconds_now());
}

// The list is ordered by insertion, newest call in front, whatever `ts` says. Beyond
// kRecentCapacity the entries at the back are dropped.
void push_recent(Status& status, RecentKind kind, std::string path, std::int64_t ts) {
  status.recent.push_front(RecentEvent{ts, kind, std::move(path)});
  while (status.recent.size() > kRecentCapacity) status.recent.pop_back();
}

namespace {

// Takes pointers so that both aggregate_status overloads can share it without copying each Status;
// the pointed-to entries must stay in place until it returns.
Status combine(std::span<const Status* const> all) {
  if (all.empty()) return Status{};
  // The copy supplies what the loop leaves alone: server, login, local, remote and folder come
  // from the first entry, which for the map is the one with the smallest key.
  Status out = *all.front();
  if (all.size() == 1) return out;
  // The loop visits the first entry again, so sums and lists start from nothing; otherwise its
  // pending count and issues would be counted twice. State and updated_at can keep their copied
  // values, since taking a maximum with oneself changes nothing.
  out.pending = 0;
  out.realtime = true;
  out.needs_login = false;
  out.last_error.reset();
  out.issues.clear();
  bool every_ok = true;
  std::vector<RecentEvent> recent;
  for (const Status* s : all) {
    // The weights all differ, so a tie is between equal states.
    if (sync_state_weight(s->state) > sync_state_weight(out.state)) out.state = s->state;
    out.pending += s->pending;
    // The combined time is the oldest success: 100 and 80 give 80. One folder without any success
    // makes the whole result empty, which is settled after the loop.
    if (!s->last_sync_ok_at) every_ok = false;
    else out.last_sync_ok_at = std::min(out.last_sync_ok_at.value_or(*s->last_sync_ok_at), *s->last_sync_ok_at);
    // The first error in folder order is kept, not the latest one.
    if (!out.last_error && s->last_error) out.last_error = s->last_error;
    out.realtime = out.realtime && s->realtime;
    out.needs_login = out.needs_login || s->needs_login;
    recent.insert(recent.end(), s->recent.begin(), s->recent.end());
    out.issues.insert(out.issues.end(), s->issues.begin(), s->issues.end());
    out.updated_at = std::max(out.updated_at, s->updated_at);
  }
  if (!every_ok) out.last_sync_ok_at.reset();
  // Sorted before the cut, so that the events kept are the newest over all folders. The stable
  // sort leaves events of the same second in folder order.
  std::stable_sort(recent.begin(), recent.end(), [](const RecentEvent& a, const RecentEvent& b) { return a.ts > b.ts; });
  if (recent.size() > kRecentCapacity) recent.resize(kRecentCapacity);
  out.recent.assign(std::make_move_iterator(recent.begin()), std::make_move_iterator(recent.end()));
  return out;
}

}  // namespace

Status aggregate_status(std::span<const Status> statuses) {
  std::vector<const Status*> all;
  all.reserve(statuses.size());
  for (const auto& s : statuses) all.push_back(&s);
  return combine(all);
}

Status aggregate_status(const std::map<std::string, Status>& by_folder) {
  std::vector<const Status*> all;
  all.reserve(by_folder.size());
  for (const auto& [id, s] : by_folder) all.push_back(&s);
  return combine(all);
}

Status StatusMap::store_and_combine(const std::string& folder, Status status) {
  std::lock_guard lock(mutex_);
  statuses_.insert_or_assign(folder, std::move(status));
  // Still under the lock, because the combination reads the map's entries through pointers.
  return aggregate_status(statuses_);
}

Result<void> StatusMap::store_and_write(const std::string& folder, Status status, const std::filesystem::path& dir) {
  Status combined;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    statuses_.insert_or_assign(folder, std::move(status));
    combined = aggregate_status(statuses_);
    // Taken under the same lock as the combination, so a higher number means a later content of
    // the map.
    number = ++combinations_;
  }
  // Written outside the map's lock (a status write must not hold up a heartbeat), but in order.
  std::lock_guard lock(write_mutex_);
  // If one thread takes number 1 and another takes 2 and writes first, the first finds 1 < 2 and
  // returns success without writing: combination 2 was made after its store and already contains
  // its status.
  if (number < written_) return {};
  written_ = number;
  return write_status_file(dir, combined);
}

void StatusMap::store(const std::string& folder, Status status) {
  std::lock_guard lock(mutex_);
  statuses_.insert_or_assign(folder, std::move(status));
}

Status StatusMap::combined() const {
  std::lock_guard lock(mutex_);
  return aggregate_status(statuses_);
}

// Returns a copy, so the caller can go through it without holding the lock.
std::map<std::string, Status> StatusMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

// Absent optional values are written as null, so the document has the same keys whatever the
// status holds.
std::string status_to_json(const Status& s) {
  using json::Ordered;
  auto opt_text = [](const std::optional<std::string>& t) { return t ? json::text(*t) : Ordered(nullptr); };
  Ordered recent = Ordered::array();
  for (const auto& e : s.recent) {
    Ordered o = Ordered::object();
    o["ts"] = e.ts;
    o["kind"] = std::string(recent_kind_text(e.kind));
    o["path"] = json::text(e.path);
    recent.push_back(std::move(o));
  }
  Ordered issues = Ordered::array();
  for (const auto& i : s.issues) {
    Ordered o = Ordered::object();
    o["kind"] = std::string(issue_kind_text(i.kind));
    o["path"] = json::text(i.path);
    o["original"] = opt_text(i.original);
    o["message"] = json::text(i.message);
    o["folder"] = json::text(i.folder);
    issues.push_back(std::move(o));
  }
  Ordered doc = Ordered::object();
  doc["state"] = std::string(sync_state_text(s.state));
  doc["pending"] = s.pending;
  // Both branches are wrapped because the conditional operator needs one common type.
  doc["last_sync_ok_at"] = s.last_sync_ok_at ? Ordered(*s.last_sync_ok_at) : Ordered(nullptr);
  doc["last_error"] = opt_text(s.last_error);
  doc["realtime"] = s.realtime;
  doc["needs_login"] = s.needs_login;
  doc["server"] = json::text(s.server);
  doc["login"] = json::text(s.login);
  doc["local"] = json::text(s.local);
  doc["remote"] = json::text(s.remote);
  doc["recent"] = std::move(recent);
  doc["issues"] = std::move(issues);
  doc["updated_at"] = s.updated_at;
  doc["folder"] = json::text(s.folder);
  return json::dump_pretty(doc);
}

Result<void> write_status_file(const std::filesystem::path& dir, const Status& status) {
  // Replaced through a rename, so that two engines publishing one after the other each leave a
  // complete document (the temporary file is locked while it is written).
  auto target = dir / "status.json";
  return write_file_atomic(target, tmp_sibling(target), status_to_json(status), 0644);
}

}  // namespace tolvane::engine
