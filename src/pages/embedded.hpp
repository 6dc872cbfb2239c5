#pragma once
// The settings page as the build embeds it: each file compressed with Brotli, with the hashes
// of its two scripts for the page's security policy.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane::desktop {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html", "text/javascript"
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // once decompressed
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-…'" of "/app.js", then of "/icons.js".
  std::array<std::string_view, 2> script_hashes;
  // The page has no inline script.
  std::span<const std::string_view> inline_script_hashes = {};
};

// The files of this build (generated from ui/).
EmbeddedAssets embedded_assets();

}  // namespace tolvane::desktop
