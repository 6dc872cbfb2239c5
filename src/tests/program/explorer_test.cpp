// The real program's explorer window: signed in through a hand-off code, the theme in its pages,
// downloads into Downloads with their notification, no way out of the web, share links of a
// later start or of the desktop's link handler.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QJsonArray>

#include "program/devtools.hpp"
#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::TestServer;

constexpr const char* kExplorerTitle = "Explorateur — Tolvane";

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A computer signed in to the local test server with one folder "Docs" synchronised with the
// server's "Documents", its explorer pages visible from outside.
struct ExplorerWindow : ::testing::Test {
  TempDir home;
  TestServer server;
  Program program{home.path()};
  DevTools devtools;
  ClientConfig config;
  fs::path docs = home.path() / "Docs";

  static void SetUpTestSuite() { ensure_core_application(); }

  void SetUp() override {
    ASSERT_TRUE(server.start());
    config = signed_in(server);
    ASSERT_TRUE(config.device_id);
    fs::create_directories(docs);
    ASSERT_TRUE(server.as_web("marie").put("Documents/rapport final.pdf", "rapport"));
    ASSERT_TRUE(server.as_web("marie").put("Documents/sous/b.txt", "b"));
    config.folders.push_back(SyncFolder{folder_id(docs), docs, "Documents", {}});
    auto text = write_client_config(config);
    ASSERT_TRUE(text);
    write_text(program.config_dir() / "client.json", *text);
    write_text(program.config_dir() / "app.json", R"({"theme": "dark"})");
    program.env().insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::fromStdString(devtools.endpoint()));
  }

  std::optional<WebPage> wait_page(const std::string& url, const std::string& title = "") {
    std::optional<WebPage> found;
    eventually([&] {
      for (auto& p : devtools.pages()) {
        if (p.url == url && (title.empty() || p.title == title)) found = p;
      }
      return found.has_value();
    }, 30s);
    return found;
  }

  // Where screenshots go: TOLVANE_SCREENSHOTS when set (to look at them), else the test's home.
  std::string shot(const std::string& name) {
    const char* dir = std::getenv("TOLVANE_SCREENSHOTS");
    return (((dir && *dir) ? fs::path(dir) : home.path()) / name).string();
  }

  std::string titles() {
    std::string out;
    for (auto& p : devtools.pages()) out += p.url + " « " + p.title + " »\n";
    return out;
  }
};

TEST_F(ExplorerWindow, OpensSignedInOnTheMirrorViewWithTheThemeInItsPages) {
  program.env().insert("TOLVANE_OPEN_MIRROR", "");
  program.start({"--background"});
  auto mirror = wait_page(server.base_url() + "/files/?view=mirror");
  ASSERT_TRUE(mirror) << titles();
  EXPECT_TRUE(eventually([] { return window_visible(kExplorerTitle); }));

  // Through the hand-off: one code, redeemed for a session, the page kept in "next".
  auto handoffs = server.requests("GET", "/auth/handoff");
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].param("next"), "/files/?view=mirror");
  EXPECT_EQ(handoffs[0].status, 302);
  EXPECT_TRUE(server.requests("GET", "/login").empty());  // signed in: never sent to the form
  // The page draws its table once the bridge's mirror_list has answered.
  EXPECT_TRUE(eventually([&] {
    return devtools.evaluate(*mirror, "document.querySelectorAll('table.mirror').length") == nlohmann::json(1);
  }));

  // The theme of "app.json" is in the page's storage before its own scripts run, on every load.
  EXPECT_EQ(devtools.evaluate(*mirror, "localStorage.getItem('tolvane-theme')"), nlohmann::json("dark"));
  devtools.evaluate(*mirror, "location.href = '/pages/theme'");
  auto theme = wait_page(server.base_url() + "/pages/theme", "thème : dark / dark");
  ASSERT_TRUE(theme) << titles();
  devtools.screenshot(*theme, shot("theme.png"));
}

