// The settings page inside the real program: QtWebEngine's older Chromium runs the page's script
// and style sheet under the meta policy, a fresh nonce at each load, the window's fixed size. The
// page is reached from outside through the DevTools endpoint that QTWEBENGINE_REMOTE_DEBUGGING
// opens, by ui/tests/program/in_program.mjs (playwright-core over CDP).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "program/program_support.hpp"

namespace tolvane::desktop::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainTitle = "Réglages — Tolvane";

// A loopback port free at the time of asking.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

QString ui_dir() { return QStringLiteral(TOLVANE_TEST_SUPPORT_DIR "/../../../ui"); }

// Runs the page script in `mode`; its output goes to the test's log.
int run_page_script(const QStringList& args, QString* output) {
  QProcess node;
  node.setProcessChannelMode(QProcess::MergedChannels);
  node.start(QStringLiteral("node"), QStringList{ui_dir() + "/tests/program/in_program.mjs"} + args);
  if (!node.waitForFinished(120000)) {
    node.kill();
    node.waitForFinished();
    return -1;
  }
  *output = QString::fromUtf8(node.readAll());
  return node.exitStatus() == QProcess::NormalExit ? node.exitCode() : -1;
}

QString window_geometry(const std::string& title) {
  QProcess xdotool;
  xdotool.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromStdString("^" + title + "$"), "getwindowgeometry"});
  xdotool.waitForFinished(5000);
  return QString::fromUtf8(xdotool.readAllStandardOutput());
}

class PageInProgram : public ::testing::Test {
 protected:
  void start() {
    port_ = free_port();
    program_.env().insert("QTWEBENGINE_REMOTE_DEBUGGING", QString("127.0.0.1:%1").arg(port_));
    program_.start();
    ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  }
  QString endpoint() const { return QString("http://127.0.0.1:%1").arg(port_); }

  TempDir home_;
  Program program_{home_.path()};
  int port_ = 0;
};

TEST_F(PageInProgram, LoadsUnderTheMetaPolicyWithAFreshNonceAtEachLoad) {
  start();
  QString output;
  int status = run_page_script({"check", endpoint()}, &output);
  EXPECT_EQ(status, 0) << output.toStdString();
  EXPECT_TRUE(window_geometry(kMainTitle).contains("560x860")) << window_geometry(kMainTitle).toStdString();
}

// Screenshots of the page as the program draws it, for a person to look at: set
// TOLVANE_PAGE_SHOTS to a file prefix (such as /tmp/page-program).
TEST_F(PageInProgram, Screenshots) {
  const char* prefix = std::getenv("TOLVANE_PAGE_SHOTS");
  if (!prefix || !*prefix) GTEST_SKIP() << "TOLVANE_PAGE_SHOTS is not set";
  start();
  QString output;
  int status = run_page_script({"shots", endpoint(), QString::fromUtf8(prefix)}, &output);
  EXPECT_EQ(status, 0) << output.toStdString();
}

}  // namespace
}  // namespace tolvane::desktop::testing
