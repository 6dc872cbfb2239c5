#pragma once
// Which window, showing which page, may invoke which command. The settings window "main" gets
// its grants when the program is built; the explorer window "web" gets eight commands at run
// time, for pages under the configured server only. Every check compares parsed addresses
// (scheme, host, effective port, path prefix), never text prefixes.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pages/scheme.hpp"  // kPageScheme: the program's own pages
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// The application's own permission group.
inline constexpr std::string_view kAppGroup = "__app-acl__";

// One grant of several permissions to windows showing pages of one origin.
struct Capability {
  std::string identifier;
  std::optional<std::string> remote;  // a URL pattern "{address}/*"; none: the program's own pages
  std::vector<std::string> remote_except;  // URL patterns of pages under `remote` left out
  std::vector<std::string> windows;   // window label patterns ("*" and "?" as in file names)
  std::vector<std::string> permissions;  // "allow-sync-now", "core:default", "deep-link:default"...
};

// The capability of the explorer window for pages of `server` (trailing "/" dropped), the
// server's interface under "/api/" left out: what it serves is the users' files.
Capability explorer_capability(std::string_view server);

// "allow-" and "deny-" names of a command: every "_" written "-".
std::string allow_permission(std::string_view command);

// True when `url` is one of the program's own pages.
bool is_own_page(std::string_view url);
// True when `url` lies under the pattern "{address}/*": same scheme, host and effective port,
// no user information, and a path that starts with the pattern's path.
bool url_matches(std::string_view url, std::string_view pattern);

class PermissionTable {
 public:
  // The grants compiled into the program: the settings window's.
  PermissionTable();
  PermissionTable(const PermissionTable&) = delete;
  PermissionTable& operator=(const PermissionTable&) = delete;

  // Resolves the capability's permissions and adds its grants, all or nothing. Adding a
  // capability of an identifier already added replaces the earlier grants.
  Result<void> add_capability(const Capability& capability);
  // Takes back every grant made to the window label `window` alone (the explorer's, when the
  // account it was opened for goes).
  void revoke_window(std::string_view window);
  // Whether a page at `page_url` in window `window` may invoke `command` (exact name).
  bool allowed(std::string_view command, std::string_view window, std::string_view page_url) const;
  // The commands granted to at least one window (tests).
  std::vector<std::string> granted_commands() const;
  // How many grants name `command` (tests).
  std::size_t grants_of(std::string_view command) const;

 private:
  struct Grant {
    std::string capability;  // its identifier
    std::optional<std::string> remote;
    std::vector<std::string> remote_except;
    std::vector<std::string> windows;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

}  // namespace tolvane::desktop
