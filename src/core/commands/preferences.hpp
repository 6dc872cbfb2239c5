#pragma once
// The permissions the program depends on (the file-manager extension, notifications) and the
// application preferences: theme, Dock, notifications, automatic updates, start at login.
#include <optional>

#include <nlohmann/json.hpp>

#include "core/commands/command.hpp"

namespace tolvane::desktop {

void register_preference_commands(CommandBodies& bodies);

// Each true, false or none (cannot be told / not asked yet).
struct Permissions {
  std::optional<bool> finder;
  std::optional<bool> notifications;
  bool operator==(const Permissions&) const = default;
};
// Probes both, now; blocks for at most the 3 s the notification service is given.
Permissions check_permissions(App& app);
// {"finder":…,"notifications":…}
nlohmann::ordered_json permissions_json(const Permissions& permissions);

}  // namespace tolvane::desktop
