#include "tolvane/util/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tolvane {

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  static std::mutex mutex;
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  });
  std::lock_guard lock(mutex);
  std::string name(module);
  if (auto existing = spdlog::get(name)) return existing;
  // The registry applies the levels read from SPDLOG_LEVEL to loggers created later too.
  return spdlog::stderr_color_mt(name);
}

}  // namespace tolvane
