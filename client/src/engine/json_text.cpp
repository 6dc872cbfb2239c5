/*
 * Appends text to a buffer as a quoted JSON string, repairing invalid UTF-8 before escaping it.
 */
#include "engine/json_text.hpp"

#include "tolvane/util/utf8.hpp"

namespace tolvane::engine::detail {

namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the bytes not yet copied. For a"b, the quote at index 1 flushes "a" and sets run to
  // 2; the final append writes "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, so multi-byte characters stay whole.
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

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  if (is_valid_utf8(bytes)) append_escaped(out, bytes);
  else append_escaped(out, utf8_lossy(bytes));
  out += '"';
}

}  // namespace tolvane::engine::detail
