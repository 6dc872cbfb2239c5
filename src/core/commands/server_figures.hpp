#pragma once
// The account's and the server's figures, and this computer's answer to the server's question.
#include "core/commands/command.hpp"

namespace tolvane::desktop {

void register_server_commands(CommandBodies& bodies);

}  // namespace tolvane::desktop
