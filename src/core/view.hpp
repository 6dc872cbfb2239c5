#pragma once
// The view snapshot: everything the settings page shows, as one JSON document built afresh from
// the configuration files, the remembered password and Host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/prefs.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/status.hpp"

namespace tolvane::desktop {

// One synchronised folder with its own latest status.
struct FolderRow {
  std::string id;
  std::string local;
  std::string remote;
  std::optional<std::string> state;  // none before the folder's first status
  std::int64_t pending = 0;
  std::optional<std::string> last_error;
  bool operator==(const FolderRow&) const = default;
};

// In the order of the document's keys.
// What the page is told the platform is: it hides what only macOS has (its permissions card and
// their problems, the Dock row, the Finder tip) for any other.
#ifdef __APPLE__
inline constexpr bool kIsMac = true;
#else
inline constexpr bool kIsMac = false;
#endif

struct View {
  bool connected = false;  // "client.json" could be read
  std::string server;
  std::string login;
  std::string device_name;
  std::optional<std::string> local;  // the first folder's local path
  std::string remote;                // the first folder's server path
  std::vector<FolderRow> folders;
  bool autostart = false;
  bool show_in_dock = true;
  bool notifications = true;
  bool auto_update = true;
  std::string theme;
  bool is_mac = kIsMac;
  std::optional<engine::Status> snapshot;  // the combined status
  std::string version;
  Prefs saved;  // the remembered login
  bool has_password = false;
  std::optional<std::int64_t> paused_since;
  std::string suggested;  // the proposed local folder
  std::vector<std::string> excludes;
  std::vector<std::string> exclude_labels;
  std::optional<std::string> update_available;
  std::optional<std::int64_t> device_question_at;
};

// Never fails: what cannot be read gives its default. Takes Host locks one at a time (and
// `device_question` inside `update_available`): call it holding none.
View build_view(App& app);
// The compact JSON text of a view (invalid UTF-8 in texts replaced).
std::string view_json(const View& view);
// A fresh view's JSON text: what most commands answer and what the "view" event carries.
inline std::string fresh_view_json(App& app) { return view_json(build_view(app)); }

// One row per folder of the configuration, in its order, with the folder's status in Host;
// empty without a configuration.
std::vector<FolderRow> folder_rows(App& app, const std::optional<ClientConfig>& config);

// A synchronised folder that holds a server path, and the path relative to its server root.
struct FolderMatch {
  SyncFolder folder;
  std::string relative;
  std::size_t root_length = 0;  // of the folder's server path without "/" at its ends
};
// `server_path` without "/" at its ends, inside `folder`, or nothing.
std::optional<FolderMatch> relative_to_folder(std::string_view server_path, const SyncFolder& folder);
// The folder that holds the path; when several do, the one with the longest server path, the
// later one on a tie.
std::optional<FolderMatch> find_sync_folder(const std::vector<SyncFolder>& folders, std::string_view server_path);

}  // namespace tolvane::desktop
