#pragma once
// The path set of a pass: every path of the local files, the remote files and the bases, walked
// once in byte order.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/local/local_files.hpp"
#include "engine/remote_views.hpp"
#include "tolvane/engine/state_file.hpp"

namespace tolvane::engine {

// One path of the path set, with what the local files, the remote files and the bases hold for
// it. No action on another path replaces or removes its base: it is still the one the pass had
// when it began its visits.
struct PathSetItem {
  std::string_view path;
  const LocalFile* local = nullptr;
  const RemoteFile* remote = nullptr;
  const Base* base = nullptr;
};

// The path set, walked in byte order: one step through the three sorted sides at once, with no
// search and nothing stored per path. The paths are views into the scan, the remote files (neither
// changes during a pass) or the bases. Between two steps the base of the path last given (and only
// that one) may be replaced or erased: the walk has already moved past it. A path known from its
// base alone is to be copied before its base is erased.
class PathSetWalk {
 public:
  PathSetWalk(const LocalFiles& local, const RemoteFiles& remote, const State& state)
      : l_(local.begin()), le_(local.end()), r_(remote.begin()), re_(remote.end()), b_(state.files.begin()),
        be_(state.files.end()) {}
  // The next path, or nothing once every path has been given.
  std::optional<PathSetItem> next();

 private:
  LocalFiles::const_iterator l_, le_;
  RemoteFiles::const_iterator r_, re_;
  std::map<std::string, Base>::const_iterator b_, be_;
};

}  // namespace tolvane::engine
