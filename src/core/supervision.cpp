#include "core/supervision.hpp"

namespace tolvane::desktop {

void start_sync(App&) {}
void stop_sync(App&) {}
bool send_engine_command(App&, const std::string&, engine::EngineCmd) { return false; }

}  // namespace tolvane::desktop
