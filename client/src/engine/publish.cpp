#include "engine/publish.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tolvane/util/log.hpp"

namespace tolvane::engine {

std::string mass_delete_message(std::size_t count) {
  return fmt::format(
      "{} fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le serveur : rien n'est "
      "supprimé tant que vous n'avez pas choisi.",
      count);
}

void record_error(Engine& engine, PassStats& stats, std::string_view path, std::string_view message) {
  logger("engine")->warn("{} : {}", path, message);
  ++stats.failures;
  stats.last_error = fmt::format("{} : {}", path, message);
  push_recent(engine.status, "error", std::string(path), unix_seconds(engine.clock->wall_now()));
  engine.error_issues.push_back(Issue{"error", std::string(path), std::nullopt, std::string(message), engine.id});
}

void build_issues(Engine& engine) {
  std::vector<Issue> issues;
  issues.reserve(engine.error_issues.size() + engine.state.conflicts.size() + 1);
  if (!engine.held_deletions.empty())
    issues.push_back(Issue{"mass_delete", path_text(engine.local_root), std::nullopt,
                           mass_delete_message(engine.held_deletions.size()), engine.id});
  issues.insert(issues.end(), engine.error_issues.begin(), engine.error_issues.end());
  for (const auto& [copy, original] : engine.state.conflicts)
    issues.push_back(Issue{"conflict", copy, original, std::string(kConflictIssueMessage), engine.id});
  engine.status.issues = std::move(issues);
}

void publish_status(Engine& engine, WatchSender<Status>& watch) {
  engine.status.updated_at = unix_seconds(engine.clock->wall_now());
  watch.send(engine.status);
  Status combined = engine.status_map ? engine.status_map->store_and_combine(engine.id, engine.status) : engine.status;
  if (engine.config_dir.empty()) return;
  // Made again when it went away meanwhile, as the configuration folder always is.
  std::error_code ec;
  std::filesystem::create_directories(engine.config_dir, ec);
  if (ec) return;
  (void)write_status_file(engine.config_dir, combined);
}

}  // namespace tolvane::engine
