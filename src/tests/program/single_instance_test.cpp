// The real program never runs twice in one session: a start that cannot tell whether a program
// already runs (its runtime folder unusable, the lock held by a start that hangs) ends with a
// French message instead of running a second one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <QProcess>

#include "program/program_support.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRefusal = "Tolvane ne démarre pas : impossible de vérifier qu'il ne tourne pas déjà";

// One more start in the program's environment: its exit status and what it wrote on stderr.
struct OtherStart {
  std::optional<int> status;
  std::string errors;
};

OtherStart start_once_more(Program& program, std::chrono::seconds limit) {
  QProcess other;
  other.setProcessEnvironment(program.env());
  other.setProcessChannelMode(QProcess::SeparateChannels);
  other.start(QStringLiteral(TOLVANE_DESKTOP_EXE), {"--background"});
  OtherStart result;
  if (!other.waitForFinished(static_cast<int>(std::chrono::milliseconds(limit).count()))) {
    other.kill();
    other.waitForFinished(5000);
  } else if (other.exitStatus() == QProcess::NormalExit) {
    result.status = other.exitCode();
  }
  result.errors = other.readAllStandardError().toStdString();
  return result;
}

struct SingleInstanceTest : ::testing::Test {
  TempDir home;
  Program program{home.path()};
  fs::path runtime() const { return home.path() / "runtime"; }
};

TEST_F(SingleInstanceTest, AStartWhoseRuntimeFolderIsUnusableEndsBesideTheRunningProgram) {
  program.start({"--background"});
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }, 60s));
  // Others may now open the session's runtime folder: a start there cannot trust what it finds.
  fs::permissions(runtime(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  OtherStart other = start_once_more(program, 60s);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.errors.find(kRefusal), std::string::npos) << other.errors;
  EXPECT_NE(other.errors.find("instance unique impossible"), std::string::npos) << other.errors;
  EXPECT_TRUE(program.running());
}

TEST_F(SingleInstanceTest, TwoStartsWithAnUnusableRuntimeFolderLeaveNoProgramRunning) {
  program.start({"--background"});  // its environment, and the runtime folder made with mode 0700
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }, 60s));
  program.kill();
  ASSERT_TRUE(eventually([] { return !window_visible(kMainTitle); }));
  fs::permissions(runtime(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  OtherStart first;
  std::thread at_once([&] { first = start_once_more(program, 60s); });
  OtherStart second = start_once_more(program, 60s);
  at_once.join();
  for (const OtherStart* start : {&first, &second}) {
    EXPECT_EQ(start->status, 1);
    EXPECT_NE(start->errors.find(kRefusal), std::string::npos) << start->errors;
  }
  EXPECT_FALSE(window_visible(kMainTitle));
}

TEST_F(SingleInstanceTest, AStartThatFindsTheLockHeldTooLongEnds) {
  fs::create_directories(runtime() / "tolvane");
  fs::permissions(runtime(), fs::perms::owner_all);
  fs::permissions(runtime() / "tolvane", fs::perms::owner_all);
  // A start that took the lock and hangs there.
  int held = ::open((runtime() / "tolvane/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  program.start({"--background"});
  EXPECT_EQ(program.wait_exit(150s), 1);
  EXPECT_FALSE(window_visible(kMainTitle));
  ::close(held);
  // The lock free again, a start runs.
  Program again(home.path());
  again.start({"--background"});
  EXPECT_TRUE(eventually([] { return window_visible(kMainTitle); }, 60s));
}

}  // namespace
}  // namespace tolvane::desktop::testing
