/*
 * Reads JSON by pulling values one at a time from a cursor over a text, and writes JSON with
 * invalid UTF-8 replaced. A typed read peeks at the kind of the next value, then consumes it or
 * fails with a serde-style message giving line and column. Containers are walked by a begin call,
 * then next_key or has_item before each value until it reports the end; need_comma_ holds one flag
 * per open container. The take_plain methods are shortcuts that leave the position alone when they
 * give up, so the general methods can read the same text again.
 */
#include "tolvane/util/json.hpp"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "tolvane/util/utf8.hpp"

namespace tolvane::json {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the plain run of a string starting at `i` ends: the first quote, backslash or control
// character, or the end of the text. Sixteen or eight bytes at a time: most string bytes are
// plain. `ascii` becomes false when the run holds a byte of 0x80 or more (then it needs a UTF-8
// check).
std::size_t plain_run_end(std::string_view text, std::size_t i, bool& ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Subtracting one from a zero byte borrows and sets its top bit, and the mask with ~v drops
  // bytes whose top bit was already set. A borrow can also flag the byte above a real zero, which
  // is harmless because the answer is a yes or no for the whole word.
  auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint64_t high_bits = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Below 0x20 where the unsigned maximum with 0x20 is not the byte itself.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), v), _mm_set1_epi8(-1)));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(special));
    const unsigned highs_here = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stops != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
      // High bytes after the stop belong to something else and must not count. With the first stop
      // at byte 5 the mask is 31, which covers bytes 0 to 4.
      if (highs_here & ((1u << at) - 1)) ascii = false;
      return i + at;
    }
    if (highs_here) ascii = false;
    i += 16;
  }
#endif
  while (i + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    // A byte below 0x20, a quote or a backslash somewhere in the word: find it one byte at a time.
    const bool below_space = ((w - 0x20 * ones) & ~w & highs) != 0;
    // The xor turns a matching byte into zero. Leaving before the word is added to high_bits
    // matters: the loop below adds just the bytes that come before the stop.
    if (below_space || has_zero_byte(w ^ ('"' * ones)) || has_zero_byte(w ^ ('\\' * ones))) break;
    high_bits |= w;
    i += 8;
  }
  for (; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high_bits |= c;
  }
  if (high_bits & highs) ascii = false;
  return i;
}

}  // namespace

// Moves over n characters, stopping at the end of the text, and keeps the line count right. Code
// that sets pos_ directly skips this count, so it may do so only over text known to hold no line
// break.
void Reader::advance(std::size_t n) {
  for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i, ++pos_) {
    if (text_[pos_] == '\n') {
      ++line_;
      // Kept with offset_ added, in the same terms as error_here uses when it subtracts it.
      line_start_ = offset_ + pos_ + 1;
    }
  }
}

void Reader::skip_ws() {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const char c = text_[pos_];
    if (c == '\n') {
      ++line_;
      line_start_ = offset_ + pos_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++pos_;
  }
}

// Callers step over the offending character first, so the column includes it: for the text [1,x
// the failure at x leaves pos_ at 4 and reports column 4.
Error Reader::error_here(std::string_view message) const {
  // Like serde: the column of the last character read (0 before any on this line).
  std::size_t column = offset_ + pos_ - line_start_;
  return Error::message(fmt::format("{} at line {} column {}", message, line_, column));
}

// Judges by the first character alone and leaves it unread, so "tru" counts as Bool here and fails
// later in boolean. Leading whitespace is consumed.
Result<Kind> Reader::peek() {
  // Inside a container, a comma may be pending; it is consumed by next_key/has_item.
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a value"));
  char c = text_[pos_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      advance(1);
      return fail(error_here("expected value"));
  }
}

Result<void> Reader::null() {
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Null) return fail(type_error("unit"));
  if (text_.substr(pos_, 4) != "null") {
    advance(std::min<std::size_t>(4, text_.size() - pos_));
    return fail(error_here("expected ident"));
  }
  advance(4);
  return {};
}

// Returns false with the value still unread when it is something else, so the caller can go on to
// read it. A word that starts with n but is not null is an error, not false.
Result<bool> Reader::take_null() {
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Null) return false;
  TRY(null());
  return true;
}

