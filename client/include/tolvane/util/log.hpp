#pragma once
// Logging: one spdlog logger per module, named after it ("config", "api", "engine", ...).
// The level comes from SPDLOG_LEVEL (for instance "debug" or "engine=debug,info"); default info.
//
// Threads: logger() and the loggers it gives may be used from any thread at once (spdlog's
// thread-safe sinks); a module's logger is made on first use and kept for the process.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tolvane {

std::shared_ptr<spdlog::logger> logger(std::string_view module);

}  // namespace tolvane
