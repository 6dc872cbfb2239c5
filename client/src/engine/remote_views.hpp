#pragma once
// The server side of the folder as a pass sees it: its files, folders and shares under the
// server root, built from the tree as it is read.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/local/scan.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/records/entry.hpp"
#include "tolvane/util/hash_text.hpp"
#include "tolvane/util/text_blocks.hpp"

namespace tolvane::engine {

// A shared item at the top of the folder.
struct ShareRecord {
  std::string path;  // holds no "/"
  bool is_dir = false;
  bool writable = true;
  bool operator==(const ShareRecord&) const = default;
};

// No permission bits, or the bit of value 2: writable.
bool share_writable(std::optional<std::int64_t> perms);

// A file of the server tree as a pass uses it: the fields of its entry that decisions and
// transfers read. A pass holds one per file of the folder, so the rest of the entry (names,
// identifiers, authors, counters) is not kept.
struct RemoteFile {
  std::string_view rel;  // path relative to the server root; in RemoteFiles, held by it
  std::optional<HashText> hash;  // absent: the server has not hashed it yet
  std::int64_t mtime = 0;           // milliseconds since the Unix epoch
  std::optional<std::int64_t> perms;
  std::uint64_t size = 0;  // as listed: only chooses how a download is received
  bool operator==(const RemoteFile&) const = default;
};

// The files of the server tree by relative path, in byte order. Kept flat, the paths' bytes in a
// few large blocks: a tree node and a heap block per file would cost more than its own fields.
class RemoteFiles {
 public:
  using const_iterator = std::deque<RemoteFile>::const_iterator;
  const_iterator begin() const { return files_.begin(); }
  const_iterator end() const { return files_.end(); }
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  // The first file whose path is not before `rel`.
  const_iterator lower_bound(std::string_view rel) const;
  const RemoteFile* find(std::string_view rel) const;

  // Filling: files may come in any order; when the tree lists a path twice, the later one wins.
  // The file's path is copied in.
  void add(RemoteFile file);
  // Puts the files added in order; needed before any lookup.
  void finish();
  // Drops the files for which `drop(file)` is true (it may take the file's fields), keeping the
  // order of the others.
  template <class Drop>
  void drop_if(Drop drop) {
    auto kept = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (drop(*it)) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    files_.erase(kept, files_.end());
  }

 private:
  std::deque<RemoteFile> files_;
  TextBlocks paths_;
  bool in_order_ = true;
};

// The server side of the folder, keyed by path relative to the server root.
struct RemoteViews {
  RemoteFiles files;
  std::set<std::string> folders;
  std::vector<ShareRecord> shares;  // in tree order
};

// The relative path of a server path under `remote_root` ("" = the whole space): the part after
// "{remote_root}/", or nothing when the path is not strictly under it.
std::optional<std::string_view> remote_relative(std::string_view remote_root, std::string_view server_path);

// Builds the views entry by entry, on the thread that reads the tree: each entry is reduced to
// what the views keep as soon as it is read. Entries outside the root are skipped; those whose
// relative path could lead out of the root are set aside (`unsafe`). The rules are applied once
// the tree has ended, when the scan is known.
class RemoteViewsBuilder {
 public:
  explicit RemoteViewsBuilder(std::string remote_root) : remote_root_(std::move(remote_root)) {}
  void take(Entry&& entry);
  // What the rules leave out goes to `left_out`. A path the scan found (when given) passed the
  // same rules already and is not tested again.
  RemoteViews finish(const ExcludeRules& rules, const LocalScan* scan = nullptr) &&;

  std::set<std::string> left_out;
  std::vector<std::string> unsafe;  // relative paths as received

 private:
  std::string remote_root_;
  RemoteViews views_;
};

// The entries of a server tree that lie under the root and that the rules keep.
RemoteViews build_remote_views(std::span<const Entry> tree, std::string_view remote_root, const ExcludeRules& rules);

// The `path` of every share that is not writable.
std::vector<std::string> read_only_share_roots(std::span<const ShareRecord> shares);

}  // namespace tolvane::engine
