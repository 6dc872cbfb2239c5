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

bool lost_every_synced_file(const PassContext& ctx) {
  if (ctx.engine.state.files.empty()) return false;
  for (auto walk = ctx.path_set(); auto found = walk.next();)
    if (found->base && found->local) return false;
  return true;
}

bool run_mass_delete_guard(PassContext& ctx) {
  Engine& e = ctx.engine;
  std::vector<std::string> candidates = mass_delete_candidates(ctx);
  // Nothing vanished with the old folder: this one holds every synchronised file, it is taken.
  if (e.root_replaced && candidates.empty()) {
    if (auto adopted = adopt_local_root(e); !adopted)
      logger("engine")->warn("identité du dossier {} non enregistrée : {}", path_text(e.local_root),
                             adopted.error().render_full());
  }
  // A folder emptied, or left without any of the files it synchronised, is a folder replaced or
  // unplugged far more often than a person deleting each file: held whatever the count.
  // The hold of an emptied folder lasts until the user answers (files made there since and
  // synchronised do not end it).
  const bool emptied = !candidates.empty() && !e.mass_delete_confirmed && (e.emptied_hold || lost_every_synced_file(ctx));
  remember_emptied_hold(e, emptied);
  const bool held = !candidates.empty() && (e.root_replaced || emptied || (!e.mass_delete_confirmed &&
                    candidates.size() >= kMassDeleteMin && 2 * candidates.size() >= e.state.files.size()));
  e.held_deletions = held ? std::move(candidates) : std::vector<std::string>{};
  e.mass_delete_confirmed = false;
  if (held)
    logger("engine")->warn("{} fichier(s) disparus de cet ordinateur : suppression sur le serveur en attente de confirmation",
                           e.held_deletions.size());
  ctx.deletions_held = held;
  return held;
}

}  // namespace tolvane::engine
