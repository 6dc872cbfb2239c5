// The real program: a start at login on a configured computer (with and without a tray), second
// launches, the end of the session, and a home left by an earlier version.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::TestServer;

// A computer signed in to the local test server with `folders` synchronised folders.
struct Configured : ::testing::Test {
  TempDir home;
  TestServer server;
  Program program{home.path()};
  ClientConfig config;

  static void SetUpTestSuite() { ensure_core_application(); }

  void configure(int folders) {
    ASSERT_TRUE(server.start());
    config = signed_in(server);
    ASSERT_TRUE(config.device_id);
    for (int i = 0; i < folders; ++i) {
      fs::path local = home.path() / ("Dossier " + std::to_string(i));
      config.folders.push_back(SyncFolder{folder_id(local), local, "D" + std::to_string(i), {}});
    }
    auto text = write_client_config(config);
    ASSERT_TRUE(text);
    write_text(program.config_dir() / "client.json", *text);
  }

  std::vector<std::string> heartbeat_states() { return testing::heartbeat_states(server, config); }
};

TEST_F(Configured, AStartAtLoginShowsNoWindowAndASecondLaunchHandsOverAndShowsIt) {
  configure(1);
  FakeDesktop desktop;  // a tray host shows the icon, the program's only sign
  ASSERT_TRUE(desktop.start());
  program.start({"--background"});
  ASSERT_TRUE(eventually([&] { return !heartbeat_states().empty(); }));  // synchronising
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(window_visible(kMainTitle));

  EXPECT_EQ(program.launch_again({}, 20s), 0);
  EXPECT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  EXPECT_TRUE(program.running());
}

// A desktop without a tray (a stock GNOME session): a start at login would leave the program
// unseen, so its window shows, and the log says why. A tray host that starts later gets the icon.
TEST_F(Configured, WithoutATrayTheWindowShowsTheLogSaysWhyAndALaterTrayHostGetsTheIcon) {
  configure(1);
  const fs::path log = home.path() / "programme.log";
  program.log_to(log);
  program.start({"--background"});
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); })) << read_text(log);
  EXPECT_NE(read_text(log).find("aucune zone de notification sur ce bureau"), std::string::npos) << read_text(log);
  EXPECT_TRUE(program.running());

  // A tray host that comes later (a panel started after the session's programs) shows the icon
  // with the whole menu, and its items act.
  FakeDesktop desktop;
  ASSERT_TRUE(desktop.start());
  QJsonObject tray;
  ASSERT_TRUE(eventually([&] {
    tray = desktop.tray();
    QJsonArray menu = tray["menu"].toArray();
    return menu.size() == 15 && menu[14].toObject()["label"].toString() == "Quitter Tolvane";
  })) << QJsonDocument(tray).toJson().toStdString() << read_text(log);
  EXPECT_NE(read_text(log).find("zone de notification apparue : icône affichée"), std::string::npos);
  EXPECT_TRUE(tray["tooltip_title"].toString().startsWith("Tolvane")) << tray["tooltip_title"].toString().toStdString();
  QJsonArray icons = tray["icons"].toArray();
  ASSERT_FALSE(icons.isEmpty());
  EXPECT_GT(icons[0].toArray()[0].toInt(), 0);
  QJsonArray menu = tray["menu"].toArray();
  EXPECT_EQ(menu[3].toObject()["type"].toString(), "separator");
  EXPECT_EQ(menu[6].toObject()["label"].toString().toStdString(), "Ouvrir l'explorateur");
  EXPECT_TRUE(menu[6].toObject()["enabled"].toBool());
  EXPECT_FALSE(menu[12].toObject()["enabled"].toBool());  // the update line only says
  QJsonObject clicked;
  EXPECT_TRUE(eventually([&] { return (clicked = desktop.call("Click", {QStringLiteral("Quitter Tolvane")}))["ok"].toBool(); }, 30s))
      << QJsonDocument(clicked).toJson().toStdString();
  EXPECT_EQ(program.wait_exit(20s), 0);
}

// A home where an earlier version kept everything in "~/Library/Application Support/tolvane":
// the program finds its configuration, its folders' state and the remembered login in the new
// place, and nothing is left at the old one.
TEST_F(Configured, AFolderOfAnEarlierVersionIsMovedToTheDesktopsConfigurationFolder) {
  configure(1);
  Program fresh(home.path(), /*by_variable=*/false);
  const fs::path legacy = home.path() / "Library/Application Support/tolvane";
  fs::create_directories(legacy.parent_path());
  fs::rename(program.config_dir(), legacy);
  write_text(legacy / "login.json", R"({"server":")" + config.server + R"(","login":"marie","device":"Poste","remember":true})");
  write_text(legacy / "state-ancien.json", R"({"version":1})");
  const fs::path log = home.path() / "programme.log";
  fresh.log_to(log);
  FakeDesktop desktop;
  ASSERT_TRUE(desktop.start());
  fresh.start({"--background"});
  ASSERT_TRUE(eventually([&] { return !heartbeat_states().empty(); })) << read_text(log);  // configured: it syncs
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
  EXPECT_NE(read_text(fresh.config_dir() / "client.json").find(config.login), std::string::npos);
  EXPECT_NE(read_text(fresh.config_dir() / "login.json").find("\"marie\""), std::string::npos);
  EXPECT_EQ(read_text(fresh.config_dir() / "state-ancien.json"), R"({"version":1})");
  EXPECT_NE(read_text(log).find("dossier de configuration déplacé de " + legacy.string() + " vers " +
                                fresh.config_dir().string()),
            std::string::npos)
      << read_text(log);
  EXPECT_FALSE(window_visible(kMainTitle));  // a configured start at login, as before the move
}

TEST_F(Configured, TwoStartsAtOnceLeaveOneProgram) {
  configure(1);
  Program other(home.path());
  program.start({"--background"});
  other.start({"--background"});
  ASSERT_TRUE(eventually([&] { return !program.running() || !other.running(); }));
  std::this_thread::sleep_for(1s);
  ASSERT_NE(program.running(), other.running());  // one handed over and ended, one runs
  EXPECT_EQ((program.running() ? other : program).wait_exit(1s), 0);
}

TEST_F(Configured, SigtermStopsEveryFolderWithALastHeartbeatAndEnds) {
  configure(2);
  program.start({"--background"});
  ASSERT_TRUE(eventually([&] { return heartbeat_states().size() >= 2; }));
  program.terminate();
  EXPECT_EQ(program.wait_exit(30s), 0);
  ASSERT_FALSE(heartbeat_states().empty());
  EXPECT_EQ(heartbeat_states().back(), "stopped");
  EXPECT_NE(read_text(program.config_dir() / "status.json").find("\"state\": \"stopped\""), std::string::npos);
}

}  // namespace
}  // namespace tolvane::desktop::testing
