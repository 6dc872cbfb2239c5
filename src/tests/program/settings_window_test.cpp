// The real program's settings window as a person on a Linux desktop meets it: the page's
// questions in the program's own dialog, a page that nothing takes elsewhere, a right-click that
// shows only a text field's editing menu, a sign-in error in French naming the server as typed,
// and the folder chooser in French. Screenshots go to TOLVANE_SCREENSHOTS when it is set, to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include "program/devtools.hpp"
#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::TestServer;

constexpr const char* kPageUrl = "tolvane-app://localhost/index.html";

std::string xdotool(const QStringList& args) {
  QProcess run;
  run.start(QStringLiteral("xdotool"), args);
  run.waitForFinished(10000);
  return run.readAllStandardOutput().trimmed().toStdString();
}

// The visible windows of the display: the program's, and a menu while one is open.
int visible_windows() {
  const std::string found = xdotool({"search", "--onlyvisible", "--class", ""});
  if (found.empty()) return 0;
  return static_cast<int>(std::count(found.begin(), found.end(), '\n')) + 1;
}

struct SettingsWindow : ::testing::Test {
  TempDir home;
  TestServer server;
  FakeDesktop desktop;
  Program program{home.path()};
  DevTools devtools;

  static void SetUpTestSuite() { ensure_core_application(); }

