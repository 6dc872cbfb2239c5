#pragma once
// The explorer window: the server's own pages, share links and the mirror view.
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// Opens (or brings forward) the explorer window at a page of the server, signed in.
Result<void> open_explorer(App& app, std::string_view next);
// Opens the server's web pages in the default browser.
Result<void> open_in_browser(App& app);
// Opens the explorer's mirror view.
Result<void> open_mirror_view(App& app);
// Opens the explorer on the share page of a synchronised path.
void share_path(App& app, const std::string& path);
// Applies the theme of "app.json" to the windows and the pages.
void apply_theme(App& app);
// Waits 3 s, then opens the explorer's mirror view.
void open_mirror_at_start(App& app);
// A later start of the program handed over its arguments and working folder.
void handle_second_instance(App& app, const LaunchArgs& launch);

}  // namespace tolvane::desktop
