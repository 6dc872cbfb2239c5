/*
 * Converts and checks the strings that pass through requests and replies: URL text, form data,
 * server paths and JSON. One shared decoder stands behind both path and form decoding, and the
 * item path functions add segment rules and the UTF-8 check on top of it. Malformed input comes
 * back as an empty optional or false. Functions returning a string_view point into the caller's
 * text, which must outlive the result. Only random_hex keeps state between calls, guarded by a
 * lock.
 */
#include "text.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace tolvane::testing::detail {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so decode can spot a bad
// escape by its sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text. "%4" has size 2, so 0 + 2 >= 2 rejects it, while
      // "%41" passes and gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      // Skips the two digits; the loop's own increment then steps past the "%".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) { return decode(text, false); }

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. Order and duplicate keys are kept. "a=1&&b" gives (a, 1) and (b, ""): the empty piece is
// skipped, and a piece without "=" gets an empty value.
std::optional<std::vector<std::pair<std::string, std::string>>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      auto key = decode(piece.substr(0, eq), true);
      auto value = decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
      if (!key || !value) return std::nullopt;
      pairs.emplace_back(std::move(*key), std::move(*value));
    }
    // After the last piece end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return pairs;
}

// Leaves only letters, digits and "-._~" as they are. A "/" is escaped too, so a whole path must
// be encoded segment by segment to keep its separators.
std::string percent_encode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a digit index of 8 to 15 below and not a negative
  // one.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) { ++i; continue; }
    std::size_t n;
    std::uint32_t cp;
    // n counts the continuation bytes and cp starts with the payload bits of the lead byte. 0xC0
    // and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text fails
    // before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values above 0x10FFFF and surrogates. The bytes E0 80 80, for
    // instance, have the right shape but decode to 0, which is below 0x800.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool valid_item_path(std::string_view path, bool allow_empty) {
  if (path.empty()) return allow_empty;
  if (!valid_utf8(path)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment comes from a leading, trailing or doubled "/", so "/a", "a/" and "a//b" all
    // fail.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Splits on the raw "/" first and decodes afterwards, so "a%2Fb" turns into one segment holding a
// "/" and is refused instead of becoming two levels. An escaped ".." is caught the same way, since
// the checks see the decoded text. Empty input is refused as well.
std::optional<std::string> decode_item_path(std::string_view encoded) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = encoded.find('/', start);
    auto seg = percent_decode(encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!seg || seg->empty() || *seg == "." || *seg == ".." || seg->find('/') != std::string::npos ||
        seg->find('\0') != std::string::npos)
      return std::nullopt;
    if (!out.empty() || start > 0) out.push_back('/');
    out += *seg;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Together with last_segment this cuts at the final "/": "a/b/c" gives "a/b" here and "c" there.
std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out.push_back('/');
  out += b;
  return out;
}

bool is_under(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  // The character after the prefix must be a "/", otherwise "ab" would count as lying under "a".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

void append_json_string(std::string& out, std::string_view text) {
  static const char* digits = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative, which would pass the "< 0x20"
  // test and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

bool glob(std::string_view p, std::string_view t) {
  // Iterative matcher with one back-tracking point: enough for "*" as the only wildcard.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // Remembers the star and first lets it match nothing; mark is where the text it covers ends.
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "*ab" and "aab", "b" fails against the second "a", so mark moves to 1 and "ab" then
      // matches.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Folds ASCII letters only, independent of the locale; other bytes must be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string random_hex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  // Each draw changes the generator shared by all callers, so the lock is held for the whole
  // string. The result has two digits per byte.
  std::lock_guard lock(mu);
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Wall-clock time, so it can jump when the system clock is set; not suited to measuring durations.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_secs() { return now_ms() / 1000; }

}  // namespace tolvane::testing::detail
