// The settings page's bridge in the real program: a call of the page's script reaches the
// dispatcher through the web channel and gets its one answer, and what the permissions or the
// dispatcher refuse comes back as their exact texts.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "program/devtools.hpp"
#include "program/program_support.hpp"

namespace tolvane::desktop::testing {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::TestServer;

TEST(MainBridge, TheSettingsPageCallsCommandsAndHearsTheirRefusals) {
  TempDir home;
  TestServer server;
  ASSERT_TRUE(server.start());
  ClientConfig config = signed_in(server);
  Program program{home.path()};
  auto text = write_client_config(config);
  ASSERT_TRUE(text);
  write_text(program.config_dir() / "client.json", *text);
  DevTools devtools;
  program.env().insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::fromStdString(devtools.endpoint()));
  program.start();
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }, 60s));
  std::optional<WebPage> page;
  ASSERT_TRUE(eventually([&] { return (page = devtools.page(kMainPage)).has_value(); }, 30s));
  ASSERT_TRUE(eventually([&] { return devtools.evaluate(*page, "typeof window.tolvane") == nlohmann::json("object"); }, 30s));

  // Each call answers "ok <JSON>" or "refus <text>", as the page's promise settles.
  auto invoke = [&](const std::string& name, const std::string& args) -> std::string {
    auto value = devtools.evaluate(*page, "window.tolvane.invoke(" + nlohmann::json(name).dump() + ", " + args +
                                              ").then(v => 'ok ' + JSON.stringify(v), e => 'refus ' + e)");
    return value && value->is_string() ? value->get<std::string>() : "(pas de réponse)";
  };

  std::string view = invoke("get_view", "{}");
  ASSERT_TRUE(view.starts_with("ok ")) << view;
  auto snapshot = nlohmann::json::parse(view.substr(3));
  EXPECT_EQ(snapshot["connected"], true);
  EXPECT_EQ(snapshot["login"], "marie");
  EXPECT_EQ(snapshot["server"], server.base_url());

  // A task command, answered from the server.
  std::string figures = invoke("get_server_info", "{}");
  ASSERT_TRUE(figures.starts_with("ok ")) << figures;
  EXPECT_EQ(nlohmann::json::parse(figures.substr(3))["login"], "marie");
  EXPECT_FALSE(server.requests("GET", "/api/server/info").empty());

  const std::pair<std::string, std::string> refused[] = {
      {"set_folder", "refus Command set_folder not allowed by ACL"},
      {"Sync_now", "refus Command Sync_now not allowed by ACL"},
      {"add_exclude",
       "refus invalid args `pattern` for command `add_exclude`: command add_exclude missing required key pattern"},
  };
  for (const auto& [name, answer] : refused) EXPECT_EQ(invoke(name, "{}"), answer);
}

}  // namespace
}  // namespace tolvane::desktop::testing
