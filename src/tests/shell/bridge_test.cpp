// The pages' bridge with a real web engine: a page of the program's own scheme in a window
// labelled "main", and pages of the local test server in a window labelled "web", calling
// window.tolvane from their main frame.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "core/app.hpp"
#include "core/commands/permissions.hpp"
#include "core/core_support.hpp"
#include "platform/fake.hpp"
#include "shell/bridge.hpp"
#include "shell/qt_shell.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"
#include "shell/web_support.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;

// The program's own page, reduced to a script that calls the bridge before it is connected.
class OwnPages final : public QWebEngineUrlSchemeHandler {
 public:
  // The same page is the answer whatever the path, so "/" and "/index.html" both load it. Its
  // script runs while the page is still being parsed, so window.tolvane has to exist by then, and
  // the answer it gets is kept in window.early for the test to read later.
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    // The job reads its reply after this function has returned, so the buffer belongs to the job
    // and lives as long as it does.
    auto* body = new QBuffer(job);
    body->setData(
        "<!doctype html><html><head><title>page</title></head><body><script>"
        "window.early = null;"
        "tolvane.invoke('home_dir').then(function (v) { window.early = v; });"
        "</script></body></html>");
    job->reply("text/html", body);
  }
};

// Members are destroyed in reverse order: the app goes before the shell it refers to, and the
// server after both.
struct Bridge : ::testing::Test {
  testing::TestHome home;
  tolvane::testing::TestServer server;
  QtShell shell;
  std::unique_ptr<App> app;
  OwnPages pages;

  Bridge() {
    // An ASSERT cannot stand in a constructor, since it returns a value-less result, hence EXPECT.
    EXPECT_TRUE(server.start());
    auto [platform, fakes] = fake::make_platform();
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{});
    QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(
        QByteArray(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size())), &pages);
  }
  // The default profile outlives the fixture, so the handler is taken out while the pages object
  // still exists and the next test can install its own. The wait for tasks comes before any member
  // is destroyed.
  ~Bridge() override {
    QWebEngineProfile::defaultProfile()->removeUrlSchemeHandler(&pages);
    app->wait_tasks_idle();
  }
  void sign_in() {
    ClientConfig config = testing::signed_in(server);
    ASSERT_TRUE(save_config(config));
  }
};

TEST_F(Bridge, TheSettingsPageReachesTheDispatcherAndHearsTheEventsItListensTo) {
  sign_in();
  QWebEngineView view;
  // Attached before the load, because the page's first script already calls the bridge.
  attach_bridge(*app, view, QStringLiteral("main"));
  ASSERT_TRUE(load(view, QString::fromUtf8(kPageScheme.data(), kPageScheme.size()) + "://localhost/index.html"));

  // A call made before the channel was up was queued, then answered.
  EXPECT_EQ(settle(view, "new Promise(function (r) { (function wait() { window.early ? r(window.early) : "
                         "setTimeout(wait, 10); })(); })"),
            "\"" + home.path().string() + "\"");
  // A resolved value comes back as JSON text; a refused call comes back as "rejet: " and its
  // message.
  EXPECT_EQ(settle(view, "tolvane.invoke('get_view').then(function (v) { return [v.connected, v.login]; })"),
            R"([true,"marie"])");
  // Command names are matched with their case: sync_now exists, Sync_now is refused like an
  // unknown name.
  EXPECT_EQ(settle(view, "tolvane.invoke('Sync_now')"), "rejet: Command Sync_now not allowed by ACL");
  EXPECT_EQ(settle(view, "tolvane.invoke('set_folder', {})"), "rejet: Command set_folder not allowed by ACL");
  // This command passes the permission check and fails on its arguments: the empty object has no
  // confirm key.
  EXPECT_EQ(settle(view, "tolvane.invoke('mass_delete', {})"),
            "rejet: invalid args `confirm` for command `mass_delete`: command mass_delete missing required key confirm");
  // Raw bytes have no keys at all, so the error names the payload's kind, not a missing key.
  EXPECT_EQ(settle(view, "tolvane.invoke('set_theme', new Uint8Array([1, 2]))"),
            "rejet: invalid args `theme` for command `set_theme`: command set_theme expected a value for key theme but "
            "the IPC call used a bytes payload");

  // Awaited before anything is emitted, so that the listener is in place when the event comes.
  ASSERT_EQ(settle(view, "tolvane.listen('focus-section', function (e) { window.seen = e; }).then(function (u) {"
                         " return typeof u; })"),
            "\"function\"");
  shell.emit_event("update-state", "{\"phase\":\"idle\"}");  // not listened to
  // The payload is JSON text: the quoted word reaches the page as the plain string ignored.
  shell.emit_event("focus-section", "\"ignored\"");
  EXPECT_EQ(settle(view, "new Promise(function (r) { (function wait() { window.seen ? r(window.seen) : "
                         "setTimeout(wait, 10); })(); })"),
            R"({"event":"focus-section","payload":"ignored"})");
}

// Goes round the page's own wrapper: a second channel on the same transport calls the bridge
// object directly with a wrong key as the last argument.
TEST_F(Bridge, ARequestWithoutTheKeyOfThisRunIsDroppedUnanswered) {
  QWebEngineView view;
  attach_bridge(*app, view, QStringLiteral("main"));
  ASSERT_TRUE(load(view, QString::fromUtf8(kPageScheme.data(), kPageScheme.size()) + "://localhost/"));
  // Only a reply to the id faux counts, so the answer to the page's own early call cannot be
  // mistaken for it. A promise settles once: a reply within 1500 ms wins, otherwise the timer
  // does.
  EXPECT_EQ(settle(view,
                   "new Promise(function (resolve) {"
                   "  new QWebChannel(qt.webChannelTransport, function (channel) {"
                   "    var o = channel.objects.tolvane;"
                   "    o.reply.connect(function (id) { if (id === 'faux') resolve('répondu'); });"
                   "    o.invoke('home_dir', '{}', 'faux', 'pas la clé');"
                   "    setTimeout(function () { resolve('sans réponse'); }, 1500);"
                   "  });"
                   "})"),
            "\"sans réponse\"");
}

TEST_F(Bridge, AServerPageInTheExplorerMaySynchroniseButNotReadTheViewAndAnotherPortMayDoNothing) {
  sign_in();
  // The grant is tied to this server's address, port included, which the second half of the test
  // relies on.
  ASSERT_TRUE(app->permissions().add_capability(explorer_capability(server.base_url())));
  QWebEngineView view;
  attach_bridge(*app, view, QStringLiteral("web"));
  (void)load(view, QString::fromStdString(server.base_url() + "/files/"));
  EXPECT_EQ(settle(view, "tolvane.invoke('sync_now')"), "null");
  EXPECT_EQ(settle(view, "tolvane.invoke('get_view')"), "rejet: Command get_view not allowed by ACL");
  // Listening is a command with a permission of its own, so the grant for sync_now does not open
  // it.
  EXPECT_EQ(settle(view, "tolvane.listen('view', function () {})"),
            "rejet: Command plugin:event|listen not allowed by ACL");

  // The view and its label stay the same and only the port of the page differs, so the refusal of
  // sync_now comes from the page's address.
  tolvane::testing::TestServer other;
  ASSERT_TRUE(other.start());
  (void)load(view, QString::fromStdString(other.base_url() + "/files/"));
  EXPECT_EQ(settle(view, "tolvane.invoke('sync_now')"), "rejet: Command sync_now not allowed by ACL");
}

}  // namespace
}  // namespace tolvane::desktop
