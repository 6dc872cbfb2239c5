#pragma once
// Logging: one spdlog logger per module, named after it ("config", "api", "engine", ...).
// The level comes from SPDLOG_LEVEL (for instance "debug" or "engine=debug,info"); default info.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tolvane {

std::shared_ptr<spdlog::logger> logger(std::string_view module);

}  // namespace tolvane
