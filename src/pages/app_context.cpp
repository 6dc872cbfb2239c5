/*
 * Fills one AppContext from constants of the build and from the embedded pages handed in, with a
 * strict version parser and a builder of page addresses beside it. The scheme and host are copied
 * into the context, and page_url later joins them with a path, so page_url gives a full address
 * only on a context that build_app_context has filled. A malformed version constant shows up as an
 * exception from build_app_context, before a context is returned.
 */
#include "pages/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "tolvane/icons/window_icon.hpp"

namespace tolvane::desktop {

namespace {

constexpr std::string_view kVersion = "0.1.25";

// The update service's manifest and the minisign key that signs its packages: settings of the
// build, shared with the updater.
constexpr std::string_view kUpdaterEndpoint = TOLVANE_CONTEXT_UPDATE_ENDPOINT;
constexpr std::string_view kUpdaterPubkey = TOLVANE_CONTEXT_UPDATE_PUBKEY;

}  // namespace

std::string AppContext::page_url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return page_scheme + "://" + page_host + p;
}

SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(at, end, *parts[i]);
    // For an unsigned type from_chars accepts digits only, with no sign or leading space, and a
    // number beyond 64 bits is an error as well.
    if (ec != std::errc() || next == at) throw std::invalid_argument("version text is no semantic version");
    at = next;
    if (i < 2) {
      if (at == end || *at != '.') throw std::invalid_argument("version text is no semantic version");
      ++at;
    }
  }
  // Text left after the third number, such as the "-beta" of "1.2.3-beta", is refused.
  if (at != end) throw std::invalid_argument("version text is no semantic version");
  return v;
}

AppContext build_app_context(EmbeddedAssets assets) {
  AppContext c;
  c.product_name = "Tolvane";
  c.version = std::string(kVersion);
  c.identifier = "io.haldor.tolvane.desktop";
  c.package = PackageInfo{"Tolvane", parse_semver(kVersion), "", "", "tolvane-desktop"};
  c.windows.push_back(WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Réglages — Tolvane",
      .width = 560,
      .height = 860,
      .center = true,
      .resizable = false,
      .visible = false,
      .create = true,
  });
  c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  // Copies spans and string views, not bytes: the arrays behind them must outlive the context.
  c.assets = assets;
  c.global_bridge = true;
  c.injected_scripts = {"bridge", "autostart", "deep-link", "dialog", "notification", "opener", "updater"};
  c.bundle = BundleConfig{
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      .minimum_system_version = "10.13",
      .dmg_width = 660,
      .dmg_height = 400,
      .dmg_app_x = 180,
      .dmg_app_y = 170,
      .dmg_link_x = 480,
      .dmg_link_y = 170,
  };
  c.plugins_json = std::string(R"({"deep-link":{"desktop":{"schemes":["tolvane"]}},"updater":{"endpoints":[")") +
                   std::string(kUpdaterEndpoint) + R"("],"pubkey":")" + std::string(kUpdaterPubkey) + R"("}})";
  c.default_window_icon = default_window_icon_rgba();
  c.page_scheme = std::string(kPageScheme);
  c.page_host = std::string(kPageHost);
  return c;
}

}  // namespace tolvane::desktop
