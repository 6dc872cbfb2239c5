/*
 * Collects the configuration, preferences, remembered login and Host's values into a View, then
 * writes that View as JSON. build_view does the reading and leaves the rows to folder_rows, while
 * view_json works from the View alone. The last functions map a server path to its synchronised
 * folder: find_sync_folder trims the path, asks relative_to_folder about each folder and keeps the
 * deepest match.
 */
#include "core/view.hpp"

#include "core/folder.hpp"
#include "tolvane/config/excludes.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane::desktop {

namespace {

using json::Ordered;

// Returns a view into the caller's text, which must outlive it. "//a/b/" gives "a/b", and "/"
// gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Ordered text_or_null(const std::optional<std::string>& text) { return text ? json::text(*text) : Ordered(nullptr); }

// Tests presence, not value: a stored 0 is written as 0, and only an absent value becomes null.
template <class T>
Ordered value_or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered text_list(const std::vector<std::string>& texts) {
  // Made an array at once, so that an empty list is written as [] and not null.
  Ordered list = Ordered::array();
  for (const auto& t : texts) list.push_back(json::text(t));
  return list;
}

// The status as "status.json" has it, so that the page reads the same keys as the file.
Ordered status_document(const engine::Status& status) { return Ordered::parse(engine::status_to_json(status)); }

Ordered row_document(const FolderRow& row) {
  Ordered o = Ordered::object();
  o["id"] = json::text(row.id);
  o["local"] = json::text(row.local);
  o["remote"] = json::text(row.remote);
  o["state"] = text_or_null(row.state);
  o["pending"] = row.pending;
  o["last_error"] = text_or_null(row.last_error);
  return o;
}

}  // namespace

// The configuration is loaded once and passed on to folder_rows, so the first folder's fields and
// the rows agree. The combined status and the folders' own statuses are read at separate moments
// and may differ briefly.
View build_view(App& app) {
  View view;
  std::optional<ClientConfig> config = try_load_config();
  view.snapshot = app.host().status.get();

  view.saved = load_prefs();
  // Without a remembered login the store is not asked and has_password stays false. The callback
  // holds a reference to app, which must therefore outlive a pending read.
  if (view.saved.remember) {
    // Built on the main thread too: the secret store is never waited for here. While it is
    // being read, the pages get a new view once it has answered.
    view.has_password = has_password(*app.platform().credentials, view.saved.server, view.saved.login,
                                     [&app] { app.shell().emit_event("view", fresh_view_json(app)); });
  }

  view.connected = config.has_value();
  if (config) {
    view.server = config->server;
    view.login = config->login;
    view.device_name = config->device_name;
    // front() needs at least one folder; with none, local stays absent and remote empty.
    if (!config->folders.empty()) {
      view.local = config->folders.front().local.string();
      view.remote = config->folders.front().remote;
    }
    view.paused_since = config->paused_since;
  }
  view.folders = folder_rows(app, config);

  auto autostart = app.platform().login_item->is_enabled();
  // A state that cannot be read counts as off.
  view.autostart = autostart && *autostart;

  AppPrefs prefs = load_app_prefs();
  view.show_in_dock = prefs.show_in_dock;
  view.notifications = prefs.notifications;
  view.auto_update = prefs.auto_update;
  view.theme = std::move(prefs.theme);

  view.suggested = default_folder_path(home_dir_or_dot()).string();
  view.excludes = config ? config->excludes : default_excludes();
  view.exclude_labels.reserve(view.excludes.size());
  // Labels are matched to patterns by position, so both lists must keep the same order and length.
  for (const auto& pattern : view.excludes) view.exclude_labels.push_back(exclude_label(pattern));

  // The one place two Host locks nest, always in this order.
  app.host().update_available.with([&](const std::optional<std::string>& update) {
    view.update_available = update;
    // Code that took these two locks in the opposite order could deadlock with this.
    app.host().device_question.with([&](const std::optional<DeviceQuestion>& question) {
      if (question) view.device_question_at = question->question_at;
    });
  });

  view.is_mac = kIsMac;
  view.version = std::string(kAppVersion);
  return view;
}

