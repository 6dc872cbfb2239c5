#pragma once
// Starting and stopping the engines, one per synchronised folder, always all together.
#include <cstddef>
#include <functional>
#include <string>

#include "core/app.hpp"
#include "tolvane/engine/run_loop.hpp"

namespace tolvane::desktop {

// Stops whatever runs, then starts one engine per folder of the configuration as it reads now.
void start_sync(App& app);
// Stops every engine; returns once each has stopped or was given up.
void stop_sync(App& app);
// Delivers a command to one engine: true when an engine accepted it.
bool send_engine_command(App& app, const std::string& folder_id, engine::EngineCmd command);
// Delivers a fresh copy of the command made by `make` to every engine, in ascending order of
// folder id; gives the number of engines that accepted it.
std::size_t broadcast_engine_command(App& app, const std::function<engine::EngineCmd()>& make);

}  // namespace tolvane::desktop
