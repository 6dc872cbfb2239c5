// The scratch home every test program runs with (testing/hermetic): the check at the end of a
// run fails it when something was written into the default configuration folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Run only by the test below, in a process of its own: a write that forgets its own folder.
TEST(DISABLED_ScratchHomeProbe, WritesIntoTheDefaultConfigurationFolder) {
  ClientConfig config;
  config.server = "http://127.0.0.1:9";
  config.login = "ana";
  ASSERT_TRUE(save_config(config));
}

TEST(ScratchHome, TheProcessRunsWithAHomeOfItsOwn) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(fs::path(home).filename() == "home" && fs::path(home).parent_path().filename().string().starts_with("tolvane-home-"))
      << home;
  EXPECT_EQ(std::getenv("TOLVANE_CLIENT_DIR"), nullptr);
}

TEST(ScratchHome, AWriteIntoTheDefaultConfigurationFolderFailsTheRun) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string out = run_command(std::string("'").append(self.string()).append(
                                "' --gtest_also_run_disabled_tests --gtest_filter='DISABLED_ScratchHomeProbe.*' 2>&1;"
                                " echo \"code=$?\""));
  EXPECT_NE(out.find("[       OK ] DISABLED_ScratchHomeProbe.WritesIntoTheDefaultConfigurationFolder"), std::string::npos)
      << out;
  EXPECT_NE(out.find("des fichiers ont été écrits dans le dossier de configuration du dossier personnel"), std::string::npos)
      << out;
  EXPECT_NE(out.find("client.json"), std::string::npos) << out;
  EXPECT_EQ(out.find("code=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace tolvane
