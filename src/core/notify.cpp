#include "core/notify.hpp"

namespace tolvane::desktop {

void notify(App&, const std::string&, const std::string&) {}

}  // namespace tolvane::desktop
