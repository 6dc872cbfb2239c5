#pragma once
// What the core's tests share: a temporary home with its configuration folder, set in the
// environment before any thread of the test starts.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace tolvane::desktop::testing {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A home folder of the test's own, with the configuration folder in it.
class TestHome {
 public:
  TestHome()
      : config_(dir_.path() / "Library/Application Support/tolvane"),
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
