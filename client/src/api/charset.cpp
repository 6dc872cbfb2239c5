// Decoding of answer bodies to text, for error messages: the charset of the Content-Type (labels
// as browsers read them), a byte-order mark first, malformed input replaced by U+FFFD.
#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/api/api_client.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane {

namespace {

// The first four are decoded by the code here; Other goes to the system's converter under its own
// label.
enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

constexpr std::uint32_t kReplacement = 0xFFFD;

// Reads two bytes at a time in the given order and joins surrogate pairs. Bad input never stops
// it: each unpaired surrogate becomes one U+FFFD and reading goes on.
std::string decode_utf16(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        std::uint32_t lo = unit(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // The second unit is consumed only when it completes the pair. Otherwise it is read
          // again on its own, so D800 0041 gives U+FFFD and then "A".
          i += 2;
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) append_utf8(out, kReplacement);  // odd byte at the end
  return out;
}

// Indexed by byte minus 0x80, for 0x80 to 0x9F only. The five bytes without a character (81, 8D,
// 8F, 90, 9D) map to the control code of the same number, so every byte decodes to something.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes outside the table equal their code point: 0xE9 is U+00E9, which takes two bytes in UTF-8.
std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0xA0) append_utf8(out, kWindows1252High[c - 0x80]);
    else append_utf8(out, c);
  }
  return out;
}

// Any other charset the system's converter knows, invalid input replaced.
std::optional<std::string> decode_iconv(std::string_view bytes, const std::string& label) {
  iconv_t cd = ::iconv_open("UTF-8", label.c_str());
  // An unknown label is not an error: the caller then reads the body as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string buf(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    // Moves in and in_left past what it converted, even when it fails, so the next round resumes
    // at the right place.
    std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    // Runs before the result is tested, because the text converted ahead of an error or a full
    // buffer counts too.
    out.append(buf.data(), buf.size() - o_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // Only the output buffer was full; it has just been emptied into out, so convert on.
    if (errno == E2BIG) continue;
    append_utf8(out, kReplacement);
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // EILSEQ: skip one byte
    --in_left;
  }
  ::iconv_close(cd);
  return utf8_lossy(out);
}

// Trims and lower-cases ASCII only, to give the form that the comparisons with "charset" and in
// classify expect.
std::string ascii_lower_trim(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives the first charset parameter after the media type, lower-cased and without its quotes:
// text/html; Charset="UTF-8" gives utf-8. No such parameter gives nullopt, which is not the same
// as a parameter with an empty value.
std::optional<std::string> charset_param(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower_trim(param.substr(0, eq)) == "charset") {
      std::string value = ascii_lower_trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    // next counts from the character after semi, hence the + 1: in "a;b;c" semi goes from 1 to 1 +
    // 1 + 1 = 3.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

// Compares exactly, so the label must come from charset_param. Plain "utf-16" counts as
// little-endian, and the ASCII and Latin-1 names all read as Windows-1252, which differs from
// Latin-1 only in 0x80 to 0x9F.
Charset classify(const std::string& label) {
  static constexpr std::string_view kUtf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                               "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view kUtf16Le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                  "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view kUtf16Be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view kLatin1[] = {
      "ansi_x3.4-1968", "ascii",    "cp1252",     "cp819",      "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",      "iso_8859-1:1987",
      "l1",             "latin1",   "us-ascii",   "windows-1252", "x-cp1252"};
  for (auto l : kUtf8)
    if (label == l) return Charset::Utf8;
  for (auto l : kUtf16Le)
    if (label == l) return Charset::Utf16Le;
  for (auto l : kUtf16Be)
    if (label == l) return Charset::Utf16Be;
  for (auto l : kLatin1)
    if (label == l) return Charset::Windows1252;
  return Charset::Other;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A byte-order mark outranks the Content-Type and is dropped from the text.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  std::optional<std::string> label = content_type ? charset_param(*content_type) : std::nullopt;
  if (!label) return utf8_lossy(body);
  switch (classify(*label)) {
    case Charset::Utf8: return utf8_lossy(body);
    case Charset::Utf16Le: return decode_utf16(body, true);
    case Charset::Utf16Be: return decode_utf16(body, false);
    case Charset::Windows1252: return decode_windows1252(body);
    case Charset::Other: break;
  }
  // A label nobody knows reads as UTF-8.
  if (label->empty()) return utf8_lossy(body);
  // Reached only for labels missing from classify's tables; if the converter does not know the
  // label either, the last line still gives text.
  if (auto text = decode_iconv(body, *label)) return *text;
  return utf8_lossy(body);
}

}  // namespace tolvane
