/*
 * Sets up a signed-in client in a scratch home and sends it commands as a page would. The
 * constructor redirects the environment before it saves anything, starts the server, puts its
 * address and a fresh token in the configuration, and creates the App last. Calls then go through
 * that App, and the destructor takes it all down in reverse.
 */
#include "desktop_bench_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include "bench_support.hpp"
#include "core/commands/invocation.hpp"
#include "core/supervision.hpp"
#include "platform/fake.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::bench {

namespace fs = std::filesystem;
using namespace tolvane::desktop;

SignedInHome::SignedInHome(std::string_view name, int folders) : home(make_scratch_dir(name)) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TOLVANE_CLIENT_DIR", (home / "config").c_str(), 1);
  testing::ServerOptions options;
  options.log_requests = false;
  server = std::make_unique<testing::TestServer>(options);
  if (!server->start() || !server->add_user({.login = "marie", .password = "secret"})) std::abort();
  auto session = server->issue_token("marie", "Portable");
  if (!session) std::abort();
  config.server = server->base_url();
  config.login = "marie";
  config.token = session->token;
  config.device_id = session->device_id;
  config.instance_id = server->instance_id();
  for (int i = 0; i < folders; ++i) {
    fs::path local = home / std::string("Dossier ").append(std::to_string(i));
    fs::create_directories(local);
    config.folders.push_back(SyncFolder{folder_id(local), local, std::string("D").append(std::to_string(i)), {}});
  }
  if (!save_config(config)) std::abort();
  auto [platform, fakes] = fake::make_platform();
  app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{});
}

// Syncing stops while the App and server still exist. The error code keeps a failed removal from
// throwing here; the environment variables stay set.
SignedInHome::~SignedInHome() {
  stop_sync(*app);
  app.reset();
  server->stop();
  std::error_code ec;
  fs::remove_all(home, ec);
}

CommandResult SignedInHome::call(const std::string& command, nlohmann::json args) {
  std::promise<CommandResult> answer;
  invoke_from_page(*app, Request{command, std::move(args), Caller{"main", "tolvane-app://localhost/"},
                                 [&](CommandResult r) { answer.set_value(std::move(r)); }});
  // Blocks until the callback has run, which also keeps the captured promise alive. NoShell drops
  // what is posted to it, so an answer sent that way would never arrive.
  auto result = answer.get_future().get();
  if (!result) std::fprintf(stderr, "%s : %s\n", command.c_str(), result.error().c_str());
  return result;
}

}  // namespace tolvane::bench