std::string view_json(const View& view) {
  Ordered rows = Ordered::array();
  for (const auto& row : view.folders) rows.push_back(row_document(row));
  Ordered saved = Ordered::object();
  saved["server"] = json::text(view.saved.server);
  saved["login"] = json::text(view.saved.login);
  saved["device"] = json::text(view.saved.device);
  saved["remember"] = view.saved.remember;

  // Keys are written in the order they are first assigned, so reordering these lines changes the
  // text.
  Ordered doc = Ordered::object();
  doc["connected"] = view.connected;
  doc["server"] = json::text(view.server);
  doc["login"] = json::text(view.login);
  doc["device_name"] = json::text(view.device_name);
  doc["local"] = text_or_null(view.local);
  doc["remote"] = json::text(view.remote);
  doc["folders"] = std::move(rows);
  doc["autostart"] = view.autostart;
  doc["show_in_dock"] = view.show_in_dock;
  doc["notifications"] = view.notifications;
  doc["auto_update"] = view.auto_update;
  doc["theme"] = json::text(view.theme);
  doc["is_mac"] = view.is_mac;
  doc["snapshot"] = view.snapshot ? status_document(*view.snapshot) : Ordered(nullptr);
  doc["version"] = json::text(view.version);
  doc["saved"] = std::move(saved);
  doc["has_password"] = view.has_password;
  doc["paused_since"] = value_or_null(view.paused_since);
  doc["suggested"] = json::text(view.suggested);
  doc["excludes"] = text_list(view.excludes);
  doc["exclude_labels"] = text_list(view.exclude_labels);
  doc["update_available"] = text_or_null(view.update_available);
  doc["device_question_at"] = value_or_null(view.device_question_at);
  return json::dump_compact(doc);
}

std::vector<FolderRow> folder_rows(App& app, const std::optional<ClientConfig>& config) {
  // A copy, so the lock is not held while the rows are built.
  auto statuses = app.host().statuses.get();
  std::vector<FolderRow> rows;
  if (!config) return rows;
  rows.reserve(config->folders.size());
  for (const auto& folder : config->folders) {
    // The values follow FolderRow's field order. The last three stand until a status with this
    // folder's id is found.
    FolderRow row{folder.id, folder.local.string(), folder.remote, std::nullopt, 0, std::nullopt};
    if (auto it = statuses.find(folder.id); it != statuses.end()) {
      row.state = std::string(engine::sync_state_text(it->second.state));
      row.pending = it->second.pending;
      row.last_error = it->second.last_error;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Expects server_path already trimmed, as find_sync_folder passes it; only the folder's own path
// is trimmed here.
std::optional<FolderMatch> relative_to_folder(std::string_view server_path, const SyncFolder& folder) {
  std::string_view root = trim_slashes(folder.remote);
  std::optional<std::string> relative;
  if (root.empty()) {
    // A folder at the server's root holds every path, with root length 0.
    relative = std::string(server_path);
  } else if (server_path == root) {
    // The folder itself: an empty relative path, distinct from no match.
    relative = std::string();
  } else if (server_path.size() > root.size() && server_path.starts_with(root) && server_path[root.size()] == '/') {
    // With root "docs", "docs/a.txt" has "/" at index 4 and gives "a.txt"; "docs2/a.txt" has "2"
    // there and is refused.
    relative = std::string(server_path.substr(root.size() + 1));
  }
  if (!relative) return std::nullopt;
  return FolderMatch{folder, std::move(*relative), root.size()};
}

std::optional<FolderMatch> find_sync_folder(const std::vector<SyncFolder>& folders, std::string_view server_path) {
  std::string_view path = trim_slashes(server_path);
  std::optional<FolderMatch> best;
  for (const auto& folder : folders) {
    auto match = relative_to_folder(path, folder);
    // Every match is a prefix of the same path, so the longer root is the deeper folder. For
    // "docs/work/a", roots "docs" (4) and "docs/work" (9) both match and the second wins.
    if (match && (!best || match->root_length >= best->root_length)) best = std::move(match);
  }
  return best;
}

}  // namespace tolvane::desktop
