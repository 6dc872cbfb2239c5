#pragma once
// The explorer window "web": the server's own pages, signed in through a one-time hand-off
// code, the mirror view, the theme and the explorer's place in sign-out.
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/share.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// Nothing, or why the opening failed (its plain rendering is the text shown: French for the
// program's own refusals).
using Opened = Result<void>;

inline constexpr const char* kNotConnected = "ce poste n'est pas connecté";
inline constexpr const char* kAccountChanged = "le compte a changé pendant l'ouverture de l'explorateur";
inline constexpr const char* kMirrorPage = "/files/?view=mirror";

// Sends an open explorer to `page` of the server ("location.href = " and the page as a JSON
// string); nothing when it is not open.
void navigate_explorer(App& app, std::string_view page);
// Raises an open explorer (the page is not changed), else signs a new one in on `path`.
Opened open_explorer(App& app, std::string_view path);
// The server's "/files/" in the browser, signed in when a hand-off code can be had.
Opened open_in_browser(App& app);
// The explorer on its mirror view; with TOLVANE_DIAG set, a probe 8 s later.
Opened open_mirror_view(App& app);
// The script that hands `theme` to the explorer's pages.
std::string theme_script(std::string_view theme);
// The explorer's script at every page load: the theme script, run again once the page's root
// element exists (the web view creates the document before it, so the data attribute and the
// event can only follow then; the stored theme is there before the page's own scripts run).
std::string theme_init_script(std::string_view theme);
// Applies the theme of "app.json" to the program, to the explorer's page and to the pages' view.
void apply_theme(App& app);
// Waits 3 s, then opens the explorer's mirror view (a task of its own).
void open_mirror_at_start(App& app);
// A download of the explorer finished well: the user is told where it is.
void download_finished(App& app);
// On sign-out or a change of account: the explorer's grants are taken back and its window goes,
// with its web profile.
void close_explorer(App& app);

}  // namespace tolvane::desktop
