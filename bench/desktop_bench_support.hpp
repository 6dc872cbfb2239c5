#pragma once
// For the benchmarks of the desktop core: a shell that shows nothing, and a scratch home signed
// in to a test server in this process, with the core's App on it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/commands/command.hpp"
#include "core/shell.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::testing {
class TestServer;
}

namespace tolvane::bench {

class NoShell final : public desktop::Shell {
 public:
  void show_main_window() override {}
  void emit_event(std::string_view, std::string) override {}
  void post(std::function<void()>) override {}
  void quit(int) override {}
};

// "HOME" and "TOLVANE_CLIENT_DIR" point into a scratch folder named after `name`; "marie" is
// signed in there to a test server, with `folders` folders "Dossier {i}" (server folders
// "D{i}") saved in the configuration. Everything goes when it is dropped.
struct SignedInHome {
  std::filesystem::path home;
  std::unique_ptr<testing::TestServer> server;
  NoShell shell;
  ClientConfig config;
  std::unique_ptr<desktop::App> app;

  SignedInHome(std::string_view name, int folders);
  ~SignedInHome();

  // One request from the settings page, to its answer; an error also goes to standard error.
  desktop::CommandResult call(const std::string& command, nlohmann::json args = nlohmann::json::object());
};

}  // namespace tolvane::bench
