/*
 * Turns the server's flat listing into the views a pass works on: paths below the synced remote
 * root, split into files and folders, with the shares found at the top level.
 */
#include "tolvane/engine/pass_stats.hpp"

namespace tolvane::engine {

// Missing permissions count as writable; otherwise the bit of value 2 decides: 1 is read-only, 3
// is writable.
bool share_writable(std::optional<std::int64_t> perms) { return !perms || (*perms & 2) != 0; }

std::optional<std::string_view> remote_relative(std::string_view remote_root, std::string_view path) {
  if (remote_root.empty()) return path;
  // The root itself and look-alikes give nothing: with root "docs", "docs/a" gives "a", but
  // "docs", "docs/" and "docs2/a" are refused.
  if (path.size() <= remote_root.size() + 1 || !path.starts_with(remote_root) || path[remote_root.size()] != '/')
    return std::nullopt;
  return path.substr(remote_root.size() + 1);
}

RemoteViews build_remote_views(std::span<const Entry> tree, std::string_view remote_root, const ExcludeRules& rules) {
  RemoteViews v;
  for (const Entry& e : tree) {
    auto rel = remote_relative(remote_root, e.path);
    if (!rel || rel->empty() || is_excluded(rules, *rel)) continue;
    std::string key(*rel);
    // Copies the key, so it has to come before the move below.
    if (e.shared_by && key.find('/') == std::string::npos)
      v.shares.push_back(ShareRecord{key, e.is_dir, share_writable(e.perms)});
    if (e.is_dir) v.folders.insert(std::move(key));
    else v.files.insert_or_assign(std::move(key), e);
  }
  return v;
}

std::vector<std::string> read_only_share_roots(std::span<const ShareRecord> shares) {
  std::vector<std::string> out;
  for (const auto& s : shares)
    if (!s.writable) out.push_back(s.path);
  return out;
}

std::set<std::string> build_path_set(const LocalFiles& local, const std::map<std::string, Entry>& remote,
                                     const State& state) {
  std::set<std::string> out;
  for (const auto& [k, v] : local) out.insert(k);
  for (const auto& [k, v] : remote) out.insert(k);
  for (const auto& [k, v] : state.files) out.insert(k);
  return out;
}

}  // namespace tolvane::engine
