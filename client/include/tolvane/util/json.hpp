#pragma once
// The strict JSON reader shared by every record, and the writer conventions.
//
// Reading is a pull parser over the text: records read their keys one by one, so a tree answer
// of 100k entries is never held twice. Errors name what went wrong and where:
//   "missing field `id` at line 1 column 57", "duplicate field `path` at line 1 column 20",
//   "invalid type: string \"1\", expected i64 at line 1 column 12", "trailing characters at ...".
// Keys a record does not know are skipped with their value.
//
// Threads: a Reader belongs to the thread reading its text; the writers are pure functions of
// their arguments; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/util/error.hpp"

namespace tolvane::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  // Deepest nesting of arrays and objects read or skipped; far beyond any real record.
  static constexpr std::size_t kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // For a text read as it arrives: `text` replaces the current one, holding the same bytes from
  // the first `dropped` ones on, then more. Positions in messages stay those of the whole text.
  void rebase(std::string_view text, std::size_t dropped) {
    text_ = text;
    pos_ -= dropped;
    offset_ += dropped;
  }
  // Bytes of the current text already read.
  std::size_t position() const { return pos_; }

  // A place in the text to come back to, for a value that turns out to be cut short.
  struct Mark {
    std::size_t pos, line_start, depth;
    std::uint32_t line;
    bool comma;
  };
  Mark mark() const {
    return Mark{pos_, line_start_, need_comma_.size(), line_, !need_comma_.empty() && need_comma_.back()};
  }
  void restore(const Mark& m) {
    pos_ = m.pos;
    line_start_ = m.line_start;
    line_ = m.line;
    need_comma_.resize(m.depth);
    if (!need_comma_.empty()) need_comma_.back() = m.comma;
  }

  // The kind of the next value (skipping white space), without consuming it.
  Result<Kind> peek();

  Result<void> null();
  Result<bool> boolean();
  Result<std::int64_t> i64();
  Result<std::uint64_t> u64();
  Result<std::string> string();
  // null (consumed) gives nullopt.
  Result<std::optional<std::string>> optional_string();
  Result<std::optional<std::int64_t>> optional_i64();
  Result<std::optional<bool>> optional_boolean();
  Result<std::vector<std::string>> string_list();
  // True when the next value is null; consumes it then.
  Result<bool> take_null();

  // Objects: begin_object() then next_key() until it gives nullopt (the closing brace).
  // `expected` names the record in type errors ("struct Entry").
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  // The same, the key valid only until the reader moves on: no copy when it has no escape.
  Result<std::optional<std::string_view>> next_key_view();
  // Arrays: begin_array() then has_item() before each element, until it gives false.
  Result<void> begin_array(std::string_view expected = "a sequence");
  Result<bool> has_item();

  Result<void> skip();

  // Quick reads for a record in this program's own compact form: each takes exactly what it
  // names at the current position (no white space before it) and gives it, or takes nothing and
  // gives nothing. The caller then goes back to its mark and reads the value the general way,
  // which reports whatever is wrong, with the general messages.
  bool take_exact(std::string_view literal) {  // `literal` holds no line break
    // Inline: the literals are constants, so the comparison is a few loads.
    if (text_.size() - pos_ < literal.size() || text_.compare(pos_, literal.size(), literal) != 0) return false;
    pos_ += literal.size();
    return true;
  }
  // The next key of the open object in that form: its comma unless it is the first, the key
  // (no escape; valid UTF-8), its colon.
  std::optional<std::string_view> take_plain_key();
  std::optional<std::string_view> take_plain_string();  // no escape; valid UTF-8
  std::optional<std::uint64_t> take_plain_u64();
  std::optional<std::int64_t> take_plain_i64();

  // Only white space may follow the value.
  Result<void> finish();

  // An error at the current position: "{message} at line {} column {}".
  Error error_here(std::string_view message) const;

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  Result<std::string> raw_string();  // after the opening quote
  // `integral`, when given, tells whether the literal has neither fraction nor exponent.
  Result<std::string_view> number_literal(bool* integral = nullptr);
  Error type_error(std::string_view expected);
  void advance(std::size_t n);
  Result<bool> key_begin();  // false at the closing brace; true after a key's opening quote
  Result<void> key_end();    // the colon after a key
  Result<void> enter();      // one level deeper, within kMaxDepth

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t offset_ = 0;  // bytes dropped before text_ (see rebase)
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;  // offset of the current line in the whole text
  // Per open container: whether the next element needs a comma first.
  std::vector<bool> need_comma_;
  std::string key_scratch_;  // a key with escapes, for next_key_view
};

// Declarative reading of one record. Each field names its key, whether it must be present, and
// how to read its value into the record.
enum class Presence { Required, Optional };

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Result<void> (*read)(Reader&, T&);
};

template <class T>
Result<T> read_object(Reader& r, std::span<const Field<T>> fields, std::string_view expected, T value = T{}) {
  TRY(r.begin_object(expected));
  std::uint64_t seen = 0;
  std::size_t expected_next = 0;  // writers usually send the fields in the table's order
  for (;;) {
    // A key in the compact form is taken in one step; anything else goes the general way.
    std::optional<std::string_view> key = r.take_plain_key();
    if (!key) {
      TRY_ASSIGN(key, r.next_key_view());
      if (!key) break;
    }
    std::size_t i = expected_next;
    if (i >= fields.size() || fields[i].name != *key) {
      i = 0;
      while (i < fields.size() && fields[i].name != *key) ++i;
    }
    expected_next = i + 1;
    if (i == fields.size()) {
      TRY(r.skip());
      continue;
    }
    if (seen & (1ULL << i)) return fail(r.error_here("duplicate field `" + std::string(*key) + "`"));
    seen |= 1ULL << i;
    TRY(fields[i].read(r, value));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::Required && !(seen & (1ULL << i)))
      return fail(r.error_here("missing field `" + std::string(fields[i].name) + "`"));
  return value;
}

// A whole text holding one value read by `read_one`, with nothing after it.
template <class T, class F>
Result<T> read_document(std::string_view text, F read_one) {
  Reader r(text);
  TRY_ASSIGN(T value, read_one(r));
  TRY(r.finish());
  return value;
}

// A JSON array, each element read by `read_one`; one bad element fails the whole list.
template <class T, class F>
Result<std::vector<T>> read_list(Reader& r, F read_one) {
  TRY(r.begin_array());
  std::vector<T> out;
  for (;;) {
    TRY_ASSIGN(bool more, r.has_item());
    if (!more) break;
    TRY_ASSIGN(T item, read_one(r));
    out.push_back(std::move(item));
  }
  return out;
}

// ---- Writing ------------------------------------------------------------------------------
using Ordered = nlohmann::ordered_json;

// Pretty form: two spaces per level, no final newline. Invalid UTF-8 in texts is replaced.
std::string dump_pretty(const Ordered& value);
// Compact form: no spaces, no line breaks.
std::string dump_compact(const Ordered& value);
// A JSON string value from bytes that may hold invalid UTF-8 (replaced by U+FFFD).
Ordered text(std::string_view bytes);
// For documents written straight as text, with no tree between (the state and badge files, large
// answers): `bytes` as a JSON string, quoted and escaped as the dumps above escape it (invalid
// UTF-8 replaced by U+FFFD), at the end of `out`, in one pass over valid text.
void append_text(std::string& out, std::string_view bytes);

}  // namespace tolvane::json
