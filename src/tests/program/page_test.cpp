// The settings page inside the real program: QtWebEngine's older Chromium runs the page's script
// and style sheet under the meta policy, a fresh nonce at each load, the window's fixed size, and
// the program's own "view" events redraw it. The page is reached from outside through the
// DevTools endpoint that QTWEBENGINE_REMOTE_DEBUGGING opens, by ui/tests/program/in_program.mjs
// (playwright-core over CDP) or by the test itself (program/devtools.hpp).
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>


#include "program/devtools.hpp"
#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::TestServer;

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

// A computer signed in to the local test server with one folder, started as at login.
struct SignedInPage : ::testing::Test {
  TempDir home;
  TestServer server;
  Program program{home.path()};
  DevTools devtools;
  fs::path docs = home.path() / "Documents";

  static void SetUpTestSuite() { ensure_core_application(); }

  void SetUp() override {
    ASSERT_TRUE(server.start());
    ClientConfig config = signed_in(server);
    ASSERT_TRUE(config.device_id);
    fs::create_directories(docs);
    ASSERT_TRUE(server.as_web("marie").mkdir("Documents"));
    config.folders.push_back(SyncFolder{folder_id(docs), docs, "Documents", {}});
    auto text = write_client_config(config);
    ASSERT_TRUE(text);
    write_text(program.config_dir() / "client.json", *text);
    program.env().insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::fromStdString(devtools.endpoint()));
  }

  // Evaluates `expression` in the settings page; null while the page or the endpoint is not up.
  nlohmann::json in_page(const std::string& expression) {
    auto page = devtools.page("tolvane-app://localhost/index.html");
    if (!page) return nullptr;
    return devtools.evaluate(*page, expression).value_or(nullptr);
  }
};

// The window stays hidden while its page lives: the program's "view" events redraw it in place.
TEST_F(SignedInPage, AStartAtLoginKeepsTheWindowHiddenAndTheProgramsViewEventsRedrawItsPage) {
  FakeDesktop desktop;  // a tray host: without one the window shows
  ASSERT_TRUE(desktop.start());
  program.start({"--background"});
  ASSERT_TRUE(eventually([&] {
    return in_page("!document.getElementById('main-view').classList.contains('hidden') && "
                   "document.getElementById('status-text').textContent") == "À jour";
  }, 60s)) << in_page("document.body.innerText");
  EXPECT_FALSE(window_visible(kMainTitle));
  // A mark of this load of the page: a reload would drop it.
  in_page("window.sameLoad = true");

  // A new file is a change of the program's state that the page never asked for.
  write_text(docs / "note du jour.txt", "bonjour");
  EXPECT_TRUE(eventually([&] {
    return in_page("window.sameLoad === true && document.getElementById('activity').textContent.includes('note du jour.txt')") == true;
  }, 60s)) << in_page("document.getElementById('activity').textContent");
  EXPECT_TRUE(server.item("marie", "Documents/note du jour.txt").has_value());
  EXPECT_TRUE(eventually([&] { return in_page("document.getElementById('status-text').textContent") == "À jour"; }, 30s));
  EXPECT_FALSE(window_visible(kMainTitle));
}

}  // namespace
}  // namespace tolvane::desktop::testing
