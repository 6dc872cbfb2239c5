/*
 * Decides whether a window showing a given page may run a given command. Capabilities name
 * permissions; add_capability expands each one into command or operation names and files a Grant
 * under every name, in grants_ or denied_. allowed() then looks a command up by name and tests the
 * stored grants against the page's address and the window's label, a matching denial winning over
 * any grant. The constructor installs the main window's capability, while explorer_capability only
 * builds one that must be passed to add_capability to take effect. Both tables are guarded by
 * mutex_, shared for lookups and exclusive for changes.
 */
#include "core/commands/permissions.hpp"

#include <algorithm>
#include <mutex>
#include <span>

#include <QUrl>

#include "core/commands/dispatcher.hpp"

namespace tolvane::desktop {

namespace {

// Holds views only, so the key and the operation list must outlive it; the constexpr arrays below
// do.
struct Family {
  std::string_view key;
  std::span<const std::string_view> operations;  // its default set
};

// The shell's built-in operations that the settings window's default sets hold: queries, event
// listening and the title bar's maximise toggle, nothing that moves, shows or closes a window.
constexpr std::string_view kApp[] = {"bundle_type",     "identifier",
                                     "name",            "register_listener",
                                     "remove_listener", "supports_multiple_windows",
                                     "version",         "shell_version"};
constexpr std::string_view kDeepLink[] = {"get_current"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kPath[] = {"basename", "dirname", "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_icon_with_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name",     "available_monitors", "current_monitor",  "cursor_position",
    "get_all_windows",   "inner_position",     "inner_size",       "internal_toggle_maximize",
    "is_always_on_top",  "is_closable",        "is_decorated",     "is_enabled",
    "is_focused",        "is_fullscreen",      "is_maximizable",   "is_maximized",
    "is_minimizable",    "is_minimized",       "is_resizable",     "is_visible",
    "monitor_from_point", "outer_position",    "outer_size",       "primary_monitor",
    "scale_factor",      "scene_identifier",   "theme",            "title"};

// The nine families that the shell's default set gathers.
constexpr Family kCoreFamilies[] = {{"app", kApp},         {"event", kEvent},         {"image", kImage},
                                    {"menu", kMenu},       {"path", kPath},           {"resources", kResources},
                                    {"tray", kTray},       {"webview", kWebview},     {"window", kWindow}};
// Kept out of kCoreFamilies, so "core:default" does not include it and only "deep-link:default"
// grants it.
constexpr Family kDeepLinkFamily{"deep-link", kDeepLink};

// Builds the key under which a built-in operation is stored: "event" and "listen" give
// "plugin:event|listen". A caller of allowed() has to pass exactly this form.
std::string operation_name(std::string_view family, std::string_view operation) {
  std::string name = "plugin:";
  name += family;
  name += '|';
  name += operation;
  return name;
}

void add_family(std::vector<std::string>& out, const Family& family) {
  for (auto op : family.operations) out.push_back(operation_name(family.key, op));
}

// Permission identifiers use dashes where command names use underscores: "set_theme" becomes
// "set-theme".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// What one permission identifier allows and denies; none when no group has it.
struct Resolved {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
// Tries the application's commands first, then the default sets. "deny-set-theme" fills deny with
// "set_theme"; "core:event:default" fills allow with the four event operations. Deny identifiers
// exist only for the application's commands, not for the built-in families.
std::optional<Resolved> resolve(std::string_view permission) {
  Resolved r;
  // The application's own permissions, named without their group (or with it).
  std::string_view own = permission;
  // The size test comes before the index, so an identifier that is just the group name is not read
  // past its end. Only own is shortened: the default sets below are compared with the full
  // identifier.
  if (own.starts_with(kAppGroup) && own.size() > kAppGroup.size() && own[kAppGroup.size()] == ':') {
    own.remove_prefix(kAppGroup.size() + 1);
  }
  // Compares in the dashed form but records the table's own spelling, which is the name allowed()
  // looks up.
  for (const auto& spec : command_table()) {
    if (own == "allow-" + dashed(spec.name)) r.allow.emplace_back(spec.name);
    if (own == "deny-" + dashed(spec.name)) r.deny.emplace_back(spec.name);
  }
  if (!r.allow.empty() || !r.deny.empty()) return r;
  if (permission == "core:default") {
    for (const auto& family : kCoreFamilies) add_family(r.allow, family);
    return r;
  }
  if (permission == "deep-link:default") {
    add_family(r.allow, kDeepLinkFamily);
    return r;
  }
  for (const auto& family : kCoreFamilies) {
    if (permission == "core:" + std::string(family.key) + ":default") {
      add_family(r.allow, family);
      return r;
    }
  }
  return std::nullopt;
}

// File-name globbing of window labels: "*" any run, "?" one character.
bool glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first, and remembers where to resume if that proves too
      // short.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts after it. With
      // "*ab" on "aab", the first "a" matches, "b" fails against the second "a", so the star
      // swallows the first "a" and "ab" then fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Malformed text gives an invalid URL, which callers must test for. Resolving the dot segments
// matters for the prefix test in url_matches: "/files/../api/x" is compared as "/api/x".
QUrl parse(std::string_view text) {
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  return url.adjusted(QUrl::NormalizePathSegments);
}

int default_port(const QString& scheme) {
  if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) return 80;
  if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) return 443;
  return -1;
}

// Sets no remote pattern, so allowed() accepts these grants only on the application's own pages.
Capability main_capability() {
  Capability c;
  c.identifier = "main-capability";
  c.windows = {"main"};
  for (const auto& spec : command_table()) {
    if (spec.main) c.permissions.push_back(allow_permission(spec.name));
  }
  c.permissions.emplace_back("core:default");
  c.permissions.emplace_back("deep-link:default");
  return c;
}

}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }

