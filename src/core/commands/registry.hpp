#pragma once
// The bodies of every command group, gathered once.
#include "core/commands/command.hpp"

namespace tolvane::desktop {

// Built on first use and never changed afterwards, so that any thread may read it.
const CommandBodies& command_bodies();

}  // namespace tolvane::desktop
