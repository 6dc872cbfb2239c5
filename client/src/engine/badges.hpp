#pragma once
// The badge file the file-manager extension reads: every synchronised path and the folders above
// it, with the most urgent state found on or below each.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/engine/engine.hpp"

namespace tolvane::engine {

enum class BadgeState { Synced = 1, Syncing = 2, Conflict = 3, Error = 4 };  // value = priority

// "synced", "syncing", "conflict", "error".
std::string_view badge_state_text(BadgeState state);

// At most one unforced write per 0.8 s on the monotonic clock.
inline constexpr std::chrono::milliseconds kBadgeMinInterval{800};

// Path -> badge in ascending byte order of the paths, folders above each path included.
using BadgeMap = std::vector<std::pair<std::string, BadgeState>>;
BadgeMap build_badge_map(const Engine& engine);

// The compact document {"files":{...},"root":"...","updated_at":N}; invalid UTF-8 replaced.
std::string badge_json(const BadgeMap& files, std::string_view root, std::int64_t updated_at);

// Writes the engine's badge file when it has one and the write is due (or forced); every failure
// is silent and leaves the previous file in place.
void write_badges(Engine& engine, bool forced);

}  // namespace tolvane::engine
