#pragma once
// The view snapshot: everything the settings page shows, as one JSON document built afresh from
// the configuration files, the remembered password and Host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::desktop {

// One synchronised folder with its own latest status.
struct FolderRow {
  std::string id;
  std::string local;
  std::string remote;
  std::optional<std::string> state;  // none before the folder's first status
  std::uint64_t pending = 0;
  std::optional<std::string> last_error;
};

struct View {
  // Filled by build_view; serialised by view_json in the documented key order.
};

View build_view(App& app);
// The compact JSON text of a view.
std::string view_json(const View& view);
// A fresh view's JSON text: what most commands answer and what the "view" event carries.
inline std::string fresh_view_json(App& app) { return view_json(build_view(app)); }

std::vector<FolderRow> folder_rows(App& app, const std::optional<ClientConfig>& config);

// The synchronised folder that holds a server path, and the path relative to its server root.
struct FolderMatch {
  SyncFolder folder;
  std::string relative;
};
std::optional<FolderMatch> find_sync_folder(const std::vector<SyncFolder>& folders, std::string_view server_path);

}  // namespace tolvane::desktop
