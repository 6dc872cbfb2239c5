#pragma once
// How an engine records failed items, rebuilds the problems the user has to settle, and hands its
// status to the shell (watch channel), to the other engines (status map) and to "status.json".
#include <string>
#include <string_view>

#include "tolvane/engine/engine.hpp"
#include "engine/pass_stats.hpp"
#include "tolvane/engine/status.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::engine {

// "{} fichier(s) ont disparu de ce dossier sur cet ordinateur. ..." with the count.
std::string mass_delete_message(std::size_t count);
inline constexpr std::string_view kConflictIssueMessage = "modifié sur ce poste et sur le serveur";

// What a pass did to one path.
enum class Done {
  Uploaded,               // "↑ {path}", counted up
  Downloaded,             // "↓ {path}", counted down
  DeletedOnServer,        // "✗ serveur : {path}", counted del_remote
  DeletedHere,            // "✗ local : {path}" (to the trash), counted del_local
  FolderMadeOnServer,     // "↑ dossier {path}", counted up
  FolderDeletedOnServer,  // "✗ serveur : dossier {path}", counted del_remote
  FolderDeletedHere,      // "✗ local : dossier {path}", counted del_local
};

// One path done: its log line, its counter and its line in the recent activity (a folder's path
// shown there with a final "/"), at the engine's clock.
void report_done(Engine& engine, PassStats& stats, Done what, std::string_view path);
// A conflict: the local version of `rel` kept under `copy` (logged, counted, shown as the copy).
void report_conflict(Engine& engine, PassStats& stats, std::string_view rel, std::string_view copy);
// A share left because its folder was deleted here: logged and shown, not counted.
void report_share_left(Engine& engine, std::string_view path);

// One failed item: logged, counted, kept as the pass's last error, in the recent activity and as
// an "error" issue.
void record_error(Engine& engine, PassStats& stats, std::string_view path, std::string_view message);

// An action on `rel` begins: it shows as being synchronised, in the badge file too once the last
// unforced write is old enough.
void item_started(Engine& engine, const std::string& rel);

// The issues of the status: the held deletions, then the errors of the pass, then the conflicts.
void build_issues(Engine& engine);
// The issues rebuilt and the badge file written at once: after a pass, or when a conflict was
// settled.
void refresh_problems(Engine& engine);

// Stamps the status, sends it on the watch channel, stores it in the status map and writes the
// combined status to "status.json" in the configuration folder. Never fails.
void publish_status(Engine& engine, WatchSender<Status>& watch);

}  // namespace tolvane::engine
