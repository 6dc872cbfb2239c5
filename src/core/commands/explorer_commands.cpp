#include "core/commands/explorer_commands.hpp"

#include "core/explorer.hpp"

namespace tolvane::desktop {

void register_explorer_commands(CommandBodies& bodies) {
  // Opens the explorer on its mirror view; answers null, or why it could not.
  bodies.emplace("open_mirror", [](App& app, const Caller&, const CommandArgs&) -> CommandResult {
    if (auto opened = open_mirror_view(app); !opened) return std::unexpected(opened.error().render_plain());
    return nullptr;
  });
}

}  // namespace tolvane::desktop
