#pragma once
// The mass-deletion guard: when many files vanish here at once (a disk unplugged, a folder moved
// away), their deletion on the server waits for the user's answer.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

inline constexpr std::size_t kMassDeleteMin = 20;

// The files the pass would delete on the server: known in the state, gone here, still on the
// server, not under a shared item, and not under a local folder the scan could not read. Read
// from the path set of the pass.
std::vector<std::string> mass_delete_candidates(const PassContext& ctx);

// The saved base holds files and not one of them is here any more (an emptied folder).
bool lost_every_synced_file(const PassContext& ctx);

// Decides whether this pass holds its server deletions back: sets the engine's held deletions,
// uses up the user's confirmation, logs a hold. Gives the held flag.
bool run_mass_delete_guard(PassContext& ctx);

}  // namespace tolvane::engine
