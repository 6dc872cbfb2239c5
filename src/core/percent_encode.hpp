#pragma once
// The encoding of a path put into the query of an address of the server's pages.
#include <string>
#include <string_view>

namespace tolvane::desktop {

// ASCII letters and digits and "-", ".", "/", "_" stay; every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string percent_encode_path(std::string_view text);

}  // namespace tolvane::desktop
