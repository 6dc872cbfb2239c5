/*
 * Binds the update commands to the update functions of the core. Each body runs its step to its
 * return and then gives a fixed answer, except "update_state", which hands out a snapshot of the
 * state.
 */
#include "core/commands/update_commands.hpp"

#include "core/app.hpp"
#include "core/updates.hpp"

namespace tolvane::desktop {

void register_update_commands(CommandBodies& bodies) {
  auto check_answering = [](nlohmann::ordered_json answer) -> CommandBody {
    // The answer is captured by copy because the body outlives this call and is used again at each
    // invocation.
    return [answer](App& app, const Caller&, const CommandArgs&) -> CommandResult {
      check_for_update(app, app.stopping());
      return answer;
    };
  };
  // "install_update" checks, as "check_update" does: installing is "update_install".
  bodies["check_update"] = check_answering("");
  bodies["install_update"] = check_answering("");
  bodies["update_check"] = check_answering(nullptr);
  bodies["update_state"] = [](App&, const Caller&, const CommandArgs&) -> CommandResult {
    // Parsed back from text so that the page receives a JSON value, not a quoted string.
    return nlohmann::ordered_json::parse(update_state_json(update_state_snapshot()));
  };
  bodies["update_download"] = [](App& app, const Caller&, const CommandArgs&) -> CommandResult {
    update_download(app, app.stopping());
    return nullptr;
  };
  bodies["update_install"] = [](App& app, const Caller&, const CommandArgs&) -> CommandResult {
    update_install(app, app.stopping());
    return nullptr;
  };
}

}  // namespace tolvane::desktop
