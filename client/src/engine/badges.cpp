#include "tolvane/engine/badges.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/json_text.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

std::string_view badge_state_text(BadgeState s) {
  switch (s) {
    case BadgeState::Synced: return "synced";
    case BadgeState::Syncing: return "syncing";
    case BadgeState::Conflict: return "conflict";
    case BadgeState::Error: return "error";
  }
  return "synced";
}

namespace {

using ViewMap = std::vector<std::pair<std::string_view, BadgeState>>;

// Every marked path and each folder above it keep the highest priority found on or below them.
// Invariant: an entry's ancestors are all present with a priority at least its own, so climbing
// stops at the first ancestor that already has the state (or better).
ViewMap build_view_map(const Engine& e) {
  std::unordered_map<std::string_view, BadgeState> marks;
  marks.reserve(e.state.files.size() + e.state.files.size() / 4 + e.in_progress.size() + 16);
  auto mark = [&](std::string_view key, BadgeState state) {
    for (;;) {
      auto [it, inserted] = marks.try_emplace(key, state);
      if (!inserted) {
        if (it->second >= state) return;
        it->second = state;
      }
      auto slash = key.rfind('/');
      if (slash == std::string_view::npos) return;
      key = key.substr(0, slash);
    }
  };
  for (const auto& [path, base] : e.state.files) mark(path, BadgeState::Synced);
  for (const auto& path : e.in_progress) mark(path, BadgeState::Syncing);
  for (const auto& [copy, original] : e.state.conflicts) {
    mark(copy, BadgeState::Conflict);
    mark(original, BadgeState::Conflict);
  }
  for (const auto& issue : e.error_issues) mark(issue.path, BadgeState::Error);
  ViewMap out(marks.begin(), marks.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

template <class Map>
std::string badge_document(const Map& files, std::string_view root, std::int64_t updated_at) {
  std::string out;
  std::size_t estimate = root.size() + 64;
  for (const auto& [path, state] : files) estimate += path.size() + 14;
  out.reserve(estimate);
  out += "{\"files\":{";
  bool first = true;
  for (const auto& [path, state] : files) {
    if (!first) out += ',';
    first = false;
    detail::append_json_string(out, path);
    out += ":\"";
    out += badge_state_text(state);
    out += '"';
  }
  out += "},\"root\":";
  detail::append_json_string(out, root);
  fmt::format_to(std::back_inserter(out), ",\"updated_at\":{}}}", updated_at);
  return out;
}

}  // namespace

BadgeMap build_badge_map(const Engine& engine) {
  BadgeMap out;
  for (const auto& [path, state] : build_view_map(engine)) out.emplace_back(std::string(path), state);
  return out;
}

std::string badge_json(const BadgeMap& files, std::string_view root, std::int64_t updated_at) {
  return badge_document(files, root, updated_at);
}

void write_badges(Engine& engine, bool forced) {
  if (!engine.badge_path) return;
  SteadyTime now = engine.clock->now();
  if (!forced && engine.last_badge_write && now - *engine.last_badge_write < BADGE_MIN_INTERVAL) return;
  engine.last_badge_write = now;

  // The root as text: a path that is not valid UTF-8 shows U+FFFD, as in the status.
  std::string text = badge_document(build_view_map(engine), engine.local_root.native(),
                                    unix_seconds(engine.clock->wall_now()));
  const fs::path& target = *engine.badge_path;
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  (void)write_file_atomic(target, tmp_sibling(target), text, 0644);
}

}  // namespace tolvane::engine
