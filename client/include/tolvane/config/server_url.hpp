#pragma once
// Server addresses: parsing and serialising absolute URLs the way browsers do (WHATWG URL
// Standard), and the canonical form of a server address built on it.
//
// Threads: pure functions of their arguments; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// An absolute URL after parsing, its parts already in serialised (percent-encoded) form.
struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // domain in ASCII, "1.2.3.4", "[::1]", an opaque host or ""
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  bool opaque_path = false;            // "mailto:x": the path is one text, not segments
  std::vector<std::string> path;       // segments (or the one opaque text)
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment; // without "#"

  bool special() const;
  // The URL's serialisation ("href").
  std::string href() const;
};

// Parses `input` as an absolute URL (no base). Absent when it is not one, for instance a bare
// host name without a scheme.
std::optional<WebUrl> parse_web_url(std::string_view input);

// Canonical form of a server address: trimmed, serialised as a URL when it parses as one
// ("HTTPS://Example.COM:443/" -> "https://example.com"), and without trailing slashes.
std::string normalize_server(std::string_view address);

}  // namespace tolvane
