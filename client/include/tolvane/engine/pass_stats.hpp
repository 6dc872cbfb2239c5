#pragma once
// The counters of one synchronisation pass and the views of the folder it works on.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/engine/scan.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/records/entry.hpp"

namespace tolvane::engine {

struct PassStats {
  std::optional<std::string> last_error;  // "{path} : {message}" of the last failed item
  std::uint64_t up = 0;          // files uploaded, server folders created
  std::uint64_t down = 0;        // files downloaded
  std::uint64_t del_remote = 0;  // files and folders deleted on the server
  std::uint64_t del_local = 0;   // files moved to the trash, local folders removed
  std::uint64_t conflicts = 0;   // conflict copies made
  std::uint64_t failures = 0;    // items that failed
  bool more_work = false;        // another pass should follow soon
  bool operator==(const PassStats&) const = default;
};

// A shared item at the top of the folder.
struct ShareRecord {
  std::string path;  // holds no "/"
  bool is_dir = false;
  bool writable = true;
  bool operator==(const ShareRecord&) const = default;
};

// No permission bits, or the bit of value 2: writable.
bool share_writable(std::optional<std::int64_t> perms);

// The server side of the folder, keyed by path relative to the server root.
struct RemoteViews {
  std::map<std::string, Entry> files;  // the later entry wins when the tree lists a path twice
  std::set<std::string> folders;
  std::vector<ShareRecord> shares;  // in tree order
};

// The relative path of a server path under `remote_root` ("" = the whole space): the part after
// "{remote_root}/", or nothing when the path is not strictly under it.
std::optional<std::string_view> remote_relative(std::string_view remote_root, std::string_view server_path);

// The entries of a server tree that lie under the root and that the rules keep.
RemoteViews build_remote_views(std::span<const Entry> tree, std::string_view remote_root, const ExcludeRules& rules);

// The `path` of every share that is not writable.
std::vector<std::string> read_only_share_roots(std::span<const ShareRecord> shares);

// Every path known to the local files, the remote files or the saved bases, in byte order.
std::set<std::string> build_path_set(const LocalFiles& local, const std::map<std::string, Entry>& remote,
                                     const State& state);

}  // namespace tolvane::engine
