#pragma once
// Every notification to the user goes through notify: nothing while the "notifications"
// preference is off, else the desktop's notification service, or the tray's own message when
// that service cannot show it.
#include <string>

#include "core/app.hpp"

namespace tolvane::desktop {

// Never waits on the main thread: called there, the delivery goes to a task. Call it holding no
// Host lock (the service may take up to 3 s to answer).
void notify(App& app, const std::string& title, const std::string& body);

// "tolvane-{}" with the wall-clock time in nanoseconds since 1970 (0 before).
std::string notification_id(WallTime now);

}  // namespace tolvane::desktop
