#include "core/supervision.hpp"

namespace tolvane::desktop {

void start_sync(App&) {}
void stop_sync(App&) {}
bool send_engine_command(App&, const std::string&, engine::EngineCmd) { return false; }
std::size_t broadcast_engine_command(App&, const std::function<engine::EngineCmd()>&) { return 0; }

}  // namespace tolvane::desktop
