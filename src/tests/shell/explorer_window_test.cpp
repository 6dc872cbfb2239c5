// The explorer window with a real web engine, built by the Qt shell as the program builds it
// (the bridge attached under the label "web"), on pages of the local test server: only its main
// frame reaches the bridge, it never leaves the web for another scheme, and a sign-out takes
// its grants and its session away.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands/permissions.hpp"
#include "core/core_support.hpp"
#include "core/explorer.hpp"
#include "platform/fake.hpp"
#include "shell/bridge.hpp"
#include "shell/explorer_window.hpp"
#include "shell/qt_shell.hpp"
#include "shell/web_support.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `ready` holds, for up to `limit`.
template <class F>
bool pump_until(F ready, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < end) {
    QEventLoop pause;
    QTimer::singleShot(20, &pause, &QEventLoop::quit);
    pause.exec();
  }
  return ready();
}

struct Explorer : ::testing::Test {
  testing::TestHome home;
  tolvane::testing::TestServer server;
  QtShell shell;
  std::unique_ptr<App> app;
  QString loaded;  // the address of the explorer's last page that finished loading
  std::vector<QString> visited;  // every address its main frame showed

  Explorer() {
    EXPECT_TRUE(server.start());
    auto [platform, fakes] = fake::make_platform();
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{});
    shell.on_explorer_built([this](ExplorerWindow& window) {
      attach_bridge(*app, window, QStringLiteral("web"));
      QObject::connect(window.page(), &QWebEnginePage::loadFinished, &window, [this, &window](bool) {
        loaded = window.page()->url().toString();
      });
      QObject::connect(window.page(), &QWebEnginePage::urlChanged, &window, [this](const QUrl& url) {
        visited.push_back(url.toString());
      });
    });
  }
  ~Explorer() override {
    close_explorer(*app);
    pump_until([&] { return shell.explorer_window() == nullptr; });
    app->wait_tasks_idle();
  }
  void sign_in() { ASSERT_TRUE(save_config(testing::signed_in(server))); }
  // The explorer has finished loading `url`.
  bool shows(const std::string& url) {
    QString want = QUrl(QString::fromStdString(url)).toString();
    return pump_until([&] { return shell.explorer_window() && loaded == want; });
  }
  QWebEngineView& view() { return *shell.explorer_window(); }
  // The page itself asks to go there (not awaited).
  void go(const std::string& url) {
    view().page()->runJavaScript(QString::fromStdString("location.href = " + nlohmann::json(url).dump()));
  }
  ExplorerWindowSpec at(const std::string& url) { return {url, "", home.path() / "Downloads"}; }
};

TEST_F(Explorer, OnlyTheMainFrameHasTheBridgeAndTheChannel) {
  sign_in();
  ASSERT_TRUE(app->permissions().add_capability(explorer_capability(server.base_url())));
  // The same page in a frame of this origin and in a frame of another origin (another host).
  std::string other = "http://localhost:" + std::to_string(server.port());
  std::string page = server.base_url() + "/pages/cadres?autre=" + other;
  shell.build_explorer(at(page));
  ASSERT_TRUE(shows(page)) << loaded.toStdString();
  const QString seen =
      "cadres : même pont undefined, transport undefined / autre pont undefined, transport undefined";
  EXPECT_TRUE(pump_until([&] { return view().page()->title() == seen; })) << view().page()->title().toStdString();
  // The main frame itself has the bridge and may call its commands.
  EXPECT_EQ(settle(view(), "typeof window.tolvane"), "\"object\"");
  EXPECT_EQ(settle(view(), "tolvane.invoke('sync_now')"), "null");
}

TEST_F(Explorer, ItsMainFrameNeverLeavesTheWebForAnotherScheme) {
  sign_in();
  std::string page = server.base_url() + "/pages/theme";
  shell.build_explorer(at(page));
  ASSERT_TRUE(shows(page));
  int n = 0;
  for (const char* target : {"file:///etc/hostname", "tolvane-app://localhost/index.html", "tolvane://share?path=%2Fx",
                             "about:blank", "data:text/html,<title>data</title>"}) {
    go(target);
    // A page of the server afterwards: once it shows, the refused one would have come before.
    std::string next = page + "?apres=" + std::to_string(++n);
    go(next);
    ASSERT_TRUE(shows(next)) << target << " : " << loaded.toStdString();
  }
  for (const auto& url : visited) EXPECT_TRUE(url.startsWith(QString::fromStdString(page))) << url.toStdString();
}

TEST_F(Explorer, SigningOutTakesItsGrantsAndItsSessionAway) {
  sign_in();
  ASSERT_TRUE(open_explorer(*app, "/files/"));
  std::string files = server.base_url() + "/files/";
  ASSERT_TRUE(shows(files)) << loaded.toStdString();  // signed in through the hand-off
  EXPECT_EQ(settle(view(), "(localStorage.setItem('gardé', 'oui'), tolvane.invoke('sync_now'))"), "null");
  EXPECT_TRUE(app->permissions().allowed("sync_now", "web", files));

  close_explorer(*app);
  EXPECT_FALSE(app->permissions().allowed("sync_now", "web", files));
  ASSERT_TRUE(pump_until([&] { return shell.explorer_window() == nullptr; }));

  // A window of the same server built afresh has neither the session nor the page's storage,
  // and its pages may invoke nothing until an opening grants them again.
  shell.build_explorer(at(files));
  QString login = QString::fromStdString(server.base_url() + "/login");
  ASSERT_TRUE(pump_until([&] { return loaded.startsWith(login); })) << loaded.toStdString();
  EXPECT_EQ(settle(view(), "localStorage.getItem('gardé')"), "null");
  EXPECT_EQ(settle(view(), "tolvane.invoke('sync_now')"), "rejet: Command sync_now not allowed by ACL");
}

}  // namespace
}  // namespace tolvane::desktop
