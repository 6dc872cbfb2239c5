#include "engine/remote_views.hpp"

#include <algorithm>
#include <iterator>

#include "tolvane/engine/safe_path.hpp"

namespace tolvane::engine {

bool share_writable(std::optional<std::int64_t> perms) { return !perms || (*perms & 2) != 0; }

std::optional<std::string_view> remote_relative(std::string_view remote_root, std::string_view path) {
  if (remote_root.empty()) return path;
  if (path.size() <= remote_root.size() + 1 || !path.starts_with(remote_root) || path[remote_root.size()] != '/')
    return std::nullopt;
  return path.substr(remote_root.size() + 1);
}

RemoteFiles::const_iterator RemoteFiles::lower_bound(std::string_view rel) const {
  return std::lower_bound(files_.begin(), files_.end(), rel,
                          [](const RemoteFile& f, std::string_view key) { return f.rel < key; });
}

const RemoteFile* RemoteFiles::find(std::string_view rel) const {
  auto it = lower_bound(rel);
  return it != files_.end() && it->rel == rel ? &*it : nullptr;
}

void RemoteFiles::add(RemoteFile file) {
  file.rel = paths_.store_view(file.rel);
  if (!files_.empty() && !(files_.back().rel < file.rel)) in_order_ = false;
  files_.push_back(std::move(file));
}

void RemoteFiles::finish() {
  if (in_order_) return;
  // Stable: of the files listed under one path, the later one is last of its run.
  std::stable_sort(files_.begin(), files_.end(), [](const RemoteFile& a, const RemoteFile& b) { return a.rel < b.rel; });
  auto kept = files_.begin();
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    auto next = std::next(it);
    if (next != files_.end() && next->rel == it->rel) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  files_.erase(kept, files_.end());
  in_order_ = true;
}

void RemoteViewsBuilder::take(Entry&& entry) {
  auto rel = remote_relative(remote_root_, entry.path);
  if (!rel || rel->empty()) return;
  if (!is_safe_relative_path(*rel)) {
    unsafe.emplace_back(*rel);
    return;
  }
  if (entry.shared_by && rel->find('/') == std::string_view::npos)
    views_.shares.push_back(ShareRecord{std::string(*rel), entry.is_dir, share_writable(entry.perms)});
  if (entry.is_dir) {
    // Trees usually come in path order: then each folder goes at the end without a search.
    if (views_.folders.empty() || *views_.folders.rbegin() < *rel)
      views_.folders.emplace_hint(views_.folders.end(), *rel);
    else
      views_.folders.emplace(*rel);
  } else {
    RemoteFile file{*rel, std::nullopt, entry.mtime, entry.perms, entry.size > 0 ? static_cast<std::uint64_t>(entry.size) : 0};
    if (entry.hash) file.hash.emplace(*entry.hash);
    views_.files.add(std::move(file));
  }
}

RemoteViews RemoteViewsBuilder::finish(const ExcludeRules& rules, const LocalScan* scan) && {
  // The files and the scan are both in byte order: one walk through the two tells which paths
  // the scan found, without a search per file.
  views_.files.finish();
  static const LocalFiles kNoScan;
  LocalFiles::InOrder scanned(scan ? scan->files : kNoScan);
  views_.files.drop_if([&](RemoteFile& f) {
    if (scanned.contains(f.rel) || !is_excluded(rules, f.rel)) return false;
    left_out.emplace(f.rel);
    return true;
  });
  auto excluded_dir = [&](const std::string& rel) {
    return !(scan && scan->dirs.contains(rel)) && is_excluded(rules, rel);
  };
  for (auto it = views_.folders.begin(); it != views_.folders.end();) {
    if (excluded_dir(*it)) {
      auto node = views_.folders.extract(it++);
      left_out.insert(std::move(node.value()));
    } else {
      ++it;
    }
  }
  // A share is a file or a folder of the views: it stays where that one stays.
  std::erase_if(views_.shares, [&](const ShareRecord& s) {
    return s.is_dir ? !views_.folders.contains(s.path) : !views_.files.find(s.path);
  });
  return std::move(views_);
}

RemoteViews build_remote_views(std::span<const Entry> tree, std::string_view remote_root, const ExcludeRules& rules) {
  RemoteViewsBuilder builder{std::string(remote_root)};
  for (const Entry& e : tree) builder.take(Entry(e));
  return std::move(builder).finish(rules);
}

std::vector<std::string> read_only_share_roots(std::span<const ShareRecord> shares) {
  std::vector<std::string> out;
  for (const auto& s : shares)
    if (!s.writable) out.push_back(s.path);
  return out;
}

}  // namespace tolvane::engine
