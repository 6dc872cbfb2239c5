/*
 * Checks, repairs, writes and trims UTF-8 held in plain byte strings. Validation and repair share
 * valid_len, which judges one sequence at a time: is_valid_utf8 stops at the first bad one, while
 * utf8_lossy swaps it for U+FFFD and goes on after it. Trimming matches the byte patterns of white
 * space directly, so it also works on text that was never validated.
 */
#include "tolvane/util/utf8.hpp"

#include <cstdint>

namespace tolvane {

namespace {

// Length of the valid sequence starting at s[i], or 0 with `consumed` set to the length of the
// maximal subpart to replace (at least 1).
std::size_t valid_len(std::string_view s, std::size_t i, std::size_t& consumed) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a narrower range: after E0 and F0 it excludes overlong forms, after
  // ED the surrogates, after F4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else { consumed = 1; return 0; }
  std::size_t k = 1;
  // k counts the bytes accepted so far. For E2 82 41 the loop stops at k = 2, so two bytes become
  // one replacement and 41 is read again as "A".
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) break;
  }
  if (k > need) return need + 1;
  consumed = k;
  return 0;
}

}  // namespace

// The range of cp picks the length, and each trailing byte carries six bits: 0xE9 gives C3 A9.
// Surrogates and values above 0x10FFFF are not rejected here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, consumed = 0;
  while (i < s.size()) {
    // ASCII fast path, 8 bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set high bit means a non-ASCII byte among the eight; valid_len then steps one character
      // and the fast path is tried again.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast path may end exactly at the end of the text, and valid_len reads s[i] unchecked.
    if (i >= s.size()) break;
    std::size_t n = valid_len(s, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0, consumed = 0;
  while (i < s.size()) {
    std::size_t n = valid_len(s, i, consumed);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Length of a white-space character at the front/back, 0 if none.
  auto space_at = [](std::string_view t, std::size_t i) -> std::size_t {
    unsigned char c = t[i];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto is = [&](std::string_view seq) { return t.substr(i, seq.size()) == seq; };
    if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
    if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
        is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
      return 3;
    if (t.substr(i, 2) == "\xE2\x80" && i + 2 < t.size()) {
      unsigned char d = t[i + 2];
      if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
    }
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Find the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t n = space_at(s, k);
    // The character must end exactly at e. In "x \x80" the walk back lands on the space, whose
    // length 1 differs from 2, so the stray byte stays and trimming stops.
    if (n != e - k) break;
    e = k;
  }
  return s.substr(b, e - b);
}

}  // namespace tolvane
