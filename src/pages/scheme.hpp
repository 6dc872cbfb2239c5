#pragma once
// The internal scheme on which the program serves its own pages (the settings page): not
// "tolvane", which is the deep-link scheme. The permission check knows the program's own pages by it.
#include <string_view>

namespace tolvane::desktop {

inline constexpr std::string_view kPageScheme = "tolvane-app";
inline constexpr std::string_view kPageHost = "localhost";

}  // namespace tolvane::desktop
