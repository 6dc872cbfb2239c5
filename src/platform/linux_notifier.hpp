#pragma once
// Notifications through the freedesktop notification service of the session bus.
#include <memory>

#include "platform/notifier.hpp"

namespace tolvane::desktop {

std::unique_ptr<Notifier> make_freedesktop_notifier();

}  // namespace tolvane::desktop
