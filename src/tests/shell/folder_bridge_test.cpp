// Adding a synchronised folder from the settings page, through the real bridge and web engine:
// the folder's files reach the local test server.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands/permissions.hpp"
#include "core/core_support.hpp"
#include "core/supervision.hpp"
#include "platform/fake.hpp"
#include "shell/bridge.hpp"
#include "shell/qt_shell.hpp"
#include "shell/web_support.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

class BlankPage final : public QWebEngineUrlSchemeHandler {
 public:
  // The page has no script of its own: the test makes the calls, and the page only gives them a
  // main frame under the program's scheme.
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* body = new QBuffer(job);
    body->setData("<!doctype html><html><head><title>réglages</title></head><body></body></html>");
    job->reply("text/html", body);
  }
};

TEST(FolderBridge, AFolderAddedFromTheSettingsPageSyncsWithTheServer) {
  testing::TestHome home;
  tolvane::testing::TestServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(save_config(testing::signed_in(server)));
  QtShell shell;
  App app(shell, fake::make_platform().first, LaunchArgs{});
  BlankPage pages;
  // Built with an explicit length, as a string view need not end with a null character.
  QByteArray scheme(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size()));
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(scheme, &pages);

  std::filesystem::path local = home.path() / "Projets";
  // Written before the folder is added, so the engine has to find a file that was already there.
  testing::write_text(local / "notes.txt", "à envoyer");
  {
    // The inner scope destroys the view, and its page with it, before synchronisation stops and
    // the scheme handler is removed.
    QWebEngineView view;
    attach_bridge(app, view, QStringLiteral("main"));
    ASSERT_TRUE(load(view, QString::fromUtf8(scheme) + "://localhost/index.html"));
    // Dumped as JSON, which is also a valid JavaScript literal, so quotes or backslashes in the
    // local path cannot break the script.
    std::string args = nlohmann::json{{"local", local.string()}, {"makeTolvane", false}, {"remote", "/Projets/"},
                                      {"createRemote", true}}
                           .dump();
    // The answer counts one folder and gives the remote path without its slashes: "/Projets/"
    // comes back as "Projets".
    EXPECT_EQ(settle(view, QString::fromStdString("tolvane.invoke('add_folder', " + args +
                                                  ").then(function (v) { return [v.folders.length, v.remote]; })")),
              R"([1,"Projets"])");
    // The command's answer does not wait for the upload, so the server is asked repeatedly; until
    // the file exists there, the empty result counts as not yet.
    EXPECT_TRUE(testing::eventually([&] {
      auto content = server.read_file("marie", "Projets/notes.txt");
      return content && *content == "à envoyer";
    }));
  }
  // Synchronisation stops first, then remaining tasks are awaited, all while the app, the shell
  // and the server still exist.
  stop_sync(app);
  QWebEngineProfile::defaultProfile()->removeUrlSchemeHandler(&pages);
  app.wait_tasks_idle();
}

}  // namespace
}  // namespace tolvane::desktop
