#pragma once
// Every notification to the user goes through notify: nothing while the "notifications"
// preference is off, else the desktop's notification service.
#include <string>

#include "core/app.hpp"

namespace tolvane::desktop {

void notify(App& app, const std::string& title, const std::string& body);

}  // namespace tolvane::desktop
