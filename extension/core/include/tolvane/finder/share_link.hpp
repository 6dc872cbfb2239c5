#pragma once
// The link that hands a selected item to the desktop program.
#include <string>
#include <string_view>

namespace tolvane::finder {

// "tolvane://share?path={path}": the absolute path without a trailing "/", every byte other
// than A-Z a-z 0-9 - . _ ~ / written "%XX" (upper case). The program reads the query as form
// data, where a bare "+" is a blank, so "+" travels as "%2B" and the path comes back exactly.
std::string share_link(std::string_view path);

}  // namespace tolvane::finder