TEST_F(ExplorerWindow, DownloadsLandInDownloadsUnderFreeNamesWithANoticeAndThePageNeverLeavesTheWeb) {
  FakeDesktop desktop;  // the notifications
  ASSERT_TRUE(desktop.start());
  fs::path downloads = home.path() / "Downloads";
  fs::create_directories(downloads);
  write_text(downloads / "notes.txt", "déjà là");
  fs::path outside = home.path() / "ailleurs.txt";
  fs::create_symlink(outside, downloads / "lien.txt");

  program.start({"--background", "--share", QString::fromStdString((docs / "a.txt").string())});
  auto share = wait_page(server.base_url() + "/files/?path=Documents&share=Documents/a.txt");
  ASSERT_TRUE(share) << titles();

  struct Case {
    std::string query;
    fs::path lands;
  };
  const Case cases[] = {
      {"file=rapport%2520final.pdf", downloads / "rapport final.pdf"},  // named by its address
      {"file=x.bin&name=notes.txt", downloads / "notes (2).txt"},       // named by the page
      {"file=lien.txt", downloads / "lien (2).txt"},                     // a dangling link is not free
  };
  auto notices = [&] { return desktop.state()["notifications"].toArray(); };
  for (const auto& c : cases) {
    qsizetype before = notices().size();
    auto page = devtools.page(server.base_url());
    ASSERT_TRUE(page) << titles();
    devtools.evaluate(*page, "location.href = '/pages/download?" + c.query + "'");
    EXPECT_TRUE(eventually([&] { return read_text(c.lands).starts_with("contenu de test : "); }, 20s))
        << c.lands << "\n" << titles();
    // Once the file is whole, the user is told where it is.
    ASSERT_TRUE(eventually([&] { return notices().size() == before + 1; }, 20s)) << c.lands;
    QJsonObject notice = notices().last().toObject();
    EXPECT_EQ(notice["summary"].toString(), "Téléchargement terminé");
    EXPECT_EQ(notice["body"].toString(), "Le fichier est dans votre dossier Téléchargements.");
  }
  EXPECT_EQ(read_text(downloads / "notes.txt"), "déjà là");
  EXPECT_FALSE(fs::exists(outside));

  // A page asking for a local file, the program's own page or another program's link stays
  // where it is: the next page of the server follows it directly in the window's history.
  int step = 0;
  for (const char* elsewhere : {"file:///etc/hostname", "tolvane-app://localhost/index.html", "tolvane://share?path=%2Fx"}) {
    auto page = devtools.page(server.base_url() + "/pages/theme");
    if (!page) page = devtools.page(server.base_url());
    ASSERT_TRUE(page) << titles();
    auto length = devtools.evaluate(*page, "history.length");
    ASSERT_TRUE(length && length->is_number()) << titles();
    std::string next = "/pages/theme?apres=" + std::to_string(++step);
    devtools.evaluate(*page, "location.href = " + nlohmann::json(elsewhere).dump() +
                                 "; setTimeout(function () { location.href = " + nlohmann::json(next).dump() + " }, 200)");
    auto after = wait_page(server.base_url() + next);
    ASSERT_TRUE(after) << elsewhere << "\n" << titles();
    EXPECT_EQ(devtools.evaluate(*after, "history.length"), nlohmann::json(length->get<int>() + 1)) << elsewhere;
  }
}