  void SetUp() override {
    ASSERT_TRUE(desktop.start());
    ASSERT_TRUE(server.start());
    program.env().insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::fromStdString(devtools.endpoint()));
  }

  // Signed in, no folder yet: the program starts on the first-run setup, its window shown.
  void start_on_the_first_run() {
    auto text = write_client_config(signed_in(server));
    ASSERT_TRUE(text);
    write_text(program.config_dir() / "client.json", *text);
    program.start();
    ASSERT_TRUE(page_ready("folder-setup"));
    // Qt learns the desktop portal's version once the application runs: on a busy machine, a
    // click before the window shows can still find Qt's own chooser.
    ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  }

  void sign_in_with_a_folder() {
    ClientConfig config = signed_in(server);
    ASSERT_TRUE(config.device_id);
    fs::path docs = home.path() / "Documents";
    fs::create_directories(docs);
    ASSERT_TRUE(server.as_web("marie").mkdir("Documents"));
    config.folders.push_back(SyncFolder{folder_id(docs), docs, "Documents", {}});
    auto text = write_client_config(config);
    ASSERT_TRUE(text);
    write_text(program.config_dir() / "client.json", *text);
  }

  // Evaluates `expression` in the settings page; null while the page or the endpoint is not up.
  // Never while a dialog of the page is open: the page waits for it.
  nlohmann::json in_page(const std::string& expression) {
    auto page = devtools.page(kPageUrl);
    if (!page) return nullptr;
    return devtools.evaluate(*page, expression).value_or(nullptr);
  }

  // Clicks the page's button `id` once, after this call has returned (a click may open a dialog,
  // which holds the page). Asked again while the endpoint answers nothing, as it may on a busy
  // machine; the page clicks only the first time it is asked.
  bool click_once(const std::string& id) {
    const std::string script = "window.clicked = window.clicked || {}; if (!window.clicked['" + id + "']) {"
                               " window.clicked['" + id + "'] = true;"
                               " setTimeout(function () { document.getElementById('" + id + "').click() }, 0) } true";
    return eventually([&] { return in_page(script) == true; });
  }

  // The section is laid out on the page: it and every section around it shown, which the page
  // does once its script runs and has drawn the program's view. (The first-run section is not
  // hidden in the page's own markup, only the signed-in view around it: until the script has
  // run, a click finds no handler.)
  bool page_ready(const char* section) {
    return eventually([&] {
      return in_page(std::string("document.getElementById('") + section + "').offsetParent !== null") == true;
    }, 60s);
  }

  // Drags `file` from a program of its own (support/drag_source.cpp) onto the settings window's
  // page with the pointer, as a person does from a file manager, and drops it there.
  void drag_onto_the_window(const fs::path& file) {
    QProcess source;
    source.start(QStringLiteral(TOLVANE_DRAG_SOURCE), {QString::fromStdString(file.string())});
    ASSERT_TRUE(source.waitForStarted(10000));
    ASSERT_TRUE(eventually([&] { return source.canReadLine() || source.waitForReadyRead(500); }, 30s));
    ASSERT_EQ(source.readLine().trimmed(), "ready");
    ASSERT_TRUE(eventually([] { return window_visible("Source du glisser"); }));
    // The window's place on the screen, as "X=…", "Y=…", "WIDTH=…", "HEIGHT=…" lines.
    std::string geometry = xdotool({"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(kMainTitle),
                                    "getwindowgeometry", "--shell"});
    auto value = [&](const std::string& key) {
      std::size_t at = geometry.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    const int x = value("X") + value("WIDTH") / 2, y = value("Y") + value("HEIGHT") / 3;
    ASSERT_GT(x, 200) << geometry;
    xdotool({"mousemove", "100", "100", "mousedown", "1"});
    // In steps, so that both programs see the pointer move through their windows.
    for (int step = 1; step <= 20; ++step) {
      xdotool({"mousemove", QString::number(100 + (x - 100) * step / 20), QString::number(100 + (y - 100) * step / 20)});
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    xdotool({"mouseup", "1"});
    // The window took the drop: the file was dropped, not only carried over it.
    EXPECT_TRUE(eventually([&] { return source.canReadLine() || source.waitForReadyRead(500); }, 30s));
    EXPECT_EQ(source.readLine().trimmed(), "dropped");
    source.kill();
    source.waitForFinished(5000);
  }

  std::string shot_path(const std::string& name) {
    const char* dir = std::getenv("TOLVANE_SCREENSHOTS");
    return (((dir && *dir) ? fs::path(dir) : home.path()) / name).string();
  }
  // The whole screen, windows and their dialogs as the display draws them.
  void screen_shot(const std::string& name) {
    QProcess shot;
    shot.start(QStringLiteral("sh"), {"-c", QString::fromStdString("xwd -root -silent | " TOLVANE_TEST_SUPPORT_DIR "/xwd-to-png '" +
                                                                   shot_path(name) + "'")});
    shot.waitForFinished(120000);
  }
};

TEST_F(SettingsWindow, ThePagesQuestionsAreTheProgramsOwnDialogModalToTheWindow) {
  sign_in_with_a_folder();
  program.start();
  ASSERT_TRUE(page_ready("main-view"));
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  in_page("window.answer = 'rien'");
  // The program tells the page it is not on a Mac: no macOS card, problem or name shows.
  EXPECT_TRUE(eventually([&] { return in_page("document.getElementById('status-text').textContent") == "À jour"; }, 60s));
  const std::string shown = in_page("document.body.innerText").dump();
  for (const char* word : {"Mac", "Finder", "Dock", "Ouvrir les Réglages"}) {
    EXPECT_EQ(shown.find(word), std::string::npos) << word << " in " << shown;
  }
  // The signed-in page of a Linux computer, in both themes, with its window's menu bar.
  std::this_thread::sleep_for(1s);
  for (const char* theme : {"light", "dark"}) {
    in_page(std::string("applyTheme('") + theme + "')");
    std::this_thread::sleep_for(500ms);
    if (auto page = devtools.page(kPageUrl)) devtools.screenshot(*page, shot_path(std::string("reglages-") + theme + ".png"));
  }
  screen_shot("reglages-fenetre.png");
  in_page("applyTheme('system')");

  // The sign-out question: Escape is "Annuler", the computer stays signed in.
  ASSERT_TRUE(click_once("logout-btn"));
  ASSERT_TRUE(eventually([] { return window_visible("Tolvane"); }, 30s));
  std::this_thread::sleep_for(500ms);
  screen_shot("confirmation-deconnexion.png");
  xdotool({"search", "--onlyvisible", "--name", "^Tolvane$", "windowfocus", "--sync", "key", "Escape"});
  ASSERT_TRUE(eventually([] { return !window_visible("Tolvane"); }));
  EXPECT_EQ(in_page("document.getElementById('main-view').classList.contains('hidden')"), false);

  // A question of the page answered with Enter: the default button, OK. The page answers again
  // first (the closed box has handed it back its thread).
  ASSERT_TRUE(eventually([&] { return in_page("window.answer") == "rien"; }, 30s));
  in_page("setTimeout(function () { window.answer = confirm('Ne plus synchroniser « ~/A & <b>B</b> » ?') }, 0)");
  ASSERT_TRUE(eventually([] { return window_visible("Tolvane"); }, 60s));
  xdotool({"search", "--onlyvisible", "--name", "^Tolvane$", "windowfocus", "--sync", "key", "Return"});
  ASSERT_TRUE(eventually([] { return !window_visible("Tolvane"); }));
  EXPECT_TRUE(eventually([&] { return in_page("window.answer") == true; }));
  EXPECT_TRUE(window_visible(kMainTitle));
}

TEST_F(SettingsWindow, KeepsItsPageWhateverTriesToTakeItElsewhere) {
  sign_in_with_a_folder();
  program.start();
  ASSERT_TRUE(page_ready("main-view"));
  in_page("window.sameLoad = true");
  const auto length = in_page("history.length");
  ASSERT_TRUE(length.is_number());

  // A file dragged from another program and dropped on the window, through X's own protocol:
  // the web engine would open it in place of the page. The page notes that the drag reached it.
  const fs::path dropped = home.path() / "déposé.txt";
  write_text(dropped, "un fichier déposé");
  in_page("window.dragSeen = false; addEventListener('dragover', function () { window.dragSeen = true }, true)");
  ASSERT_NO_FATAL_FAILURE(drag_onto_the_window(dropped));
  EXPECT_EQ(in_page("window.dragSeen"), true);
  // A page or script asking for another address: a local file, the web, another page of ours.
  for (const char* elsewhere : {"file:///etc/hostname", "http://127.0.0.1:1/", "tolvane-app://localhost/autre.html"}) {
    in_page(std::string("location.href = '") + elsewhere + "'");
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(in_page("window.sameLoad === true && location.href"), kPageUrl);
  EXPECT_EQ(in_page("history.length"), length);
  ASSERT_EQ(devtools.pages().size(), 1u);
  EXPECT_EQ(devtools.pages()[0].url, kPageUrl);

  // An empty page is made by the page's own engine, without asking the program: the window
  // brings its page back.
  in_page("location.href = 'about:blank'");
  EXPECT_TRUE(eventually([&] {
    auto pages = devtools.pages();
    return pages.size() == 1 && pages[0].url == kPageUrl && in_page("document.getElementById('main-view') !== null") == true;
  }, 30s));
}

TEST_F(SettingsWindow, ARightClickShowsOnlyTheTextFieldsEditingMenu) {
  program.start();
  ASSERT_TRUE(page_ready("login-view"));
  ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }));
  const int alone = visible_windows();
  // The page counts the menus asked of it, so that a click that never arrived fails the test.
  in_page("window.asked = 0; document.addEventListener('contextmenu', function (e) {"
          " window.asked += 1; window.askedAt = [e.clientX, e.clientY] }, true)");
  ASSERT_GE(alone, 1);
  // Where the page's element `selector` sits in the window, in the window's own pixels.
  auto centre_of = [&](const std::string& selector) -> std::pair<int, int> {
    auto at = in_page("(function () { var r = document.querySelector('" + selector +
                      "').getBoundingClientRect(); return [Math.round((r.left + r.right) / 2), Math.round((r.top + r.bottom) / 2)]; })()");
    if (!at.is_array()) return {-1, -1};
    return {at[0].get<int>(), at[1].get<int>()};
  };
  // The mouse's right button pressed and let go there (the page sits below the menu bar).
  const QString title = QString::fromStdString(std::string("^") + kMainTitle + "$");
  // Where the page starts in the window is learnt from the first click, which the page reports.
  int below = 0;
  auto right_click = [&](std::pair<int, int> at) {
    xdotool({"search", "--onlyvisible", "--name", title, "windowfocus", "--sync", "mousemove", "--window", "%1",
             QString::number(at.first), QString::number(at.second + below), "click", "3"});
  };
  bool learnt = false;
  auto learn_offset = [&](std::pair<int, int> at) {
    const auto where = in_page("window.askedAt");
    if (learnt || !where.is_array()) return;
    below = at.second - where[1].get<int>();
    learnt = true;
  };

  // Outside a text field (the page's heading, its empty background): no menu of a browser.
  for (const char* selector : {"#login-view h2", "#version", "#login-view .card"}) {
    SCOPED_TRACE(selector);
    auto at = centre_of(selector);
    ASSERT_GE(at.first, 0);
    if (selector == std::string("#login-view .card")) {  // the empty page below the card
      const auto bottom = in_page("Math.round(document.querySelector('#login-view .card').getBoundingClientRect().bottom)");
      ASSERT_TRUE(bottom.is_number());
      at.second = bottom.get<int>() + 80;
    }
    const auto before = in_page("window.asked");
    ASSERT_TRUE(before.is_number());
    right_click(at);
    EXPECT_TRUE(eventually([&] { return in_page("window.asked") == before.get<int>() + 1; }, 30s));
    learn_offset(at);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(visible_windows(), alone);
    EXPECT_EQ(in_page("document.getElementById('login-view').classList.contains('hidden')"), false);
  }
  screen_shot("clic-droit-page.png");

  // In the server field, the editing menu (Couper, Copier, Coller, Tout sélectionner).
  // A right-click on the field with its text selected, aimed again from where the page saw the
  // click land until the field's menu shows.
  auto menu_on_field = [&] {
    for (int attempt = 0; attempt < 4; ++attempt) {
      in_page("var f = document.getElementById('server'); f.focus(); f.select()");
      const auto field = centre_of("#server");
      const auto before = in_page("window.asked");
      right_click(field);
      if (eventually([&] { return visible_windows() == alone + 1; }, 10s)) {
        const auto where = in_page("window.askedAt");
        if (where.is_array() && std::abs(where[1].get<int>() - field.second) < 10) return true;
      }
      xdotool({"key", "Escape"});
      eventually([&] { return visible_windows() == alone; }, 10s);
      const auto where = in_page("window.askedAt");
      if (in_page("window.asked") != before && where.is_array()) below += field.second - where[1].get<int>();
    }
    return false;
  };
  in_page("document.getElementById('server').value = 'https://serveur.exemple'");
  const bool menu_shown = menu_on_field();
  screen_shot("clic-droit-champ.png");
  ASSERT_TRUE(menu_shown) << visible_windows() << " windows";
  // Escape closes it, and the page is still the settings page.
  xdotool({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return visible_windows() == alone; }, 30s));
  EXPECT_EQ(in_page("document.getElementById('server').value"), "https://serveur.exemple");
}

