/*
 * Reduces a typed server address to one standard spelling. parse_web_url cleans the text and walks
 * it byte by byte through a state machine that fills a WebUrl, handing the host text to
 * parse_host, which settles on an IPv6 address, an IPv4 address, a domain name or an uninterpreted
 * host. The parts are stored already encoded, so WebUrl::href only has to join them.
 * normalize_server ties the two together and falls back to the trimmed text when parsing fails.
 */
#include "tolvane/config/server_url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <idn2.h>

#include "tolvane/util/utf8.hpp"
#include "util/ascii.hpp"

// The address a user types is read the way a browser reads it (WHATWG URL Standard), so that
// "HTTPS://Example.COM:443/" and "https://example.com" name one server. Boost.URL gives the
// percent-decoding and the IPv6 grammar, libidn2 the IDNA mapping of host names; the parser's
// state machine below holds the browser-specific rules (special schemes, backslashes, host
// number forms, dot segments, default ports).

namespace tolvane {

namespace {

namespace urls = boost::urls;

// Input bytes are widened from unsigned char to 0..255, so -1 cannot be mistaken for one, not even
// for a NUL byte.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = fold_ascii(c);
  return out;
}

// ---- Percent-encode sets (bytes that are NOT in a set stay as they are) -------------------

constexpr bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
constexpr bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
constexpr bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
constexpr bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
constexpr bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// Adds the characters that separate the parts of an address, so that credentials can be written
// back and read again unchanged: a ":" inside a password is stored as "%3A". The range from "[" to
// "^" also takes in the backslash and "]".
constexpr bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Bytes in the set become "%XX" (upper-case hex); "%" itself always stays, as browsers keep it.
// (Boost.URL's encoder insists on escaping "%", so it cannot serve here.)
using EncodeSet = bool (*)(unsigned char);

// Appends to out and treats each byte on its own, which lets the parser feed it single bytes: "é"
// arrives as C3 and A9 and becomes "%C3%A9".
void encode_into(std::string& out, std::string_view s, EncodeSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view s, EncodeSet in_set) {
  std::string out;
  encode_into(out, s, in_set);
  return out;
}

// ---- Schemes ------------------------------------------------------------------------------

// Default port of a special scheme (-1: file, which has none; -2: not special).
int special_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return -2;
}

// "file" has no default port but still counts as special, so it gets backslash separators and
// domain-style host parsing.
bool is_special(std::string_view scheme) { return special_port(scheme) != -2; }

// ---- Hosts --------------------------------------------------------------------------------

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to hosts whose escapes are already decoded, so a "%" found here is a literal one.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One part of a dotted IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left and counts as zero. A single "0" skips both prefixes and is
  // read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && is_hex(c)) d = fold_ascii(c) - 'a' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    // The cap below also prevents overflow: at most 40 bits times 16 plus one digit still fits in
    // 64 bits, however long the part is.
    v = v * radix + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // large enough to fail every range check
  }
  return v;
}

