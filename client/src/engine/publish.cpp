/*
 * Collects what a pass does and hands it to the outside. The report functions write the log and
 * the recent activity while the pass runs, and failed items also pile up in the engine's error
 * issues. Rebuilding the problems then replaces the status's issue list from the engine's held
 * deletions, errors and conflicts. Publishing sends the status as it stands, so the problems have
 * to be rebuilt before it for the new list to be seen.
 */
#include "engine/publish.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/badges.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

std::string mass_delete_message(std::size_t count) {
  return fmt::format(
      "{} fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le serveur : rien n'est "
      "supprimé tant que vous n'avez pas choisi.",
      count);
}

namespace {

void note_recent(Engine& engine, RecentKind kind, std::string path) {
  push_recent(engine.status, kind, std::move(path), unix_seconds(engine.clock->wall_now()));
}

// One row per kind of action; the pointer to member lets report_done raise the right counter
// without a second switch.
struct DoneLine {
  std::string_view log_prefix;
  std::uint64_t PassStats::*counter;
  RecentKind recent;
  bool folder;
};

DoneLine line_of(Done what) {
  switch (what) {
    case Done::Uploaded: return {"↑ ", &PassStats::up, RecentKind::Up, false};
    case Done::Downloaded: return {"↓ ", &PassStats::down, RecentKind::Down, false};
    case Done::DeletedOnServer: return {"✗ serveur : ", &PassStats::del_remote, RecentKind::DelRemote, false};
    case Done::DeletedHere: return {"✗ local : ", &PassStats::del_local, RecentKind::DelLocal, false};
    case Done::FolderMadeOnServer: return {"↑ dossier ", &PassStats::up, RecentKind::Up, true};
    case Done::FolderDeletedOnServer:
      return {"✗ serveur : dossier ", &PassStats::del_remote, RecentKind::DelRemote, true};
    case Done::FolderDeletedHere: return {"✗ local : dossier ", &PassStats::del_local, RecentKind::DelLocal, true};
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return {"", &PassStats::up, RecentKind::Up, false};
}

}  // namespace

void report_done(Engine& engine, PassStats& stats, Done what, std::string_view path) {
  const DoneLine line = line_of(what);
  logger("engine")->info("{}{}", line.log_prefix, path);
  ++(stats.*line.counter);
  // Only the recent activity gets the final "/": folder "a/b" is logged as "a/b" and shown as
  // "a/b/".
  note_recent(engine, line.recent, line.folder ? std::string(path) + "/" : std::string(path));
}

void report_conflict(Engine& engine, PassStats& stats, std::string_view rel, std::string_view copy) {
  logger("engine")->warn("⚠️  conflit sur {} : version locale gardée sous « {} »", rel, copy);
  ++stats.conflicts;
  note_recent(engine, RecentKind::Conflict, std::string(copy));
}

// Takes no counters, as leaving a share is not a deletion on the server; the activity shows it as
// a local deletion.
void report_share_left(Engine& engine, std::string_view path) {
  logger("engine")->info("partage « {} » quitté (dossier supprimé sur ce poste)", path);
  note_recent(engine, RecentKind::DelLocal, std::string(path));
}

void record_error(Engine& engine, PassStats& stats, std::string_view path, std::string_view message) {
  logger("engine")->warn("{} : {}", path, message);
  ++stats.failures;
  stats.last_error = fmt::format("{} : {}", path, message);
  note_recent(engine, RecentKind::Error, std::string(path));
  // Kept in the engine, not in the status, so that each rebuild of the issues can take it up
  // again.
  engine.error_issues.push_back(
      Issue{IssueKind::Error, std::string(path), std::nullopt, std::string(message), engine.id});
}

void item_started(Engine& engine, const std::string& rel) {
  engine.in_progress.insert(rel);
  write_badges(engine, false);
}

void build_issues(Engine& engine) {
  std::vector<Issue> issues;
  issues.reserve(engine.error_issues.size() + engine.state.conflicts.size() + 1);
  if (!engine.held_deletions.empty())
    issues.push_back(Issue{IssueKind::MassDelete, path_text(engine.local_root), std::nullopt,
                           mass_delete_message(engine.held_deletions.size()), engine.id});
  // Copied, not moved: a later rebuild, such as after a settled conflict, needs the same errors
  // again.
  issues.insert(issues.end(), engine.error_issues.begin(), engine.error_issues.end());
  for (const auto& [copy, original] : engine.state.conflicts)
    issues.push_back(Issue{IssueKind::Conflict, copy, original, std::string(kConflictIssueMessage), engine.id});
  engine.status.issues = std::move(issues);
}

// The issues come first, so that the status is already up to date when the badges are written.
void refresh_problems(Engine& engine) {
  build_issues(engine);
  write_badges(engine, true);
}

void publish_status(Engine& engine, WatchSender<Status>& watch) {
  engine.status.updated_at = unix_seconds(engine.clock->wall_now());
  watch.send(engine.status);
  // Without a configuration folder the status stays in memory and no file is written.
  if (engine.config_dir.empty()) {
    if (engine.status_map) engine.status_map->store(engine.id, engine.status);
    return;
  }
  // Made again when it went away meanwhile, as the configuration folder always is.
  std::error_code ec;
  // A failure here does not stop the status map from being given the status; only the direct write
  // is skipped.
  std::filesystem::create_directories(engine.config_dir, ec);
  if (engine.status_map)
    (void)engine.status_map->store_and_write(engine.id, engine.status, engine.config_dir);
  else if (!ec)
    (void)write_status_file(engine.config_dir, engine.status);
}

}  // namespace tolvane::engine
