/*
 * Runs the explorer window, its hand-off sign-in, share links and download names against a local
 * TestServer and a shell that records what it was asked to do. The first tests call plain
 * functions with tables of input and expected output. Those on the Explorer fixture write a
 * configuration with save(), call the core, then read the result from the recorded window, its
 * scripts, the requests the server received and the granted commands. Sharing, second starts and
 * deep links work in background tasks, so wait_tasks_idle() has to come before their results are
 * read. The number of hand-off requests shows whether a window was opened afresh or an open one
 * was reused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/commands/explorer_commands.hpp"
#include "core/commands/permissions.hpp"
#include "core/commands/sign_in.hpp"
#include "core/commands/sign_out.hpp"
#include "core/downloads.hpp"
#include "core/explorer.hpp"
#include "core/signed_in_core.hpp"
#include "core/percent_encode.hpp"
#include "core/prefs.hpp"
#include "core/share.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;
using testing::FakeShell;
using testing::TestHome;

// The four signs are / - _ and the dot. "~" is escaped although URLs allow it bare, and "/" stays
// so that a whole path can be encoded in one call. Encoding goes byte by byte: "é" is two bytes in
// UTF-8 and gives two escapes.
TEST(PercentEncodePath, KeepsLettersDigitsAndFourSignsOnly) {
  EXPECT_EQ(percent_encode_path(""), "");
  EXPECT_EQ(percent_encode_path("/files/?view=mirror"), "/files/%3Fview%3Dmirror");
  EXPECT_EQ(percent_encode_path("Docs/a-b_c.d~e f+g"), "Docs/a-b_c.d%7Ee%20f%2Bg");
  EXPECT_EQ(percent_encode_path("é"), "%C3%A9");
}

// The last component of the proposed name wins, then the last segment of the address, then a fixed
// name. The segment is cut before it is decoded: "/dl/a%2Fb.txt" gives "a_b.txt", where decoding
// first would give "b.txt". The check for "." and ".." has to follow the decoding, or "%2E%2E"
// would come out as "..".
TEST(DownloadNames, FromTheProposedNameOrTheAddress) {
  struct Case {
    const char* proposed;
    const char* url_path;
    const char* name;
  };
  // Broken escapes stay as written; "%+5" is there because many number parsers accept a sign. A
  // decoded slash or zero byte becomes "_", and a byte that is not UTF-8, such as FF, becomes the
  // replacement character EF BF BD.
  const Case cases[] = {
      {"", "/dl/rapport%20final.pdf", "rapport final.pdf"},
      {"rapport.pdf", "/dl/autre.bin", "rapport.pdf"},
      {"/tmp/x/rapport.pdf", "", "rapport.pdf"},
      {"", "/dl/", "tolvane-telechargement"},
      {"", "text/plain,abc", "tolvane-telechargement"},  // a data URL's path
      {"", "", "tolvane-telechargement"},
      {"", "/dl/%2E%2E", "tolvane-telechargement"},
      {"", "/dl/.", "tolvane-telechargement"},
      {"..", "/dl/b.txt", "b.txt"},
      {"", "/dl/%41", "A"},
      {"", "/dl/x%4", "x%4"},
      {"", "/dl/%zz", "%zz"},
      {"", "/dl/%+5", "%+5"},
      {"", "/dl/a%2Fb.txt", "a_b.txt"},
      {"", "/dl/a%00b", "a_b"},
      {"", "/dl/%C3%A9t%C3%A9.txt", "été.txt"},
      {"", "/dl/%FF.txt", "\xEF\xBF\xBD.txt"},
      {"a%2Fb.txt", "", "a_b.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.proposed, c.url_path), c.name) << c.proposed << " | " << c.url_path;
  }
}

// The counter starts at 2 and rises until a name is free. Only the last extension is kept apart,
// so "archive.tar.gz" gives "archive.tar (2).gz", and a leading dot starts no extension:
// ".profile" gives ".profile (2)".
TEST(DownloadNames, TakenNamesGetACounterBeforeTheLastExtension) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<const char*> taken;
    const char* free;
  };
  const Case cases[] = {
      {"rapport final.pdf", {}, "rapport final.pdf"},
      {"rapport final.pdf", {"rapport final.pdf"}, "rapport final (2).pdf"},
      {"rapport.pdf", {"rapport.pdf", "rapport (2).pdf"}, "rapport (3).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {".profile", {".profile"}, ".profile (2)"},
      {"LISEZMOI", {"LISEZMOI"}, "LISEZMOI (2)"},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Each case has a folder of its own, since the file reserved by one case would count as taken
    // in the next.
    fs::path folder = dir.path() / std::to_string(round++);
    fs::create_directories(folder);
    for (const char* t : c.taken) testing::write_text(folder / t, "déjà là");
    EXPECT_EQ(reserve_download_path(folder, c.name), folder / c.free) << c.name;
    // The reservation creates the file, so a second download asking for the same name before the
    // first has written anything gets the next number.
    EXPECT_TRUE(fs::is_regular_file(folder / c.free));  // taken at once, empty
  }
}

// A test with fs::exists follows links and answers false for a dangling one, so it would call
// "note.txt" free, and creating that file would make ailleurs.txt outside the folder. The link
// itself must count as a taken name.
TEST(DownloadNames, ALinkAtTheNameIsNeverWrittenThrough) {
  TempDir dir;
  fs::path downloads = dir.path() / "Downloads";
  fs::path outside = dir.path() / "ailleurs.txt";
  fs::create_directories(downloads);
  fs::create_symlink(outside, downloads / "note.txt");  // dangling: points outside Downloads
  fs::create_symlink(dir.path() / "autre", downloads / "folder");

  fs::path target = reserve_download_path(downloads, "note.txt");
  EXPECT_EQ(target, downloads / "note (2).txt");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(downloads / "note.txt"));

  // A download that did not finish leaves nothing of ours.
  release_download_path(target);
  EXPECT_FALSE(fs::exists(target));
  // Releasing removes the reserved file but must leave a link alone, even when it is handed the
  // link's own path.
  release_download_path(downloads / "note.txt");
  EXPECT_TRUE(fs::is_symlink(downloads / "note.txt"));
}

// The desktop names its download folder in user-dirs.dirs (a French one "Téléchargements").
TEST(DownloadFolder, IsTheDesktopsOneAndDownloadsOnlyWhenNoneIsNamed) {
  TempDir dir;
  const fs::path home = dir.path() / "marie";
  const fs::path config = dir.path() / "conf";
  struct Case {
    const char* lines;  // user-dirs.dirs, or null for none
    fs::path expected;
  };
  // A value counts when it is absolute or starts with $HOME as a whole word: "$HOMEx/dl" does not.
  // Escaped quotes are undone, a final slash is dropped, and a line whose quote is never closed is
  // ignored, which leads back to "Downloads".
  const Case cases[] = {
      {nullptr, home / "Downloads"},
      {"# rien\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", home / "Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", home / "Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/partage/reçus/\"\n", "/srv/partage/reçus"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Mes \\\"fichiers\\\"\"\n", home / "Mes \"fichiers\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"relatif/dl\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/dl\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/pas fermé\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines ? c.lines : "(pas de fichier)");
    // The folder is rebuilt for each case so that no file carries over, whatever order the cases
    // stand in.
    fs::remove_all(config);
    fs::create_directories(config);
    if (c.lines) testing::write_text(config / "user-dirs.dirs", c.lines);
    EXPECT_EQ(desktop_download_dir(home, config.c_str()), c.expected);
  }
  // Without an absolute configuration folder, the file is the one in ~/.config.
  fs::create_directories(home / ".config");
  testing::write_text(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(desktop_download_dir(home, nullptr), home / "Téléchargements");
  // The XDG rules have a relative configuration folder ignored, so "relatif" is not looked up from
  // the working folder.
  EXPECT_EQ(desktop_download_dir(home, "relatif"), home / "Téléchargements");
}

// The scheme is matched without regard to case and the part after "//" is not compared. The query
// is read as a form: "+" is a space, keys are decoded before they are compared (so "pa%74h" is
// "path"), and the first "path" wins. No value means that this is no share link or that it has no
// "path" key; an empty string means that the key is there with nothing in it.
TEST(ShareLinks, ParsedStrictlyWithFormDecoding) {
  struct Case {
    const char* link;
    std::optional<std::string> path;
  };
  // Only the first "=" splits key from value, so "path=%2Fa=b" gives "/a=b". A fragment is cut
  // off, but a bare space anywhere makes the whole text no link.
  const Case cases[] = {
      {"tolvane://share?path=%2FUsers%2Fa%2Frapport.pdf", "/Users/a/rapport.pdf"},
      {"TOLVANE://share?path=%2Fx", "/x"},
      {"ToLvAnE://share?path=%2Fx", "/x"},
      {"tolvane://anything?path=%2Fx", "/x"},
      {"tolvane:?path=%2Fx", "/x"},
      {"tolvane://share", std::nullopt},
      {"tolvane://share?", std::nullopt},
      {"tolvane://share?file=%2Fx", std::nullopt},
      {"tolvane://share?path=%2Fa&path=%2Fb", "/a"},
      {"tolvane://share?&&path=%2Fa", "/a"},
      {"tolvane://share?x=1&path", ""},
      {"tolvane://share?path=", ""},
      {"tolvane://share?path=%2Fa%2Fb+c.txt", "/a/b c.txt"},
      {"tolvane://share?path=%2Fa%2Bb", "/a+b"},
      {"tolvane://share?pa%74h=%2Fenc", "/enc"},
      {"tolvane://share?path=%2Fa%C3%A9", "/aé"},
      {"tolvane://share?path=%FF", "\xFF"},  // the bytes of the name, UTF-8 or not
      {"tolvane://share?path=%2Fa#frag", "/a"},
      {"tolvane://share?path=%2Fa=b", "/a=b"},
      {"https://share?path=%2Fx", std::nullopt},
      {"/Users/a/rapport.pdf", std::nullopt},
      {"--mirror", std::nullopt},
      {"tolvane://sh are?path=%2Fx", std::nullopt},
      {"tolvane://share?path=%2Fa b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_share_link(c.link), c.path) << c.link;
}

struct Explorer : testing::SignedInCore {
  // A running total: one more means that a new code was asked for, an unchanged value that no new
  // sign-in took place.
  std::size_t handoffs() const { return server.requests("POST", "/api/auth/handoff").size(); }
};

TEST_F(Explorer, OpensSignedInThroughAHandOffCodeWithItsPageEncoded) {
  save();
  AppPrefs prefs;
  prefs.theme = "dark";
  save_app_prefs(prefs);

  ASSERT_TRUE(open_mirror_view(*app));
  auto window = shell.explorer();
  ASSERT_TRUE(window);
  // The code differs from run to run, so only what stands before and after it is compared. The
  // page's own "?" and "=" are escaped because it travels as the value of "next" within another
  // query.
  std::string prefix = server.base_url() + "/auth/handoff?code=";
  ASSERT_TRUE(window->url.starts_with(prefix)) << window->url;
  EXPECT_TRUE(window->url.ends_with("&next=/files/%3Fview%3Dmirror")) << window->url;
  // The theme of a new window travels in its init script and not as a script sent later, which is
  // why the list of explorer scripts is still empty further down.
  EXPECT_NE(window->init_script.find(theme_script("dark")), std::string::npos);
  EXPECT_EQ(window->download_dir, home.path() / "Downloads");
  EXPECT_EQ(handoffs(), 1u);

  // Open: only raised, no request, the page not changed.
  int shown = shell.explorer_shown();
  // The page asked for differs from the one on show, so an unwanted navigation would leave a
  // script behind.
  ASSERT_TRUE(open_explorer(*app, "/admin/"));
  EXPECT_EQ(shell.explorer_shown(), shown + 1);
  EXPECT_EQ(handoffs(), 1u);
  EXPECT_TRUE(shell.explorer_scripts().empty());

  // The mirror view of an open window navigates it first.
  ASSERT_TRUE(open_mirror_view(*app));
  // Here the page is an address of its own and not a value inside another one, so its "?" and "="
  // stay bare.
  EXPECT_EQ(shell.explorer_scripts(), std::vector<std::string>{"location.href = \"/files/?view=mirror\""});
  EXPECT_EQ(handoffs(), 1u);

  // Signing out forgets the window: the next opening signs in afresh.
  close_explorer(*app);
  EXPECT_FALSE(shell.explorer());
  ASSERT_TRUE(open_explorer(*app, "/files/"));
  EXPECT_EQ(handoffs(), 2u);
  EXPECT_TRUE(shell.explorer()->url.ends_with("&next=/files/"));
}

TEST_F(Explorer, AnotherServerOrASignOutTakesTheExplorerAndItsGrantsAway) {
  save();
  TestServer other;
  ASSERT_TRUE(other.start());
  ASSERT_TRUE(other.add_user({.login = "marie", .password = "secret"}));
  CommandBodies bodies;
  register_sign_in_commands(bodies);
  register_sign_out_commands(bodies);
  const Caller settings{"main", "tolvane-app://localhost/index.html"};
  // Asks whether a page of the given server, shown in the explorer window "web", may run sync_now.
  // The answer depends on the address of the page, so both servers can be tried at any moment.
  auto commands_for = [&](const TestServer& s) { return app->permissions().allowed("sync_now", "web", s.base_url() + "/files/"); };

  ASSERT_TRUE(open_explorer(*app, "/files/"));
  EXPECT_TRUE(commands_for(server));
  // Signed in elsewhere: the window goes, and the pages of the first server lose their commands.
  auto switched = bodies.at("login")(*app, settings,
                                      CommandArgs({other.base_url(), std::string("marie"), std::string("secret"),
                                                   std::string("Portable"), false}));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_FALSE(shell.explorer());
  EXPECT_FALSE(commands_for(server));
  // Signing in grants the new server nothing yet: the grant comes with the opening of a window, as
  // the next step shows.
  EXPECT_FALSE(commands_for(other));

  // The next opening grants them to the server configured now, and to it alone.
  ASSERT_TRUE(open_explorer(*app, "/files/"));
  EXPECT_TRUE(shell.explorer()->url.starts_with(other.base_url() + "/auth/handoff?code=")) << shell.explorer()->url;
  EXPECT_TRUE(commands_for(other));
  EXPECT_FALSE(commands_for(server));

  ASSERT_TRUE(bodies.at("logout")(*app, settings, CommandArgs()));
  EXPECT_FALSE(shell.explorer());
  EXPECT_FALSE(commands_for(other));
  // The settings window keeps its own.
  EXPECT_TRUE(app->permissions().allowed("sync_now", "main", settings.page_url));
  // Tasks started by the commands must be over before the second server and the fixture are
  // destroyed.
  app->wait_tasks_idle();
}

// The hand-off takes a while; the account it was asked for leaves meanwhile. The window is built
// only for the account still configured, and nothing of the one that left stays behind.
TEST_F(Explorer, AnAccountThatLeavesDuringTheHandOffGetsNoWindow) {
  TestServer other;
  ASSERT_TRUE(other.start());
  ASSERT_TRUE(other.add_user({.login = "paul", .password = "secret"}));
  CommandBodies bodies;
  register_sign_in_commands(bodies);
  register_sign_out_commands(bodies);
  const Caller settings{"main", "tolvane-app://localhost/index.html"};
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // runs while the server makes the code
    const char* refusal;              // nullptr: the window opens
  };
  // The first case is the control: it shows that the delay alone does not lead to a refusal. The
  // other two leave different states behind, no account or another one, and each has its own
  // message.
  const std::vector<Case> cases = {
      {"nothing", [] {}, nullptr},
      // The server does not take the sign-out: the token it gave the code for stays good.
      {"a sign-out",
       [&] {
         server.inject(Fault::on("POST", "/api/auth/logout").respond(500, "internal", "panne"));
         ASSERT_TRUE(bodies.at("logout")(*app, settings, CommandArgs()));
       },
       kNotConnected},
      {"a sign-in to another account",
       [&] {
         auto switched = bodies.at("login")(*app, settings,
                                            CommandArgs({other.base_url(), std::string("paul"), std::string("secret"),
                                                         std::string("Portable"), false}));
         ASSERT_TRUE(switched) << switched.error();
       },
       kAccountChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The control case leaves its window open. The next opening would then only raise it and never
    // ask for a code.
    close_explorer(*app);
    // The case before may have removed or replaced the saved configuration, so the first server's
    // account is written again with a fresh token.
    auto session = server.issue_token("marie", "Portable");  // a session of its own for each case
    ASSERT_TRUE(session);
    config.token = session->token;
    config.device_id = session->device_id;
    save();
    std::size_t asked = handoffs();
    // With an answer after 3 s and the change after 0.5 s, about 2.5 s remain for the sign-out or
    // sign-in to finish while the code is still awaited.
    server.inject(Fault::on("POST", "/api/auth/handoff").delay(3s));
    std::atomic<bool> returned{false};
    // Written by the opener thread without a lock, so it may be read only after join(). The atomic
    // flag is what can be looked at earlier.
    Opened opened;
    std::thread opener([&] {
      opened = open_explorer(*app, "/files/");
      returned = true;
    });
    // The request must have left before the account changes. If the change came first, the opening
    // would start from the new configuration and another path would be tested.
    std::this_thread::sleep_for(500ms);
    c.meanwhile();
    // Has to be read before join(), after which the flag is true in any case.
    bool during = !returned;
    opener.join();
    // The code was asked of the first account's server, and the change came while it was awaited.
    EXPECT_EQ(handoffs(), asked + 1);
    EXPECT_TRUE(during) << "the hand-off answered before the change: raise its delay";
    // The opener must not start again with the new account: it gives up, and the other server
    // never hears of it.
    EXPECT_EQ(other.requests("POST", "/api/auth/handoff").size(), 0u);
    if (!c.refusal) {
      EXPECT_TRUE(opened);
      EXPECT_TRUE(shell.explorer());
      EXPECT_TRUE(app->permissions().allowed("sync_now", "web", server.base_url() + "/files/"));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().render_plain(), c.refusal);
    EXPECT_FALSE(shell.explorer());
    EXPECT_FALSE(app->permissions().allowed("sync_now", "web", server.base_url() + "/files/"));
    EXPECT_FALSE(app->permissions().allowed("sync_now", "web", other.base_url() + "/files/"));
  }
  app->wait_tasks_idle();
}

// save() is not called, so there is no account although the server is running. The last check
// takes requests of every kind, not only hand-offs.
TEST_F(Explorer, WithoutConfigurationNothingOpensAndNothingIsAsked) {
  auto explorer = open_explorer(*app, "/files/");
  ASSERT_FALSE(explorer);
  EXPECT_EQ(explorer.error().render_plain(), "ce poste n'est pas connecté");
  auto browser = open_in_browser(*app);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().render_plain(), "ce poste n'est pas connecté");
  EXPECT_FALSE(shell.explorer());
  EXPECT_EQ(fakes.opener->urls.size(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Explorer, ARefusedHandOffKeepsTheExplorerClosedAndTheBrowserOpensTheFilesPage) {
  save();
  // Two failures are prepared: the explorer uses up the first, the first browser opening the
  // second. The third request gets a real code, which is why the same browser call then gives a
  // signed-in address.
  server.inject(Fault::on("POST", "/api/auth/handoff").times(2).respond(500, "internal", "panne"));
  auto opened = open_explorer(*app, "/files/");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().render_plain().find("panne"), std::string::npos) << opened.error().render_plain();
  EXPECT_FALSE(shell.explorer());

  ASSERT_TRUE(open_in_browser(*app));
  // Unlike the explorer, the browser can do without a code: it falls back to the plain files page.
  EXPECT_EQ(fakes.opener->urls.items(), std::vector<std::string>{server.base_url() + "/files/"});

  ASSERT_TRUE(open_in_browser(*app));
  std::string signed_in = fakes.opener->urls.items().back();
  EXPECT_TRUE(signed_in.starts_with(server.base_url() + "/auth/handoff?code=")) << signed_in;
  EXPECT_TRUE(signed_in.ends_with("&next=/files/")) << signed_in;
}

TEST_F(Explorer, TheMirrorCommandAnswersNullOrTheFailure) {
  CommandBodies bodies;
  register_explorer_commands(bodies);
  ASSERT_TRUE(bodies.contains("open_mirror"));
  auto& body = bodies.find("open_mirror")->second;
  // The same body is called before and after save(), so it must look for the configuration at each
  // call. Success has nothing to report and is answered with a JSON null.
  EXPECT_EQ(body(*app, {"main", ""}, {}), std::unexpected(std::string("ce poste n'est pas connecté")));
  save();
  EXPECT_EQ(body(*app, {"main", ""}, {}), nlohmann::json(nullptr));
  EXPECT_TRUE(shell.explorer());
}

TEST_F(Explorer, TheDiagnosticProbeRuns8SecondsAfterTheMirrorViewEvenWhenOpeningFailed) {
  ScopedEnv diag("TOLVANE_DIAG", "");
  EXPECT_FALSE(open_mirror_view(*app));  // not connected
  // The probe must already be waiting on the clock before time is moved. If the clock advanced
  // first, the wait would start afterwards and its 8 seconds would never pass.
  ASSERT_TRUE(clock.wait_for_waiters(1, "diag"));
  save();
  ASSERT_TRUE(open_mirror_view(*app));
  // Test time has not moved, so the first probe is still waiting and the second joins it. A single
  // advance of 8 s then releases both.
  ASSERT_TRUE(clock.wait_for_waiters(2, "diag"));
  EXPECT_TRUE(shell.explorer_scripts().empty());
  clock.advance(8s);
  app->wait_tasks_idle();
  // Both probes find the window that exists by then.
  auto scripts = shell.explorer_scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("mirror_list"), std::string::npos);
  EXPECT_NE(scripts[0].find("table.mirror"), std::string::npos);
}

TEST_F(Explorer, TheThemeReachesTheProgramTheOpenPageAndTheView) {
  EXPECT_EQ(theme_script("dark"),
            "try{var t=\"dark\";if(t==='light'||t==='dark'){localStorage.setItem('tolvane-theme',t);"
            "document.documentElement.dataset.theme=t}else{localStorage.removeItem('tolvane-theme');"
            "delete document.documentElement.dataset.theme}window.dispatchEvent(new Event('tolvane-theme'))}"
            "catch(e){}");
  // The quote is escaped so that it does not end the script's string. When run, such a value is
  // neither light nor dark, so the stored theme is removed.
  EXPECT_NE(theme_script("a\"b</script>").find("var t=\"a\\\"b</script>\";"), std::string::npos);

  save();
  AppPrefs prefs;
  prefs.theme = "Dark";
  save_app_prefs(prefs);
  apply_theme(*app);  // no explorer yet: no script
  ASSERT_TRUE(open_explorer(*app, "/files/"));
  prefs.theme = "light";
  save_app_prefs(prefs);
  apply_theme(*app);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The value reaches the program as it was saved, capital letter included.
  EXPECT_EQ(shell.appearances(), (std::vector<std::string>{"Dark", "light"}));
  EXPECT_EQ(shell.explorer_scripts(), std::vector<std::string>{theme_script("light")});
  // One event for each call of apply_theme; opening the explorer in between adds none.
  EXPECT_EQ(shell.events_named("view").size(), 2u);
}

// The local folder is swapped for its server folder, then "path" gets the parent and "share" the
// item. With "Docs" kept as "Documents", "a/b.txt" in it gives path=Documents/a and
// share=Documents/a/b.txt. The synchronised folder itself has the root as parent, hence an empty
// path.
TEST_F(Explorer, SharePagesNameTheParentFolderAndTheItemOnTheServer) {
  auto docs = add_made_folder("Docs", "Documents");
  auto space = add_made_folder("Tout", "");
  auto slash = add_made_folder("Racine", "/");
  auto deep = add_made_folder("Projets", "/Équipe/Projets/");
  save();
  fs::create_directories(docs.local / "a");
  testing::write_text(docs.local / "a/b.txt", "x");
  fs::create_symlink(docs.local / "a", home.path() / "lien");
  const std::string whole = "pour partager tout votre espace, partagez plutôt ses dossiers un par un";
  const std::string outside = "cet élément n'est pas dans un dossier synchronisé par Tolvane";
  struct Case {
    fs::path path;
    std::expected<std::string, std::string> page;
  };
  // Several of these files do not exist, so resolving links must cope with a missing item. A
  // folder kept at "" or "/" stands for the whole space and cannot be shared itself, while items
  // within it can. Slashes around a server folder are dropped.
  const Case cases[] = {
      {docs.local, "/files/?path=&share=Documents"},
      {docs.local / "a/b.txt", "/files/?path=Documents/a&share=Documents/a/b.txt"},
      {home.path() / "lien/b.txt", "/files/?path=Documents/a&share=Documents/a/b.txt"},  // links resolved
      {docs.local / "a/../a/b.txt", "/files/?path=Documents/a&share=Documents/a/b.txt"},
      {docs.local / "nouveau fichier+1.txt", "/files/?path=Documents&share=Documents/nouveau%20fichier%2B1.txt"},
      {space.local / "x.txt", "/files/?path=&share=x.txt"},
      {space.local / "d/x.txt", "/files/?path=d&share=d/x.txt"},
      {space.local, std::unexpected(whole)},
      {slash.local, std::unexpected(whole)},
      {slash.local / "y", "/files/?path=&share=y"},
      {deep.local / "z", "/files/?path=%C3%89quipe/Projets&share=%C3%89quipe/Projets/z"},
      {home.path() / "Docs2/a", std::unexpected(outside)},  // a name that only begins like a folder
      {home.path(), std::unexpected(outside)},
      {"Docs/a/b.txt", std::unexpected(outside)},  // relative to another working folder
      {"", std::unexpected(outside)},
  };
  for (const auto& c : cases) EXPECT_EQ(share_page(c.path.string()), c.page) << c.path;

  ASSERT_TRUE(remove_config_files());
  EXPECT_EQ(share_page(docs.local.string()), std::unexpected(std::string("Tolvane : connectez-vous d'abord")));
}

TEST_F(Explorer, SharingOpensTheExplorerOnTheSharePageOrNavigatesTheOpenOne) {
  auto docs = add_made_folder("Docs", "Documents");
  save();
  share_path(*app, (docs.local / "a.txt").string());
  app->wait_tasks_idle();
  ASSERT_TRUE(shell.explorer());
  // The "&" between path and share is escaped too; left bare, it would end "next" and make "share"
  // a parameter of the hand-off address.
  EXPECT_TRUE(shell.explorer()->url.ends_with("&next=/files/%3Fpath%3DDocuments%26share%3DDocuments/a.txt"))
      << shell.explorer()->url;

  share_path(*app, (docs.local / "b.txt").string());
  app->wait_tasks_idle();
  EXPECT_EQ(shell.explorer_scripts(),
            std::vector<std::string>{"location.href = \"/files/?path=Documents&share=Documents/b.txt\""});
  EXPECT_EQ(handoffs(), 1u);
}

// The order of the arguments does not matter, only their rank: --share with a path, then a share
// link, then --mirror, then the settings window. A --share without a value or a link without a
// path counts as absent, so "--mirror --share" opens the mirror view.
TEST_F(Explorer, ALaterStartSharesThenFollowsALinkThenTheMirrorThenShowsTheSettings) {
  auto docs = add_made_folder("Docs", "Documents");
  save();
  std::string a = (docs.local / "a.txt").string();
  std::string link_b = "tolvane://share?path=" + percent_encode_path((docs.local / "b.txt").string());
  struct Case {
    std::vector<std::string> args;
    const char* page;  // the share page opened, "mirror", or "" for the settings window
  };
  const Case cases[] = {
      {{"tolvane-desktop", "--share", a, link_b, "--mirror"}, "a.txt"},
      {{"tolvane-desktop", link_b, "--share", a}, "a.txt"},
      {{"tolvane-desktop", "--mirror", link_b}, "b.txt"},
      {{"tolvane-desktop", "--mirror", "--share"}, "mirror"},
      {{"tolvane-desktop", "--mirror", "--share", a}, "a.txt"},
      {{"tolvane-desktop", "tolvane://share?file=x", "--share"}, ""},
      {{"tolvane-desktop"}, ""},
  };
  for (const auto& c : cases) {
    // A window left open would only be navigated and keep its first address, and the checks below
    // read the address.
    close_explorer(*app);
    int settings = shell.main_window_shown();
    handle_second_instance(*app, {c.args, "/"});
    app->wait_tasks_idle();
    std::string page = c.page;
    if (page.empty()) {
      EXPECT_EQ(shell.main_window_shown(), settings + 1) << ::testing::PrintToString(c.args);
      EXPECT_FALSE(shell.explorer()) << ::testing::PrintToString(c.args);
      continue;
    }
    EXPECT_EQ(shell.main_window_shown(), settings) << ::testing::PrintToString(c.args);
    ASSERT_TRUE(shell.explorer()) << ::testing::PrintToString(c.args);
    std::string next = page == "mirror" ? "/files/%3Fview%3Dmirror" : "%26share%3DDocuments/" + page;
    EXPECT_TRUE(shell.explorer()->url.ends_with(next)) << shell.explorer()->url;
  }
}

// The payload is a JSON array of addresses, read as a whole before any is followed. An element
// that is no string or no address, or text after the array, cancels the good links too.
TEST_F(Explorer, DeepLinksAreABatchThatOneBadUrlVoids) {
  auto docs = add_made_folder("Docs", "Documents");
  save();
  std::string link = "tolvane://share?path=" + percent_encode_path((docs.local / "a.txt").string());
  auto with_link = [&](std::string text) {
    // Each search starts again at the beginning, so the loop ends only if the link does not itself
    // contain the word LINK.
    for (auto at = text.find("LINK"); at != std::string::npos; at = text.find("LINK")) text.replace(at, 4, link);
    return text;
  };
  const char* voided[] = {
      "", "[", "{}", "\"LINK\"", "[1]", "[\"pas une adresse\"]", "[\"LINK\", \"pas une adresse\"]",
      "[\"LINK\", 2]", "[\"LINK\"] x", "[\"LINK\"][]",
  };
  for (const char* payload : voided) {
    on_deep_link(*app, with_link(payload));
    app->wait_tasks_idle();
    EXPECT_FALSE(shell.explorer()) << payload;
  }
  // Valid addresses that are no usable share links are passed over without harm to the rest, and
  // spaces around the array are allowed.
  on_deep_link(*app, " [\"https://ailleurs/\", \"tolvane://share?file=x\", \"" + link + "\"] ");
  app->wait_tasks_idle();
  ASSERT_TRUE(shell.explorer());
  EXPECT_TRUE(shell.explorer()->url.ends_with("%26share%3DDocuments/a.txt")) << shell.explorer()->url;
}

}  // namespace
}  // namespace tolvane::desktop
