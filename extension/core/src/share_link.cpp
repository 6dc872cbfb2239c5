/*
 * Builds the link that asks to share a path, percent-encoding the path byte by byte.
 */
#include "tolvane/finder/share_link.hpp"

namespace tolvane::finder {
namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

// Trailing slashes go, but "/" itself stays. Bytes are read as unsigned so that the shift gives 0
// to 15: "é" in UTF-8 becomes "%C3%A9".
std::string share_link(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = "tolvane://share?path=";
  link.reserve(link.size() + path.size() * 3);
  for (unsigned char c : path) {
    if (kept(c)) {
      link += static_cast<char>(c);
    } else {
      link += '%';
      link += kHex[c >> 4];
      link += kHex[c & 15];
    }
  }
  return link;
}

}  // namespace tolvane::finder
