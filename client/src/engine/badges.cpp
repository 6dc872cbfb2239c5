#include "engine/badges.hpp"

#include <algorithm>
#include <system_error>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"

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
//
// The synced files are most of the map and already sorted (State keeps them in byte order), so
// they are not put through a hash map and a sort: only their folders are collected (one lookup
// per file: climbing stops at the first folder already seen) and sorted, and the few paths of
// higher priority are marked apart; three sorted runs are then merged, keeping the highest state
// of equal keys.
ViewMap build_view_map(const Engine& e) {
  // Paths of priority above "synced", with their folders. Invariant: an entry's folders are all
  // present with a priority at least its own, so climbing stops at the first that has it.
  std::unordered_map<std::string_view, BadgeState> urgent;
  auto mark = [&](std::string_view key, BadgeState state) {
    for (;;) {
      auto [it, inserted] = urgent.try_emplace(key, state);
      if (!inserted) {
        if (it->second >= state) return;
        it->second = state;
      }
      auto slash = key.rfind('/');
      if (slash == std::string_view::npos) return;
      key = key.substr(0, slash);
    }
  };
  for (const auto& path : e.in_progress) mark(path, BadgeState::Syncing);
  for (const auto& [copy, original] : e.state.conflicts) {
    mark(copy, BadgeState::Conflict);
    mark(original, BadgeState::Conflict);
  }
  for (const auto& issue : e.error_issues) mark(issue.path, BadgeState::Error);
  ViewMap high(urgent.begin(), urgent.end());
  std::sort(high.begin(), high.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> folders;
  for (const auto& [path, base] : e.state.files) {
    std::string_view key = path;
    for (auto slash = key.rfind('/'); slash != std::string_view::npos; slash = key.rfind('/')) {
      key = key.substr(0, slash);
      if (!seen.insert(key).second) break;
      folders.push_back(key);
    }
  }
  std::sort(folders.begin(), folders.end());

  ViewMap out;
  out.reserve(e.state.files.size() + folders.size() + high.size());
  auto put = [&](std::string_view key, BadgeState state) {
    if (!out.empty() && out.back().first == key) {
      out.back().second = std::max(out.back().second, state);
    } else {
      out.emplace_back(key, state);
    }
  };
  auto f = e.state.files.begin();
  auto d = folders.begin();
  auto h = high.begin();
  for (;;) {
    // The smallest of the three heads; equal keys follow one another and merge in `put`.
    std::optional<std::string_view> next;
    if (f != e.state.files.end()) next = f->first;
    if (d != folders.end() && (!next || *d < *next)) next = *d;
    if (h != high.end() && (!next || h->first < *next)) next = h->first;
    if (!next) break;
    if (f != e.state.files.end() && f->first == *next) {
      put(*next, BadgeState::Synced);
      ++f;
    } else if (d != folders.end() && *d == *next) {
      put(*next, BadgeState::Synced);
      ++d;
    } else {
      put(*next, h->second);
      ++h;
    }
  }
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
    json::append_text(out, path);
    out += ":\"";
    out += badge_state_text(state);
    out += '"';
  }
  out += "},\"root\":";
  json::append_text(out, root);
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
  if (!forced && engine.last_badge_write && now - *engine.last_badge_write < kBadgeMinInterval) return;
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
