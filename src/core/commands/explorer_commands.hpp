#pragma once
// The explorer's page command: open_mirror.
#include "core/commands/command.hpp"

namespace tolvane::desktop {

void register_explorer_commands(CommandBodies& bodies);

}  // namespace tolvane::desktop