Result<bool> Reader::boolean() {
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Bool) return fail(type_error("a boolean"));
  if (text_.substr(pos_, 4) == "true") {
    advance(4);
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    advance(5);
    return false;
  }
  advance(1);
  return fail(error_here("expected ident"));
}

// Walks ahead with i following the JSON number grammar, and moves pos_ once the literal is
// complete or to just past the character that broke it. After a leading zero no more digits are
// taken: "012" yields "0" and leaves "12" for the next step to refuse.
Result<std::string_view> Reader::number_literal(bool* integral) {
  std::size_t start = pos_, i = pos_;
  if (integral) *integral = true;
  auto digit = [&](std::size_t k) { return k < text_.size() && text_[k] >= '0' && text_[k] <= '9'; };
  if (i < text_.size() && text_[i] == '-') ++i;
  if (!digit(i)) {
    // One more than the distance walked, to include the bad character: for "-x" the distance is 1
    // and the position moves by 2.
    advance(i - pos_ + 1);
    return fail(error_here("invalid number"));
  }
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text_.size() && text_[i] == '.') {
    if (integral) *integral = false;
    ++i;
    if (!digit(i)) {
      advance(i - pos_ + 1);
      return fail(error_here("invalid number"));
    }
    while (digit(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    if (integral) *integral = false;
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) {
      advance(i - pos_ + 1);
      return fail(error_here("invalid number"));
    }
    while (digit(i)) ++i;
  }
  pos_ = i;  // digits, a sign, a point or an exponent: no line break
  return text_.substr(start, i - start);
}

// Must be called with the value still unread. A syntax error inside that value is returned in
// place of the type error. Reading "true" as an i64 gives "invalid type: boolean `true`, expected
// i64". For an array or object just the opening bracket is consumed, as the read is failing
// anyway.
Error Reader::type_error(std::string_view expected) {
  // Describe the value found, serde-style, after consuming it.
  std::string found;
  auto k = peek();
  if (!k) return k.error();
  switch (*k) {
    case Kind::Null:
      (void)null();
      found = "null";
      break;
    case Kind::Bool: {
      auto b = boolean();
      if (!b) return b.error();
      found = fmt::format("boolean `{}`", *b ? "true" : "false");
      break;
    }
    case Kind::Number: {
      auto lit = number_literal();
      if (!lit) return lit.error();
      bool integral = lit->find_first_of(".eE") == std::string_view::npos;
      found = fmt::format("{} `{}`", integral ? "integer" : "floating point", *lit);
      break;
    }
    case Kind::String: {
      advance(1);
      auto s = raw_string();
      if (!s) return s.error();
      found = fmt::format("string \"{}\"", *s);
      break;
    }
    case Kind::Array:
      advance(1);
      found = "sequence";
      break;
    case Kind::Object:
      advance(1);
      found = "map";
      break;
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::int64_t> Reader::i64() {
  // A plain integer right here is read in one step; any other text goes the general way.
  if (auto quick = take_plain_i64()) return *quick;
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Number) return fail(type_error("i64"));
  bool integral = true;
  TRY_ASSIGN(std::string_view lit, number_literal(&integral));
  if (!integral) return fail(error_here(fmt::format("invalid type: floating point `{}`, expected i64", lit)));
  std::int64_t v = 0;
  // from_chars also checks the range: 9223372036854775808 is a well-formed literal but one too
  // many for an i64, so it ends in the message below.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc{} || p != lit.data() + lit.size())
    return fail(error_here(fmt::format("invalid value: integer `{}`, expected i64", lit)));
  return v;
}

Result<std::uint64_t> Reader::u64() {
  if (auto quick = take_plain_u64()) return *quick;
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Number) return fail(type_error("u64"));
  bool integral = true;
  TRY_ASSIGN(std::string_view lit, number_literal(&integral));
  if (!integral) return fail(error_here(fmt::format("invalid type: floating point `{}`, expected u64", lit)));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (lit.starts_with('-') || ec != std::errc{} || p != lit.data() + lit.size())
    return fail(error_here(fmt::format("invalid value: integer `{}`, expected u64", lit)));
  return v;
}

