#pragma once
// The encoding of a path put into the query of an address of the server's pages, and the
// decoding of "%XX" escapes in names and queries that come back.
#include <string>
#include <string_view>

namespace tolvane::desktop {

// ASCII letters and digits and "-", ".", "/", "_" stay; every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string percent_encode_path(std::string_view text);

// Every "%" followed by two hexadecimal digits becomes that byte; a "%" not followed by two stays.
// With `plus_is_blank` (a form's query), "+" is a blank. The result is bytes, not checked as UTF-8.
std::string percent_decode_bytes(std::string_view text, bool plus_is_blank);

}  // namespace tolvane::desktop