// Returns one part more than there are dots, so the list holds at least one part and callers may
// use back() directly.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit last part counts even when ipv4_number refuses it: "09" is not valid octal, yet a
  // host ending in ".09" must go to parse_ipv4 and fail there, not pass as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  auto addr = urls::parse_ipv6_address(urls::string_view(inside.data(), inside.size()));
  if (!addr) return std::nullopt;
  auto bytes = addr->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so only a run at the very start
      // needs both. Pieces 2001, db8, five zeros and 1 give "2001:db8:", then ":", then "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain)
    if (c >= 0x80) ascii = false;
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && iequals_ascii(label.substr(0, 4), "xn--")) punycode = true;
  // Plain ASCII names need only lower-casing. Names with an "xn--" label go through the library
  // although they are ASCII too.
  if (ascii && !punycode) return ascii_lower(domain);
  // libidn2 is stricter than browsers on a few labels (hyphens at the edges or in third and
  // fourth place, labels over 63 bytes, mixed directions): such an address does not parse and
  // is kept as typed.
  // libidn2 reads a C string: a domain holding a NUL would be converted only up to it.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  // On success the library hands over a buffer that idn2_free must release, so the text is copied
  // first.
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) return std::nullopt;
    return encode(input, in_c0_control_set);
  }
  // Every "%" that does not start a valid escape stays a "%", which no domain may hold.
  auto pct = urls::make_pct_string_view(urls::string_view(input.data(), input.size()));
  if (!pct) return std::nullopt;
  std::string domain = utf8_lossy(pct->decode());
  // A decoded NUL would also cut the text handed to libidn2 short, leaving a different host.
  for (unsigned char c : domain)
    if (is_forbidden_domain(c)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked a second time because the IDNA mapping can turn a non-ASCII character into an ASCII
  // one that a host may not hold.
  for (unsigned char c : *ascii)
    if (is_forbidden_domain(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Paths --------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Input cleaning: no leading or trailing C0 control or space, no tab or newline anywhere.
std::string clean_input(std::string_view raw) {
  std::string in = utf8_lossy(raw);
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

// Tells which part of the address is being read. Special schemes pass through the two slash states
// to Authority, Host and perhaps Port; "file" takes its own three states. Those routes lead on to
// PathStart or Path, then Query and Fragment. A non-special scheme with no slash after its colon
// goes to OpaquePath instead.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

bool WebUrl::special() const { return is_special(scheme); }

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out.append(1, ':').append(std::to_string(*port));
  }
  if (opaque_path) {
    if (!path.empty()) out += path[0];
  } else {
    // Without a host, a path starting with an empty segment would print as "//x", and "x" would be
    // read back as a host. The extra "/." prevents that: segments "" and "x" print as "/.//x".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Returns nothing as soon as a part is invalid. Each turn of the loop handles one byte and then
// advances i, so a state that does --i before switching makes the next state see the same byte
// again. buffer collects the part being read and must be empty when a new part starts, except
// where a drive letter is carried over from FileHost to Path.
std::optional<WebUrl> parse_web_url(std::string_view raw) {
  const std::string in = clean_input(raw);
  const std::size_t n = in.size();
  WebUrl url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto remaining_starts_with = [&](std::size_t i, char ch) { return i + 1 < n && in[i + 1] == ch; };

  // `i` may step one past the end (the end-of-input code point) and back.
  for (std::ptrdiff_t i = 0;; ++i) {
    const int c = static_cast<std::size_t>(i) < n ? static_cast<unsigned char>(in[i]) : kEof;
    // Worked out anew on each turn because the scheme becomes known partway. The turn that sets
    // the scheme must call url.special() again, as this value predates it.
    const bool special = url.special();
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += fold_ascii(static_cast<char>(c));
          state = State::Scheme;
        } else {
          return std::nullopt;  // no scheme and no base
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += fold_ascii(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(i, '/')) {
            state = State::PathOrAuthority;
            ++i;
          } else {
            url.opaque_path = true;
            // OpaquePath appends to path[0], so that one segment must exist beforehand.
            url.path.assign(1, "");
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(i, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++i;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --i;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --i;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --i;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further "@" shows that the previous one belonged to the credentials. In "a@b@host"
          // the first leaves the username "a"; at the second, the buffer "b" becomes "%40b" and
          // the username "a%40b". The "%" is not escaped again.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, std::string_view(&b, 1), in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          i -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --i;
          // A special scheme must have a host; other schemes may leave it empty.
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long port = 0;
            // Stopping at 65536 keeps a long run of digits from overflowing and still fails the
            // range check below. Leading zeros do no harm: "0443" is 443.
            for (char d : buffer) port = std::min<unsigned long>(port * 10 + static_cast<unsigned long>(d - '0'), 65536);
            if (port > 65535) return std::nullopt;
            // A default port is left unset, so an address with ":443" under https equals one
            // without it.
            if (static_cast<int>(port) == special_port(url.scheme)) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --i;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --i;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --i;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --i;
          if (is_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::nullopt;
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --i;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --i;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // When the dots end the path, an empty segment keeps the closing slash: "/a/b/.."
            // becomes "/a/". With a slash after them, the next segment follows by itself.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:".
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          char ch = static_cast<char>(c);
          encode_into(buffer, std::string_view(&ch, 1), in_path_set);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          encode_into(url.path[0], std::string_view(&ch, 1), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          encode_into(*url.query, buffer, special ? in_special_query_set : in_query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          char ch = static_cast<char>(c);
          encode_into(*url.fragment, std::string_view(&ch, 1), in_fragment_set);
        }
        break;
    }
    // A state that stepped back at the end has put i below n, so the loop runs once more and lets
    // the next state see the end marker and store its part.
    if (c == kEof && static_cast<std::size_t>(i) >= n) break;
  }
  return url;
}

std::string normalize_server(std::string_view address) {
  std::string out(trim_unicode_space(address));
  if (auto url = parse_web_url(out)) out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tolvane