Result<std::string> Reader::raw_string() {
  // pos_ is just after the opening quote.
  std::string out;
  // Start of the text not yet copied to out. For a\nb the piece "a" is flushed at the backslash,
  // the escape adds a line break, and run restarts at "b", which is flushed at the closing quote.
  std::size_t run = pos_;
  bool ascii = true;
  auto flush = [&](std::size_t end) -> Result<void> {
    std::string_view piece = text_.substr(run, end - run);
    // Checking piece by piece is enough: pieces end at a quote or a backslash, which are ASCII and
    // so cannot fall inside a valid multi-byte character.
    if (!ascii && !is_valid_utf8(piece)) return fail(error_here("invalid unicode code point"));
    out.append(piece);
    return {};
  };
  for (;;) {
    // The plain run holds no control character, so no line break: the position moves without
    // the line count.
    ascii = true;
    pos_ = plain_run_end(text_, pos_, ascii);
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    char c = text_[pos_];
    if (c == '"') {
      TRY(flush(pos_));
      advance(1);
      return out;
    }
    if (c != '\\') {
      // When the character is a line break, this also starts a new line, so the error is reported
      // at column 0 of the next one.
      advance(1);
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    TRY(flush(pos_));
    advance(1);
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    char e = text_[pos_];
    advance(1);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail(error_here("EOF while parsing a string"));
            int h = hex_value(text_[pos_]);
            advance(1);
            if (h < 0) return fail(error_here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        TRY_ASSIGN(std::uint32_t cp, read_hex4());
        // A low surrogate may not come first, and a high one must be followed at once by a second
        // escape holding a low one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail(error_here("unexpected end of hex escape"));
          advance(2);
          TRY_ASSIGN(std::uint32_t lo, read_hex4());
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          // Joins the pair into one code point: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200
          // = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
    run = pos_;
  }
}

Result<std::string> Reader::string() {
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::String) return fail(type_error("a string"));
  advance(1);
  return raw_string();
}

// Null gives an empty optional and anything else goes to the strict reader, whose type error then
// speaks of a string. The two methods below work the same way.
Result<std::optional<std::string>> Reader::optional_string() {
  TRY_ASSIGN(bool is_null, take_null());
  if (is_null) return std::optional<std::string>{};
  TRY_ASSIGN(std::string s, string());
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<std::int64_t>> Reader::optional_i64() {
  TRY_ASSIGN(bool is_null, take_null());
  if (is_null) return std::optional<std::int64_t>{};
  TRY_ASSIGN(std::int64_t v, i64());
  return std::optional<std::int64_t>(v);
}

Result<std::optional<bool>> Reader::optional_boolean() {
  TRY_ASSIGN(bool is_null, take_null());
  if (is_null) return std::optional<bool>{};
  TRY_ASSIGN(bool v, boolean());
  return std::optional<bool>(v);
}

Result<std::vector<std::string>> Reader::string_list() {
  return read_list<std::string>(*this, [](Reader& r) { return r.string(); });
}

Result<void> Reader::enter() {
  // Skipping and record reading recurse per level: a hostile document nested thousands deep
  // must fail here rather than overflow the stack.
  if (need_comma_.size() >= kMaxDepth) return fail(error_here("recursion limit exceeded"));
  // A new level starts with no comma due, since the first item has none before it. The number of
  // flags is also the nesting depth tested above.
  need_comma_.push_back(false);
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Object) return fail(type_error(expected));
  advance(1);
  TRY(enter());
  return {};
}

// Shared start of both key readers. On true the position is just after the key's opening quote; on
// false the closing brace has been consumed and the level removed, so the object must not be asked
// for another key.
Result<bool> Reader::key_begin() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    advance(1);
    need_comma_.pop_back();
    return false;
  }
  if (need_comma_.back()) {
    if (text_[pos_] != ',') {
      advance(1);
      return fail(error_here("expected `,` or `}`"));
    }
    advance(1);
    skip_ws();
    if (at_end()) return fail(error_here("EOF while parsing an object"));
    if (text_[pos_] == '}') {
      advance(1);
      return fail(error_here("trailing comma"));
    }
  }
  if (text_[pos_] != '"') {
    advance(1);
    return fail(error_here("key must be a string"));
  }
  advance(1);
  return true;
}

Result<void> Reader::key_end() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing an object"));
  if (text_[pos_] != ':') {
    advance(1);
    return fail(error_here("expected `:`"));
  }
  advance(1);
  // Set before the value is read. A nested container pushes its own flag on top and removes it at
  // its end, so this one is at the back again when the next key is looked for.
  need_comma_.back() = true;
  return {};
}

