#pragma once
// The application context: the whole configuration the program is built with, in one value
// made once at start-up and never changed (identity, the settings window, the pages' security
// policy, the embedded pages, the bridge's scripts, bundle and plug-in settings, the default
// window icon).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/embedded.hpp"
#include "pages/scheme.hpp"

namespace tolvane::desktop {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the program's name
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the embedded pages
  std::string title;
  int width = 0, height = 0;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool create = true;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string minimum_system_version;
  int dmg_width = 0, dmg_height = 0;
  int dmg_app_x = 0, dmg_app_y = 0;
  int dmg_link_x = 0, dmg_link_y = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string csp;
  EmbeddedAssets assets;
  bool global_bridge = true;
  // The bridge's own interface first, then one per plug-in, in the order they are injected.
  std::vector<std::string> injected_scripts;
  BundleConfig bundle;
  std::string plugins_json;  // {"deep-link": …, "updater": …}
  std::span<const std::uint8_t> default_window_icon;  // 32×32 RGBA
  // The internal scheme the program's own pages are served on, and the address of the page of
  // window "main".
  std::string page_scheme;
  std::string page_host;

  const WindowConfig& main_window() const { return windows.front(); }
  std::string page_url(std::string_view path) const;
};

// Built once per process from the embedded pages of this build.
AppContext build_app_context(EmbeddedAssets assets);

// "0.1.25" → {0, 1, 25}; throws on anything else (the text is a constant).
SemVer parse_semver(std::string_view text);

}  // namespace tolvane::desktop
