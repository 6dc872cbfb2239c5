#pragma once
// The explorer window: the server's own pages, share links and the mirror view.
#include <string>

#include "core/app.hpp"

namespace tolvane::desktop {

// Opens the explorer on the share page of a synchronised path.
void share_path(App& app, const std::string& path);
// Applies the theme of "app.json" to the windows and the pages.
void apply_theme(App& app);
// Waits 3 s, then opens the explorer's mirror view.
void open_mirror_at_start(App& app);
// A later start of the program handed over its arguments and working folder.
void handle_second_instance(App& app, const LaunchArgs& launch);

}  // namespace tolvane::desktop