TEST_F(SettingsWindow, SignInErrorsAreFrenchAndNameTheServerAsTyped) {
  int port;
  {
    TestServer closed;
    ASSERT_TRUE(closed.start());
    port = std::stoi(closed.base_url().substr(closed.base_url().rfind(':') + 1));
  }
  program.start();
  ASSERT_TRUE(page_ready("login-view"));
  struct Case {
    std::string typed;
    std::string shown;
  };
  const std::string down = "http://127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {down + "/", "le serveur «\u00a0" + down + "\u00a0» refuse la connexion ou n'est pas joignable"},
      {"http://serveur invalide", "adresse de serveur invalide : «\u00a0http://serveur invalide\u00a0»"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    in_page("document.getElementById('login-error').textContent = ''");
    in_page("document.getElementById('server').value = " + nlohmann::json(c.typed).dump() +
            "; document.getElementById('login').value = 'marie';"
            " document.getElementById('password').value = 'secret';"
            " document.getElementById('login-btn').click()");
    EXPECT_TRUE(eventually([&] { return in_page("document.getElementById('login-error').textContent") == c.shown; }, 30s))
        << in_page("document.getElementById('login-error').textContent");
  }
  if (auto page = devtools.page(kPageUrl)) devtools.screenshot(*page, shot_path("erreur-connexion.png"));
}

