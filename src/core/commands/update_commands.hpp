#pragma once
// The update commands: three that run a check, one that reads the state, and the download and
// installation of the version on offer. None answers an error: outcomes go through the update
// state and its event.
#include "core/commands/command.hpp"

namespace tolvane::desktop {

void register_update_commands(CommandBodies& bodies);

}  // namespace tolvane::desktop