Result<std::optional<std::string>> Reader::next_key() {
  TRY_ASSIGN(bool more, key_begin());
  if (!more) return std::optional<std::string>{};
  TRY_ASSIGN(std::string key, raw_string());
  TRY(key_end());
  return std::optional<std::string>(std::move(key));
}

// The view points into the text being read or into key_scratch_, which the next key with an escape
// overwrites. Use or copy it before reading on, since a nested object may read keys of its own.
Result<std::optional<std::string_view>> Reader::next_key_view() {
  TRY_ASSIGN(bool more, key_begin());
  if (!more) return std::optional<std::string_view>{};
  // A key without escapes (record keys always are) is read in place, without a copy.
  bool ascii = true;
  const std::size_t i = plain_run_end(text_, pos_, ascii);
  std::string_view key;
  if (i < text_.size() && text_[i] == '"') {
    key = text_.substr(pos_, i - pos_);
    pos_ = i;  // no line break in the run
    if (!ascii && !is_valid_utf8(key)) return fail(error_here("invalid unicode code point"));
    ++pos_;  // the closing quote
  } else {
    // pos_ has not moved yet, so raw_string reads the key again from its start and decodes the
    // escapes or reports the error.
    TRY_ASSIGN(key_scratch_, raw_string());
    key = key_scratch_;
  }
  TRY(key_end());
  return std::optional<std::string_view>(key);
}

Result<void> Reader::begin_array(std::string_view expected) {
  TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Array) return fail(type_error(expected));
  advance(1);
  TRY(enter());
  return {};
}

// Call before each element; false means the closing bracket was consumed and the level removed. It
// steps over the comma but does not read the element.
Result<bool> Reader::has_item() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    advance(1);
    need_comma_.pop_back();
    return false;
  }
  if (need_comma_.back()) {
    if (text_[pos_] != ',') {
      advance(1);
      return fail(error_here("expected `,` or `]`"));
    }
    advance(1);
    skip_ws();
    // Running out of text after a comma is not an error here: the read of the next element reports
    // it.
    if (!at_end() && text_[pos_] == ']') {
      advance(1);
      return fail(error_here("trailing comma"));
    }
  }
  need_comma_.back() = true;
  return true;
}

// Consumes one whole value while still checking its syntax. Numbers are not converted, so one too
// large for any integer type passes. Nested values recurse, with enter limiting the depth.
Result<void> Reader::skip() {
  TRY_ASSIGN(Kind k, peek());
  switch (k) {
    case Kind::Null: return null();
    case Kind::Bool: {
      TRY(boolean());
      return {};
    }
    case Kind::Number: {
      TRY(number_literal());
      return {};
    }
    case Kind::String: {
      TRY(string());
      return {};
    }
    case Kind::Array: {
      TRY(begin_array());
      for (;;) {
        TRY_ASSIGN(bool more, has_item());
        if (!more) return {};
        TRY(skip());
      }
    }
    case Kind::Object: {
      TRY(begin_object("map"));
      for (;;) {
        TRY_ASSIGN(auto key, next_key());
        if (!key) return {};
        TRY(skip());
      }
    }
  }
  return {};
}

// Succeeds only on a string that starts right here, without whitespace before it, and has no
// escapes. The result is a view into the text, not a copy. Errors are not reported: the general
// reader meets them again and words them.
std::optional<std::string_view> Reader::take_plain_string() {
  if (at_end() || text_[pos_] != '"') return std::nullopt;
  bool ascii = true;
  const std::size_t end = plain_run_end(text_, pos_ + 1, ascii);
  if (end >= text_.size() || text_[end] != '"') return std::nullopt;
  std::string_view value = text_.substr(pos_ + 1, end - pos_ - 1);
  if (!ascii && !is_valid_utf8(value)) return std::nullopt;
  pos_ = end + 1;  // no line break in the run
  return value;
}