TEST_F(SettingsWindow, TheFolderChooserSpeaksFrench) {
  ASSERT_NO_FATAL_FAILURE(start_on_the_first_run());
  ASSERT_TRUE(click_once("first-loc-btn"));
  const bool shown = eventually([] { return window_visible("Choisir un dossier"); }, 60s);
  std::this_thread::sleep_for(1s);
  screen_shot("choix-dossier.png");
  ASSERT_TRUE(shown);
  xdotool({"search", "--onlyvisible", "--name", "^Choisir un dossier$", "windowfocus", "--sync", "key", "Escape"});
  EXPECT_TRUE(eventually([] { return !window_visible("Choisir un dossier"); }));
}

// Where the session's desktop portal offers its file chooser, the folder is chosen there, and
// what the person chose there reaches the page.
TEST_F(SettingsWindow, TheDesktopPortalsFileChooserIsUsedWhereTheSessionOffersIt) {
  const fs::path chosen = home.path() / "Dossiers choisis" / "Été & co";
  fs::create_directories(chosen);
  QProcess portal;
  portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  portal.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(TOLVANE_TEST_SUPPORT_DIR "/fake_portal.py"), QString::fromStdString(chosen.string())});
  ASSERT_TRUE(portal.waitForStarted(10000));
  ASSERT_TRUE(eventually([&] { return portal.canReadLine() || portal.waitForReadyRead(1000); }, 30s));
  ASSERT_EQ(portal.readLine().trimmed(), "ready");

  auto portal_state = [] {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.tolvane.TestPortal", "/", "org.tolvane.TestPortal", "State");
    QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) return nlohmann::json{{"error", reply.errorMessage().toStdString()}};
    return nlohmann::json::parse(reply.arguments().front().toString().toStdString());
  };
  ASSERT_NO_FATAL_FAILURE(start_on_the_first_run());
  // Qt uses the portal's chooser once its own read of the portal's version has been answered
  // (after the program's check at start): until then, on a busy machine, it would show its own.
  ASSERT_TRUE(eventually([&] { return portal_state().value("version_reads", 0) >= 2; })) << portal_state().dump();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(click_once("first-loc-btn"));
  EXPECT_TRUE(eventually([&] { return in_page("document.getElementById('suggested').textContent") == chosen.string(); }, 60s))
      << in_page("document.getElementById('suggested').textContent");

  const auto state = portal_state();
  ASSERT_FALSE(state.contains("error")) << state.dump();
  ASSERT_EQ(state["calls"].size(), 1u) << state.dump();
  EXPECT_EQ(state["calls"][0]["title"], "Choisir un dossier");
  EXPECT_EQ(state["calls"][0]["options"].value("directory", false), true) << state.dump();
  portal.closeWriteChannel();
  portal.waitForFinished(5000);
}

}  // namespace
}  // namespace tolvane::desktop::testing
