/*
 * Gathers the command bodies of the eight groups into one table for the whole process. Each
 * register function adds its own names to the same object, so a new group answers only once its
 * call stands in gather().
 */
#include "core/commands/registry.hpp"

#include "core/commands/explorer_commands.hpp"
#include "core/commands/folders.hpp"
#include "core/commands/preferences.hpp"
#include "core/commands/server_figures.hpp"
#include "core/commands/sign_in.hpp"
#include "core/commands/sign_out.hpp"
#include "core/commands/sync_control.hpp"
#include "core/commands/update_commands.hpp"

namespace tolvane::desktop {

namespace {

CommandBodies gather() {
  CommandBodies bodies;
  register_explorer_commands(bodies);
  register_folder_commands(bodies);
  register_preference_commands(bodies);
  register_server_commands(bodies);
  register_sign_in_commands(bodies);
  register_sign_out_commands(bodies);
  register_sync_control_commands(bodies);
  register_update_commands(bodies);
  return bodies;
}

}  // namespace

const CommandBodies& command_bodies() {
  // Concurrent first callers wait here until one gather() has finished; the language guarantees
  // it.
  static const CommandBodies bodies = gather();
  return bodies;
}

}  // namespace tolvane::desktop
