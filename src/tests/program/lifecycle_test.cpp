// The real program: a start at login on a configured computer, second launches, and the end of
// the session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::TestServer;

constexpr const char* kMainTitle = "Réglages — Tolvane";

// A computer signed in to the local test server with `folders` synchronised folders.
struct Configured : ::testing::Test {
  TempDir home;
  TestServer server;
  Program program{home.path()};
  ClientConfig config;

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
  program.start({"--background"});
  ASSERT_TRUE(eventually([&] { return !heartbeat_states().empty(); }));  // synchronising
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(window_visible(kMainTitle));

  EXPECT_EQ(program.launch_again({}, 20s), 0);
  EXPECT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  EXPECT_TRUE(program.running());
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
