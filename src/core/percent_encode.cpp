/*
 * Turns bytes into "%XX" escapes and back, one byte at a time with no notion of characters, so a
 * multi-byte UTF-8 letter becomes several escapes.
 */
#include "core/percent_encode.hpp"

namespace tolvane::desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, or a byte of 0x80 and above could shift to a negative index into kHex; 0xC3 gives
    // digits 12 and 3, so "%C3".
    auto b = static_cast<unsigned char>(c);
    bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '/' || b == '_';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace tolvane::desktop

namespace tolvane::desktop {

std::string percent_decode_bytes(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must exist and be hexadecimal, else the "%" alone is copied and the scan goes on
    // right after it: "%%41" gives "%A".
    int hi = c == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(plus_is_blank && c == '+' ? ' ' : c);
    }
  }
  return bytes;
}

}  // namespace tolvane::desktop
