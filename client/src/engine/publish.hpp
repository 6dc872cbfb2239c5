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

// One failed item: logged, counted, kept as the pass's last error, in the recent activity and as
// an "error" issue.
void record_error(Engine& engine, PassStats& stats, std::string_view path, std::string_view message);

// The issues of the status: the held deletions, then the errors of the pass, then the conflicts.
void build_issues(Engine& engine);

// Stamps the status, sends it on the watch channel, stores it in the status map and writes the
// combined status to "status.json" in the configuration folder. Never fails.
void publish_status(Engine& engine, WatchSender<Status>& watch);

}  // namespace tolvane::engine