// Takes the comma if one is due, the key and its colon in one step, provided nothing stands
// between them. In {"id":7 the position goes from 1 to 6, right at the value.
std::optional<std::string_view> Reader::take_plain_key() {
  // Outside any container there is no flag to look at, and back() on an empty list would be
  // undefined.
  if (need_comma_.empty()) return std::nullopt;
  std::size_t i = pos_;
  if (need_comma_.back()) {
    if (i >= text_.size() || text_[i] != ',') return std::nullopt;
    ++i;
  }
  if (i >= text_.size() || text_[i] != '"') return std::nullopt;
  bool ascii = true;
  const std::size_t end = plain_run_end(text_, i + 1, ascii);
  if (end + 1 >= text_.size() || text_[end] != '"' || text_[end + 1] != ':') return std::nullopt;
  std::string_view key = text_.substr(i + 1, end - i - 1);
  if (!ascii && !is_valid_utf8(key)) return std::nullopt;
  pos_ = end + 2;  // no line break in the run
  need_comma_.back() = true;
  return key;
}

namespace {

// The integer literal at `i` when it is one the general reader takes as it stands: digits with
// no leading zero, not followed by a fraction, an exponent or more digits.
template <class T>
std::optional<T> plain_integer(std::string_view text, std::size_t& i) {
  // digits skips a minus sign; start keeps it, since from_chars below needs the sign to read the
  // value.
  std::size_t start = i, digits = i + (i < text.size() && text[i] == '-' ? 1 : 0);
  if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return std::nullopt;
  if (text[digits] == '0' && digits + 1 < text.size() && text[digits + 1] >= '0' && text[digits + 1] <= '9')
    return std::nullopt;
  // Up to 18 digits cannot overflow either type: they are added up directly, as from_chars
  // would give them; longer literals go through from_chars for its range check.
  std::size_t end = digits;
  std::uint64_t magnitude = 0;
  // Stops at 19 digits, which still fit in 64 unsigned bits. Reaching 19 means the sum is not used
  // and from_chars reads the literal again in full.
  while (end < text.size() && end - digits < 19 && text[end] >= '0' && text[end] <= '9')
    magnitude = magnitude * 10 + static_cast<unsigned char>(text[end++] - '0');
  T v{};
  if (end - digits < 19) {
    v = digits == start ? static_cast<T>(magnitude) : static_cast<T>(-static_cast<std::int64_t>(magnitude));
  } else {
    auto [p, ec] = std::from_chars(text.data() + start, text.data() + text.size(), v);
    if (ec != std::errc{}) return std::nullopt;
    end = static_cast<std::size_t>(p - text.data());
  }
  if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E' || (text[end] >= '0' && text[end] <= '9')))
    return std::nullopt;
  // i is the reader's own position, passed by reference. Changing it only here keeps every refusal
  // above free of effect.
  i = end;
  return v;
}

}  // namespace

std::optional<std::uint64_t> Reader::take_plain_u64() {
  // Without this test plain_integer would cast a negative value to unsigned: -5 would come out as
  // 18446744073709551611.
  if (!at_end() && text_[pos_] == '-') return std::nullopt;
  return plain_integer<std::uint64_t>(text_, pos_);
}

std::optional<std::int64_t> Reader::take_plain_i64() { return plain_integer<std::int64_t>(text_, pos_); }

// Call after the top value: whitespace may follow it, but anything else is an error.
Result<void> Reader::finish() {
  skip_ws();
  if (!at_end()) {
    advance(1);
    return fail(error_here("trailing characters"));
  }
  return {};
}

// ---- Writing ------------------------------------------------------------------------------

std::string dump_pretty(const Ordered& value) {
  // The false keeps non-ASCII characters as they are instead of escaping them. The replace handler
  // puts a replacement character where bytes are not valid UTF-8; the library's default would
  // throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Ordered& value) {
  // An indent of -1 puts everything on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered text(std::string_view bytes) { return Ordered(utf8_lossy(bytes)); }

namespace {

// Copies stretches that need no escape in one go: run marks where the current stretch begins, and
// the append after the loop writes the last one. The bytes must already be valid UTF-8, as those
// from 0x80 up pass through unchecked.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

// Appends straight to out, quotes included, without building a JSON value first. The repaired copy
// is made only when the bytes are not valid UTF-8.
void append_text(std::string& out, std::string_view bytes) {
  out += '"';
  if (is_valid_utf8(bytes))
    append_escaped(out, bytes);
  else
    append_escaped(out, utf8_lossy(bytes));
  out += '"';
}

}  // namespace tolvane::json
