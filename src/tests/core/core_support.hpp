#pragma once
// What the core's tests share: a temporary home with its configuration folder, set in the
// environment before any thread of the test starts.
#include <filesystem>
#include <string>

#include "desktop_support.hpp"

namespace tolvane::desktop::testing {

// A home folder of the test's own, with the configuration folder in it.
class TestHome {
 public:
  TestHome()
      : config_(dir_.path() / ".config/tolvane"),
        home_env_("HOME", dir_.path().c_str()),
        config_env_("TOLVANE_CLIENT_DIR", config_.c_str()) {
    std::filesystem::create_directories(config_);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  const std::filesystem::path& config() const { return config_; }

 private:
  TempDir dir_;
  std::filesystem::path config_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

}  // namespace tolvane::desktop::testing
