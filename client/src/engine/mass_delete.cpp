#include "engine/mass_delete.hpp"

#include "tolvane/util/log.hpp"

namespace tolvane::engine {

std::vector<std::string> mass_delete_candidates(const PassContext& ctx) {
  std::vector<std::string> out;
  for (auto walk = ctx.path_set(); auto found = walk.next();) {
    const PathSetItem& item = *found;
    if (!item.base || item.local || !item.remote) continue;
    const std::string_view rel = item.path;
    bool shared = false;
    for (const auto& share : ctx.remote.shares)
      if (equals_or_under(rel, share.path)) shared = true;
    if (shared || is_unreadable(ctx.scan, rel)) continue;
    out.emplace_back(rel);
  }
  return out;
}

bool run_mass_delete_guard(PassContext& ctx) {
  Engine& e = ctx.engine;
  std::vector<std::string> candidates = mass_delete_candidates(ctx);
  const bool held = !e.mass_delete_confirmed && candidates.size() >= kMassDeleteMin &&
                    2 * candidates.size() >= e.state.files.size();
  e.held_deletions = held ? std::move(candidates) : std::vector<std::string>{};
  e.mass_delete_confirmed = false;
  if (held)
    logger("engine")->warn("{} fichier(s) disparus de cet ordinateur : suppression sur le serveur en attente de confirmation",
                           e.held_deletions.size());
  ctx.deletions_held = held;
  return held;
}

}  // namespace tolvane::engine
