#pragma once
// Signing this computer out: the configuration is kept without its token for a later sign-in.
#include "core/commands/command.hpp"

namespace tolvane::desktop {

void register_sign_out_commands(CommandBodies& bodies);

}  // namespace tolvane::desktop
