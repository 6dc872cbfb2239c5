#include "core/explorer.hpp"

namespace tolvane::desktop {

void share_path(App&, const std::string&) {}
void apply_theme(App&) {}
void open_mirror_at_start(App&) {}

}  // namespace tolvane::desktop