// The identifier contains the server, so adding the same server again replaces its grants, while
// another server's are added beside them.
Capability explorer_capability(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  Capability c;
  c.identifier = "web-remote-" + std::string(server);
  c.remote = std::string(server) + "/*";
  c.remote_except = {std::string(server) + "/api/*"};
  c.windows = {"web"};
  // Each name has to exist in command_table(): a single unknown one makes add_capability reject
  // the whole capability.
  for (auto command : {"mirror_list", "set_synced", "sync_folders", "reveal_local", "sync_now", "remove_exclude",
                       "show_ignored", "set_theme"}) {
    c.permissions.push_back(allow_permission(command));
  }
  return c;
}

// Only the scheme counts; host and path are not looked at.
bool is_own_page(std::string_view url) {
  QUrl parsed = parse(url);
  return parsed.isValid() && parsed.scheme() == QLatin1String(kPageScheme.data(), kPageScheme.size());
}

bool url_matches(std::string_view url, std::string_view pattern) {
  if (!pattern.ends_with("/*")) return false;
  pattern.remove_suffix(1);  // keeps the "/" before the star: the path must go on below it
  QUrl want = parse(pattern);
  QUrl page = parse(url);
  if (!want.isValid() || !page.isValid() || want.host().isEmpty()) return false;
  if (page.scheme() != want.scheme() || page.host() != want.host()) return false;
  int port = default_port(want.scheme());
  if (page.port(port) != want.port(port)) return false;
  // A page without credentials passes whatever the pattern holds; one that carries them must carry
  // the same.
  if (!page.userInfo().isEmpty() && page.userInfo() != want.userInfo()) return false;
  QString prefix = want.path(QUrl::FullyEncoded);
  if (prefix.isEmpty()) prefix = QStringLiteral("/");
  QString path = page.path(QUrl::FullyEncoded);
  if (path.isEmpty()) path = QStringLiteral("/");
  return path.startsWith(prefix);
}

// The result can be dropped because each identifier in main_capability() comes from
// command_table() or is a default set that resolve() knows.
PermissionTable::PermissionTable() { (void)add_capability(main_capability()); }

// Every permission is resolved before the lock is taken, so an unknown one returns an error with
// both tables unchanged, including any earlier grants of the same capability.
Result<void> PermissionTable::add_capability(const Capability& capability) {
  std::vector<Resolved> resolved;
  for (const auto& permission : capability.permissions) {
    auto r = resolve(permission);
    if (!r) return fail("permission " + permission + " introuvable pour la capacité " + capability.identifier);
    resolved.push_back(std::move(*r));
  }
  Grant grant{capability.identifier, capability.remote, capability.remote_except, capability.windows};
  std::unique_lock lock(mutex_);
  // Each opening of the explorer adds its capability again: once is enough.
  auto earlier = [&](const Grant& g) { return g.capability == capability.identifier; };
  for (auto* table : {&grants_, &denied_}) {
    for (auto it = table->begin(); it != table->end();) {
      std::erase_if(it->second, earlier);
      // Names left without grants are erased, so granted_commands() lists only names that still
      // have one. The iterator must come from erase(), since the erased one is no longer valid.
      it = it->second.empty() ? table->erase(it) : std::next(it);
    }
  }
  for (const auto& r : resolved) {
    // Permissions that overlap file the grant more than once: "core:default" with
    // "core:event:default" gives "plugin:event|listen" two entries, and grants_of() counts both.
    for (const auto& name : r.allow) grants_[name].push_back(grant);
    for (const auto& name : r.deny) denied_[name].push_back(grant);
  }
  return {};
}

// Removes grants and denials whose single window pattern is literally this label. A grant that
// lists further windows, or reaches this one through a wildcard, stays.
void PermissionTable::revoke_window(std::string_view window) {
  auto only_this = [&](const Grant& grant) { return grant.windows.size() == 1 && grant.windows[0] == window; };
  std::unique_lock lock(mutex_);
  for (auto* table : {&grants_, &denied_}) {
    for (auto it = table->begin(); it != table->end();) {
      std::erase_if(it->second, only_this);
      it = it->second.empty() ? table->erase(it) : std::next(it);
    }
  }
}

bool PermissionTable::allowed(std::string_view command, std::string_view window, std::string_view page_url) const {
  auto matches = [&](const Grant& grant) {
    // A grant without a remote pattern is for the application's own pages, so a server's page
    // cannot use it even in a window with the right label.
    bool origin = grant.remote ? url_matches(page_url, *grant.remote) : is_own_page(page_url);
    if (!origin) return false;
    if (std::ranges::any_of(grant.remote_except, [&](const std::string& p) { return url_matches(page_url, p); }))
      return false;
    return std::ranges::any_of(grant.windows, [&](const std::string& p) { return glob(p, window); });
  };
  std::shared_lock lock(mutex_);
  // Denials use the same test as grants, so one applies only to the windows and pages of its own
  // capability. A command found in neither table is refused.
  if (auto it = denied_.find(command); it != denied_.end() && std::ranges::any_of(it->second, matches)) return false;
  auto it = grants_.find(command);
  return it != grants_.end() && std::ranges::any_of(it->second, matches);
}

// Denials are not consulted: a name that is both granted and denied is still listed.
std::vector<std::string> PermissionTable::granted_commands() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, grants] : grants_) names.push_back(name);
  return names;
}

std::size_t PermissionTable::grants_of(std::string_view command) const {
  std::shared_lock lock(mutex_);
  auto it = grants_.find(command);
  return it == grants_.end() ? 0 : it->second.size();
}

}  // namespace tolvane::desktop
