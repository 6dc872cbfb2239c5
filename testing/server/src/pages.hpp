#pragma once
// The few web pages of the test server: sign-in form, file explorer (and its mirror view),
// administration area. Plain HTML, enough to try the explorer window and its hand-off.
#include <string>
#include <string_view>

namespace tolvane::testing::detail {

// Text made safe to put into HTML, in an element or a quoted attribute.
std::string html_escape(std::string_view text);

std::string page_message(std::string_view text);
std::string page_login(std::string_view next, bool failed);
// listing_html: the table of the folder's items, already escaped; `share`: the item the page
// offers to share ("" for none); the mirror view draws its table through the program's bridge.
std::string page_files(std::string_view login, std::string_view folder, std::string_view share, bool mirror,
                       std::string_view listing_html);
std::string page_admin(std::string_view login);

}  // namespace tolvane::testing::detail