// A French desktop names its download folder "Téléchargements" in user-dirs.dirs.
TEST_F(ExplorerWindow, DownloadsLandInTheDesktopsDownloadFolder) {
  write_text(home.path() / ".config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  program.start({"--background", "--share", QString::fromStdString((docs / "a.txt").string())});
  auto share = wait_page(server.base_url() + "/files/?path=Documents&share=Documents/a.txt");
  ASSERT_TRUE(share) << titles();
  devtools.evaluate(*share, "location.href = '/pages/download?file=rapport%2520final.pdf'");
  const fs::path landed = home.path() / "Téléchargements/rapport final.pdf";
  EXPECT_TRUE(eventually([&] { return read_text(landed).starts_with("contenu de test : "); }, 20s)) << titles();
  EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
}

// The explorer window carries the menu bar too, with the same actions: its shortcuts work from it,
// Ctrl+Q included, while the settings window stays hidden. It shows the program's icon.
TEST_F(ExplorerWindow, CarriesTheMenuBarAndTheProgramsIcon) {
  FakeDesktop desktop;  // a tray: the start at login shows no settings window
  ASSERT_TRUE(desktop.start());
  program.env().insert("TOLVANE_OPEN_MIRROR", "");
  program.start({"--background"});
  ASSERT_TRUE(wait_page(server.base_url() + "/files/?view=mirror")) << titles();
  ASSERT_TRUE(eventually([] { return window_visible(kExplorerTitle); }));
  EXPECT_FALSE(window_visible("Réglages — Tolvane"));
  QProcess find;
  find.start("xdotool", {"search", "--onlyvisible", "--name", QString("^") + kExplorerTitle + "$"});
  find.waitForFinished(5000);
  const QString id = QString::fromUtf8(find.readAllStandardOutput()).trimmed().split('\n').first();
  QProcess icon;
  icon.start("xprop", {"-id", id, "_NET_WM_ICON"});
  icon.waitForFinished(5000);
  EXPECT_TRUE(icon.readAllStandardOutput().contains("_NET_WM_ICON(CARDINAL) = ")) << "no window icon";
  std::this_thread::sleep_for(1s);
  QProcess picture;
  picture.start("sh", {"-c", QString("xwd -id %1 -silent | " TOLVANE_TEST_SUPPORT_DIR "/xwd-to-png '%2'")
                                 .arg(id, QString::fromStdString(shot("explorateur-menus.png")))});
  picture.waitForFinished(120000);

  QProcess quit;
  quit.start("xdotool", {"windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+q"});
  quit.waitForFinished(10000);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

TEST_F(ExplorerWindow, ALaterStartOrTheDesktopsLinkHandlerOpensTheSharePage) {
  program.start({"--background"});
  fs::path entry = home.path() / ".local/share/applications/tolvane-desktop.desktop";
  ASSERT_TRUE(eventually([&] { return read_text(entry).find("MimeType=x-scheme-handler/tolvane;") != std::string::npos; }));

  std::string link = "tolvane://share?path=" + encode((docs / "rapport final.pdf").string());
  EXPECT_EQ(program.launch_again({QString::fromStdString(link)}, 20s), 0);
  auto share = wait_page(server.base_url() + "/files/?path=Documents&share=Documents/rapport%20final.pdf");
  ASSERT_TRUE(share) << titles();
  EXPECT_TRUE(eventually([] { return window_visible(kExplorerTitle); }));
  // The address is there before the page has drawn its text: wait for the text.
  EXPECT_TRUE(eventually([&] {
    return devtools.evaluate(*share, "document.querySelector('p.share')?.textContent") ==
           nlohmann::json("Partager /Documents/rapport final.pdf");
  })) << devtools.evaluate(*share, "document.body.innerText").value_or(nullptr);
  devtools.screenshot(*share, shot("share.png"));

  // The desktop hands a link to the program named by its entry, which passes it to this one.
  std::string sub = "tolvane://share?path=" + encode((docs / "sous/b.txt").string());
  ASSERT_TRUE(eventually([&] {
    QProcess query;
    query.setProcessEnvironment(program.env());
    query.start("xdg-mime", {"query", "default", "x-scheme-handler/tolvane"});
    query.waitForFinished(10000);
    return query.readAllStandardOutput().trimmed() == "tolvane-desktop.desktop";
  }));
  QProcess open;
  open.setProcessEnvironment(program.env());
  open.start("xdg-open", {QString::fromStdString(sub)});
  ASSERT_TRUE(open.waitForFinished(20000));
  EXPECT_TRUE(wait_page(server.base_url() + "/files/?path=Documents/sous&share=Documents/sous/b.txt")) << titles();
  EXPECT_EQ(server.requests("GET", "/auth/handoff").size(), 1u);  // the open window was navigated
}

TEST_F(ExplorerWindow, PagesOfTheServerInvokeTheirCommandsAndPagesOfAnyOtherOriginNothing) {
  TestServer other;  // the same pages on another port
  ASSERT_TRUE(other.start());
  program.start({"--background", "--share", QString::fromStdString((docs / "a.txt").string())});
  ASSERT_TRUE(wait_page(server.base_url() + "/files/?path=Documents&share=Documents/a.txt")) << titles();
  ASSERT_TRUE(eventually([&] { return !server.requests("GET", "/api/tree").empty(); }));  // first pass
  ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/devices/heartbeat").size() >= 1; }));

  auto go = [&](const std::string& url, const std::string& title) {
    auto page = devtools.page("http");
    if (!page) return false;
    devtools.evaluate(*page, "location.href = " + nlohmann::json(url).dump());
    return wait_page(url, title).has_value();
  };
  std::size_t trees = server.requests("GET", "/api/tree").size();
  EXPECT_TRUE(go(server.base_url() + "/pages/commande?nom=sync_now", "commande : ok")) << titles();
  EXPECT_TRUE(eventually([&] { return server.requests("GET", "/api/tree").size() > trees; })) << "no pass ran";

  const std::string refused = "commande refusée : Command sync_now not allowed by ACL";
  EXPECT_TRUE(go(server.base_url() + "/pages/commande?nom=get_view",
                 "commande refusée : Command get_view not allowed by ACL"))
      << titles();
  std::string port = std::to_string(server.port());
  EXPECT_TRUE(go("http://localhost:" + port + "/pages/commande?nom=sync_now", refused)) << titles();
  EXPECT_TRUE(go(other.base_url() + "/pages/commande?nom=sync_now", refused)) << titles();
}

// The bridge as the server's pages meet it: a page under the server's interface ("/api/", where
// a user's file could be served inline) may invoke nothing, and a page of another origin is
// refused at once, whatever it sends; the folder, the desktop's Trash and the server keep
// everything.
TEST_F(ExplorerWindow, APageUnderTheServersInterfaceOrAnotherOriginIsRefusedBeforeItsArgumentsAreRead) {
  TestServer other;
  ASSERT_TRUE(other.start());
  write_text(docs / "sous/b.txt", "b");
  program.start({"--background", "--share", QString::fromStdString((docs / "a.txt").string())});
  ASSERT_TRUE(wait_page(server.base_url() + "/files/?path=Documents&share=Documents/a.txt")) << titles();
  ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/devices/heartbeat").size() >= 1; }));

  auto go = [&](const std::string& url, const std::string& title) -> std::optional<WebPage> {
    auto page = devtools.page("http");
    if (!page) return std::nullopt;
    devtools.evaluate(*page, "location.href = " + nlohmann::json(url).dump());
    return wait_page(url, title);
  };
  auto invoke = [&](const WebPage& page, const std::string& name, const std::string& args) {
    auto value = devtools.evaluate(page, "window.tolvane.invoke(" + nlohmann::json(name).dump() + ", " + args +
                                             ").then(v => 'ok ' + JSON.stringify(v), e => 'refus ' + e)");
    return value && value->is_string() ? value->get<std::string>() : "(pas de réponse)";
  };
  struct Case {
    std::string page;
    std::string args;
  };
  const Case cases[] = {
      {server.base_url() + "/api/pages/commande?nom=sync_now", R"({path: 'Documents/sous', synced: false})"},
      {other.base_url() + "/pages/commande?nom=sync_now",
       R"({path: 'Documents/sous', synced: false, bourrage: 'x'.repeat(64 * 1024 * 1024)})"},
  };
  for (const auto& c : cases) {
    auto page = go(c.page, "commande refusée : Command sync_now not allowed by ACL");
    ASSERT_TRUE(page) << c.page << "\n" << titles();
    EXPECT_EQ(invoke(*page, "set_synced", c.args), "refus Command set_synced not allowed by ACL") << c.page;
    if (&c == &cases[0]) devtools.screenshot(*page, shot("api-refus.png"));
  }
  // The program still answers the server's own pages, and nothing was taken away.
  auto files = go(server.base_url() + "/pages/commande?nom=sync_folders", "commande : ok");
  ASSERT_TRUE(files) << titles();
  EXPECT_EQ(read_text(docs / "sous/b.txt"), "b");
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/Trash/files/sous"));
  EXPECT_TRUE(server.item("marie", "Documents/sous/b.txt"));
  EXPECT_EQ(read_text(program.config_dir() / "client.json").find("\"sous\""), std::string::npos);
}

}  // namespace
}  // namespace tolvane::desktop::testing
