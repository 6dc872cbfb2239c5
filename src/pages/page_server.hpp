#pragma once
// Serving the embedded settings page: the file for a requested path, decompressed, and for the
// HTML page the security policy (with the script hashes and a fresh style nonce) inserted as the
// first element of its head, because the web view's scheme handler cannot send headers.
#include <optional>
#include <string>
#include <string_view>

#include "pages/embedded.hpp"

namespace tolvane::desktop {

// What the page's style element carries in place of the nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOLVANE_STYLE_NONCE__";

struct ServedFile {
  std::string mime;
  std::string body;
  std::string policy;  // the policy sent with an HTML page; empty for a script
  std::string nonce;   // the style nonce of an HTML page
};

// The asset for a path: the path itself ("index.html" and "/index.html" alike), then the path
// with ".html", with "/index.html", and last "/index.html".
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view path);

// The configured policy extended for one page load: "'nonce-…'" added to style-src, and
// script-src added with 'self' and the script hashes.
std::string page_policy(std::string_view policy, const EmbeddedAssets& assets, std::string_view nonce);

// A fresh random style nonce (Base64 of 16 random bytes).
std::string fresh_nonce();

// The file served for `path`, or nothing when the data cannot be decompressed.
std::optional<ServedFile> serve_file(const EmbeddedAssets& assets, std::string_view policy, std::string_view path);

}  // namespace tolvane::desktop
