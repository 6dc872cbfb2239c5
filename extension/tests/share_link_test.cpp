// The share link, read back by a strict form decoding as the desktop program reads its query.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvane/finder/share_link.hpp"

namespace tolvane::finder {
namespace {

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit, which form_decode turns
// into a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// application/x-www-form-urlencoded, strictly: "+" is a blank, "%" must be followed by two
// hexadecimal digits, and only characters a query may hold unencoded are taken.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Yields one raw byte, not a character: "%C3" gives 12 * 16 + 3 = 195, and a multibyte UTF-8
      // character is rebuilt from consecutive escapes.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then passes the "%".
      i += 2;
    } else if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#' || c == '&' ||
               c == '=' || c == '?' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' || c == '{' ||
               c == '}' || c == '|' || c == '^' || c == '[' || c == ']') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// The value of the first "path" pair of a "tolvane://share?..." link.
std::optional<std::string> shared_path(std::string_view link) {
  constexpr std::string_view kPrefix = "tolvane://share?";
  if (!link.starts_with(kPrefix)) return std::nullopt;
  std::string_view query = link.substr(kPrefix.size());
  while (!query.empty()) {
    std::size_t end = query.find('&');
    // Pairs are split on the raw text and decoded afterwards, so an encoded "%26" or "%3D" stays
    // part of the value. With no "&" left, end is npos and substr takes the whole rest.
    std::string_view pair = query.substr(0, end);
    std::size_t equals = pair.find('=');
    auto name = form_decode(pair.substr(0, equals));
    // A name that fails to decode is nullopt, matches nothing and is passed over. A bare "path"
    // without "=" counts as an empty value, whereas a malformed value gives nullopt.
    if (name == "path") return equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

TEST(ShareLink, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    const char* path;
    const char* link;
  };
  // Slashes stay readable, while "&" and "=" inside a name are escaped so they cannot start a
  // second pair. Escapes work per byte, so "é" becomes "%C3%A9". Trailing slashes are dropped,
  // even when doubled.
  for (const Case& c : std::vector<Case>{
           {"/home/u/Tolvane/rapport.pdf", "tolvane://share?path=/home/u/Tolvane/rapport.pdf"},
           {"/a/b+c.txt", "tolvane://share?path=/a/b%2Bc.txt"},
           {"/a/b c.txt", "tolvane://share?path=/a/b%20c.txt"},
           {"/a/100%.txt", "tolvane://share?path=/a/100%25.txt"},
           {"/a/été.txt", "tolvane://share?path=/a/%C3%A9t%C3%A9.txt"},
           {"/a/x&path=/etc#f?g", "tolvane://share?path=/a/x%26path%3D/etc%23f%3Fg"},
           {"/a/-._~", "tolvane://share?path=/a/-._~"},
           {"/Dossier/", "tolvane://share?path=/Dossier"},
           {"/Dossier//", "tolvane://share?path=/Dossier"},
       })
    EXPECT_EQ(share_link(c.path), c.link) << c.path;
}

TEST(ShareLink, RoundTripsThroughAStrictFormDecoding) {
  // The name "%2B.txt" must have its own "%" escaped, or decoding would return "+.txt". Control
  // bytes are refused by form_decode when raw, and "\xff\xfe" is not valid UTF-8 yet must survive
  // unchanged. No path here ends in a slash, since share_link removes it and the comparison would
  // fail.
  for (const char* path : {"/home/u/Tolvane/rapport.pdf", "/a/b+c.txt", "/a/b c+d  e.txt", "/a/100%.txt", "/a/%2B.txt",
                           "/Documents/Réunion été – compte rendu.odt", "/a/x&path=/etc#f?g", "/a/\t\n\x7f",
                           "/a/日本語/😀.png", "/a/\xff\xfe"}) {
    auto link = share_link(path);
    EXPECT_EQ(shared_path(link), std::string(path)) << link;
  }
}

}  // namespace
}  // namespace tolvane::finder
