#include "core/explorer.hpp"

namespace tolvane::desktop {

Result<void> open_explorer(App&, std::string_view) { return fail("explorateur indisponible"); }
Result<void> open_in_browser(App&) { return fail("navigateur indisponible"); }
Result<void> open_mirror_view(App&) { return fail("miroir indisponible"); }
void share_path(App&, const std::string&) {}
void apply_theme(App&) {}
void open_mirror_at_start(App&) {}
// Until share links and the mirror view are read from it, a later start brings the settings
// window forward.
void handle_second_instance(App& app, const LaunchArgs&) { app.shell().show_main_window(); }

}  // namespace tolvane::desktop
