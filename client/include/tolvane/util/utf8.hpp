#pragma once
// UTF-8 checks and repairs of byte strings.
//
// Threads: pure functions of their arguments; any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// Appends the UTF-8 encoding of one code point (the caller gives a valid scalar value).
void append_utf8(std::string& out, std::uint32_t cp);

bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 unchanged; each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tolvane
