// The program's side of self-update: state, publications, checks, the loop, the download and the
// installation, against the local test server over HTTPS with a key of the run, on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "core/app.hpp"
#include "core/commands/update_commands.hpp"
#include "core/core_support.hpp"
#include "core/fake_shell.hpp"
#include "core/notify.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "core/update_support.hpp"
#include "core/updates.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tolvane::testing::ServerOptions;
using tolvane::testing::TestServer;
using tolvane::testing::UpdateFileOptions;
using testing::FakeShell;
using testing::SigningKey;
using testing::TestHome;
using testing::eventually;

// Stands in for the tray's update entry and remembers the last text and enabled flag it was given.
// The update code may write from a background thread while the test reads, so each access takes
// the mutex, and get() copies both values under one lock so that the pair belongs together.
class UpdateMenuItem final : public MenuItem {
 public:
  void set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void set_enabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  std::pair<std::string, bool> get() const {
    std::lock_guard lock(mutex_);
    return {text_, enabled_};
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_ = true;
};

// Each test works on one App whose collaborators live in this fixture. The update state and
// settings are reached without the App, so they outlive it: the constructor and destructor both
// reset them, or one test would start in the phase where another stopped.
struct Updates : ::testing::Test {
  TestHome home;
  TestServer server{ServerOptions{.tls = true}};
  SigningKey key;
  ManualClock clock;
  FakeShell shell;
  fake::Fakes fakes{};
  std::unique_ptr<App> app;
  TempDir programs;
  fs::path exe;
  std::shared_ptr<UpdateMenuItem> item = std::make_shared<UpdateMenuItem>();
  CommandBodies commands;

  // The server has to be running before use(), which puts its base URL and certificate into the
  // settings. The settings and an idle state are in place before the App exists, and the menu item
  // is attached before any check can write to it.
  Updates() {
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(key.ok());
    exe = testing::old_program(programs.path());
    use(exe);
    reset_update_state();
    auto [platform, f] = fake::make_platform();
    fakes = f;
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{{"tolvane-desktop", "--background"}, {}}, clock);
    app->host().update_item.set(item);
    register_update_commands(commands);
  }
  // Engines and background tasks work on the App, so they are ended before it is freed. Only then
  // are the shared state and settings put back, when no task is left that could write to them
  // again.
  ~Updates() override {
    stop_sync(*app);
    app->wait_tasks_idle();
    app.reset();
    reset_update_state();
    use_update_settings(builtin_update_settings());
  }

  // Replaces the process-wide update settings. Tests call it again in mid-course to move only the
  // program's path: a path in an absent folder makes an installation fail, and the real one lets
  // the next attempt succeed.
  void use(const fs::path& executable) {
    UpdateSettings s;
    s.updater.endpoints = {server.base_url() + "/updates/tolvane/latest.json"};
    s.updater.pubkey = key.pubkey();
    s.updater.current_version = "0.1.25";
    s.updater.ca_file = server.certificate_file().string();
    s.executable = executable;
    // The new program is started at once rather than after this process ends, which lets a test
    // look for its "started" file while still running.
    s.start_after_exit = false;
    use_update_settings(s);
  }
  // Offers `version` on the built-in endpoint; answers the package.
  std::string offer(const std::string& version, UpdateFileOptions options = {}) {
    // The filler brings the package above 200 KiB, so that a small chunk size splits the download
    // into many pieces. It follows the program text, which is why tests compare an installed file
    // with starts_with.
    std::string bytes = testing::new_program(version) + std::string(200 * 1024, '#') + "\n";
    std::string name = "tolvane-" + version;
    server.set_update_file(name, bytes, options);
    // The signature covers exactly the bytes served. The manifest keeps one fixed name, so a
    // second offer replaces the first, while each package stays available under the name of its
    // version.
    server.set_update_file("tolvane/latest.json",
                           testing::manifest(version, server.base_url() + "/updates/" + name, key.sign(bytes)));
    return bytes;
  }
  // Calls the command body directly, as the main window would. A failed command is recorded and
  // answered as a plain string, so the caller's comparison fails too instead of reading a value
  // that is not there.
  nlohmann::ordered_json run(const std::string& command) {
    auto out = commands.at(command)(*app, Caller{"main", "tolvane://localhost/"}, CommandArgs{});
    EXPECT_TRUE(out);
    return out ? out->value() : nlohmann::ordered_json("échec");
  }
  // Gives the published states in order, oldest first, since the last clear_events(). Tests clear
  // the events just before the step they look at, so that indexes count from that step.
  std::vector<json> states() const {
    std::vector<json> out;
    for (const auto& e : shell.events_named("update-state")) out.push_back(json::parse(e.payload));
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& s : states()) out.push_back(s["phase"]);
    return out;
  }
  json last_view() const { return json::parse(shell.events_named("view").back().payload); }
  std::size_t manifest_requests() const { return server.requests("GET", "/updates/tolvane/latest.json").size(); }
  // Whether notifications reach the fake service (notify is built beside this code).
  bool notifications_delivered() {
    // Sends one notice and sees whether the fake received it. The probe stays in the delivered
    // list, but announcements() counts by title and so passes over it.
    auto before = fakes.notifier->delivered.size();
    notify(*app, "sonde", "sonde");
    bool delivered = fakes.notifier->delivered.size() > before;
    if (!delivered) std::fprintf(stderr, "notify ne livre rien : vérifications des notifications sautées\n");
    return delivered;
  }
  std::size_t announcements() const {
    std::size_t n = 0;
    for (const auto& notice : fakes.notifier->delivered.items()) n += notice.title == "Mise à jour d'Tolvane disponible";
    return n;
  }
  // Runs `f` on a thread of its own while the test moves the clock.
  template <class F>
  std::jthread in_background(F f) {
    return std::jthread([f] { f(); });
  }
  // Plays the five seconds before the restart. Each advance waits until the installation is
  // blocked on the countdown: if the clock moved first, the wait would take its deadline from the
  // later time and this second would never pass for it. The installation must therefore run on
  // another thread.
  void count_down() {
    for (int n = 5; n >= 1; --n) {
      ASSERT_TRUE(clock.wait_for_waiters(1, kUpdateCountdownTag));
      clock.advance(1s);
    }
  }
  // Takes the state from a fresh offer to "ready". The check has to come first, as it is what
  // makes the version known to the download.
  void download_offer(const std::string& version) {
    offer(version);
    check_for_update(*app);
    update_download(*app);
    ASSERT_EQ(update_state_snapshot().phase, "ready") << update_state_json(update_state_snapshot());
  }
};

// The comparison is on the serialized text, so it also fixes the order of the keys and the use of
// null for what is not known yet. The command must answer the same text as the direct call.
TEST_F(Updates, BeforeAnyActivityTheStateIsIdle) {
  const char* idle =
      R"({"phase":"idle","version":null,"notes":null,"downloaded":0,"total":null,"countdown":null,"message":null})";
  EXPECT_EQ(update_state_json(update_state_snapshot()), idle);
  EXPECT_EQ(run("update_state").dump(), idle);
  EXPECT_FALSE(update_busy());
}

// The version on offer equals current_version, 0.1.25, so it is not newer. The state and the menu
// then name the installed version, and the view offers nothing.
TEST_F(Updates, AServerWithoutANewerVersionReadsUpToDate) {
  offer("0.1.25");
  EXPECT_EQ(run("update_check"), nullptr);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "uptodate"}));
  EXPECT_EQ(states().back()["version"], "0.1.25");
  EXPECT_EQ(item->get(), std::pair(std::string("Tolvane est à jour (0.1.25)"), false));
  EXPECT_EQ(last_view()["update_available"], nullptr);
  // Without a client configuration only the built-in endpoint is asked.
  EXPECT_EQ(manifest_requests(), 1u);
  // Counts requests of every kind, so a call to any other address of the server would show here.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Updates, TheMenuItemChecksOnlyWhileNothingHasHappenedYet) {
  offer("0.1.25");
  menu_update_task(*app);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "uptodate"}));
  // The phase is now "uptodate" and no longer "idle", so the second click neither asks the server
  // nor publishes: one request and two states remain the totals.
  menu_update_task(*app);
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(phases().size(), 2u);
}

// Nothing is served at the built-in address, so the check goes on to the configured server. Both
// endpoints are on the same test server and differ only in their path.
TEST_F(Updates, TheConfiguredServersManifestIsAskedAfterTheBuiltInOne) {
  auto config = testing::signed_in(server);
  // The trailing slash must not end up doubled in the address: the second request is expected at
  // /updates/latest.json, not //updates/latest.json.
  config.server += "/";
  ASSERT_TRUE(save_config(config));
  std::string bytes = testing::new_program("0.2.0");
  server.set_update_file("tolvane-0.2.0", bytes);
  server.set_update_manifest(testing::manifest("0.2.0", server.base_url() + "/updates/tolvane-0.2.0", key.sign(bytes),
                                               "Ligne 1\nLigne 2"));
  // This command answers an empty string where update_check answers null, though both publish the
  // same states.
  EXPECT_EQ(run("check_update"), "");
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(states().back()["version"], "0.2.0");
  EXPECT_EQ(states().back()["notes"], "Ligne 1\nLigne 2");
  EXPECT_EQ(item->get(), std::pair(std::string("Mise à jour 0.2.0 disponible…"), true));
  EXPECT_EQ(last_view()["update_available"], "0.2.0");
  EXPECT_EQ(app->host().update_available.get(), "0.2.0");
  auto asked = server.requests("GET", "/updates/*");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, "/updates/tolvane/latest.json");
  EXPECT_EQ(asked[1].path, "/updates/latest.json");
}

// One configured address without TLS is enough to refuse the whole check. The built-in endpoint
// offers a valid 0.2.0 over HTTPS, yet it receives no request either, so the addresses are judged
// before the first one is asked.
TEST_F(Updates, APlainHttpServerMakesEveryCheckEndInError) {
  offer("0.2.0");
  TestServer plain;
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(save_config(testing::signed_in(plain)));
  for (const char* command : {"check_update", "install_update", "update_check"}) {
    // Each command has to produce its own "checking" and "error" pair, so the events of the
    // previous one are dropped.
    shell.clear_events();
    run(command);
    ASSERT_EQ(phases(), (std::vector<std::string>{"checking", "error"})) << command;
    std::string message = states().back()["message"];
    EXPECT_TRUE(message.starts_with("Vérification impossible : adresse de mise à jour refusée, seul HTTPS est permis"))
        << message;
  }
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_TRUE(plain.requests("GET", "/updates/*").empty());
}

// The manual clock stands still during the download, so the throttle never comes due and only the
// first and last states are published. Without a Content-Length the total starts as null; at the
// end it is taken from the bytes received.
TEST_F(Updates, ADownloadWithinOneInstantPublishesNoProgress) {
  std::string bytes = offer("0.2.0", UpdateFileOptions{.content_length = false, .chunk = 16 * 1024});
  check_for_update(*app);
  shell.clear_events();
  run("update_download");
  auto s = states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], json::parse(R"({"phase":"downloading","version":"0.2.0","notes":"Corrections diverses",)"
                              R"("downloaded":0,"total":null,"countdown":null,"message":null})"));
  EXPECT_EQ(s[1]["phase"], "ready");
  EXPECT_EQ(s[1]["downloaded"], bytes.size());
  EXPECT_EQ(s[1]["total"], bytes.size());
  EXPECT_EQ(item->get(), std::pair(std::string("Mise à jour 0.2.0 disponible…"), true));
}

// The interval is counted from the last publication and must be exceeded, not just reached. After
// 151 ms is published, 301 ms is exactly 150 later and is refused, while 302 ms is 151 later and
// passes. Asking again at 302 ms finds 0 ms elapsed.
TEST(UpdateProgress, PublishesOnlyWhenMoreThan150msHavePassed) {
  SteadyTime t0{};
  ProgressThrottle throttle(t0);
  struct Step {
    std::chrono::milliseconds at;
    bool due;
  };
  for (auto [at, due] : std::initializer_list<Step>{{0ms, false}, {150ms, false}, {151ms, true}, {301ms, false},
                                                    {302ms, true}, {302ms, false}, {1000ms, true}})
    EXPECT_EQ(throttle.due(t0 + at), due) << at.count();
}

TEST_F(Updates, ProgressWithoutAContentLengthHasNoTotal) {
  // On the real clock: chunks 80 ms apart.
  FakeShell real_shell;
  auto [platform, f] = fake::make_platform();
  App real(real_shell, std::move(platform), LaunchArgs{}, Clock::real());
  // The package is over 204800 bytes, so chunks of 24576 bytes make at least nine. Two pauses of
  // 80 ms give 160 ms, just above the throttle's 150, which leaves time for several publications
  // before the end.
  std::string bytes = offer("0.2.0", UpdateFileOptions{.content_length = false, .chunk = 24 * 1024, .pace = 80ms});
  check_for_update(real);
  update_download(real);
  std::vector<json> progress;
  for (const auto& e : real_shell.events_named("update-state")) {
    auto s = json::parse(e.payload);
    // The state with 0 bytes announces the start of the download and is not progress, so it is
    // left out.
    if (s["phase"] == "downloading" && s["downloaded"] != 0) progress.push_back(s);
  }
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& s : progress) {
    EXPECT_EQ(s["total"], nullptr);
    // Each publication must report more bytes than the one before, which also rules out publishing
    // the same count twice.
    EXPECT_GT(s["downloaded"].get<std::uint64_t>(), last);
    EXPECT_LE(s["downloaded"].get<std::uint64_t>(), bytes.size());
    last = s["downloaded"];
  }
  EXPECT_EQ(update_state_snapshot().phase, "ready");
}

// Three ways to fail after a successful check: the package is missing, its signature was made over
// other bytes, or it was signed with a key other than the configured one. The check passes in all
// three, so the manifest alone does not reveal the problem.
TEST_F(Updates, AFailedDownloadEndsInErrorAndLeavesTheProgramAlone) {
  SigningKey other;
  struct Case {
    std::function<void()> serve;
    std::string message;
  };
  std::string package = testing::new_program("0.2.0");
  std::string url = server.base_url() + "/updates/tolvane-0.2.0";
  for (const auto& c : std::vector<Case>{
           {[&] { server.set_update_file("tolvane/latest.json", testing::manifest("0.2.0", url + "-absent", key.sign(package))); },
            "Téléchargement impossible : `Download request failed with status: 404 Not Found`"},
           {[&] { server.set_update_file("tolvane/latest.json", testing::manifest("0.2.0", url, key.sign(package + "!"))); },
            "Téléchargement impossible : signature du paquet invalide"},
           {[&] { server.set_update_file("tolvane/latest.json", testing::manifest("0.2.0", url, other.sign(package))); },
            "Téléchargement impossible : le paquet est signé par une autre clé"},
       }) {
    // The same good package is served in each round, so what makes a round fail is its manifest
    // alone.
    server.set_update_file("tolvane-0.2.0", package);
    c.serve();
    check_for_update(*app);
    shell.clear_events();
    update_download(*app);
    ASSERT_EQ(phases(), (std::vector<std::string>{"downloading", "error"}));
    json s = states().back();
    EXPECT_EQ(s["version"], "0.2.0");
    // The version survives the error but the notes do not, and the menu goes back to its disabled
    // up-to-date text.
    EXPECT_EQ(s["notes"], nullptr);
    EXPECT_TRUE(s["message"].get<std::string>().starts_with(c.message)) << s["message"];
    EXPECT_EQ(item->get(), std::pair(std::string("Tolvane est à jour (0.1.25)"), false));
    // Nothing to install.
    shell.clear_events();
    // A failed download leaves no package behind, so the installation returns without publishing a
    // state. Called directly, it would block the test if it ever reached the countdown.
    update_install(*app);
    EXPECT_TRUE(states().empty());
    // The program in place must still have the content it had before any update, byte for byte.
    EXPECT_EQ(testing::read_text(exe), testing::read_text("/usr/bin/true"));
  }
}

// Chunks of 64 KiB split the package into at least four, 150 ms apart, which leaves a window for
// the calls below. The manual clock stays still, so no progress is published and any additional
// event would come from those calls.
TEST_F(Updates, ACheckOrADownloadWhileADownloadRunsChangesNothing) {
  offer("0.2.0", UpdateFileOptions{.chunk = 64 * 1024, .pace = 150ms});
  check_for_update(*app);
  auto download = in_background([this] { update_download(*app); });
  ASSERT_TRUE(eventually([] { return update_state_snapshot().phase == "downloading"; }));
  auto before = shell.events_named("update-state").size();
  EXPECT_TRUE(update_busy());
  EXPECT_EQ(run("update_check"), nullptr);
  update_download(*app);
  EXPECT_EQ(shell.events_named("update-state").size(), before);
  // The running download must end normally: the refused calls neither stop it nor alter its
  // result.
  download.join();
  EXPECT_EQ(update_state_snapshot().phase, "ready");
}

TEST_F(Updates, InstallingWithoutARunningPassCountsDownAndRestartsIntoTheNewProgram) {
  download_offer("0.2.0");
  // A folder that needs a new login does not make the installation wait.
  app->host().tray_state.set(TrayKind::LoginNeeded);
  shell.clear_events();
  // The installation blocks on the clock during the countdown, so it needs a thread of its own
  // while the test moves the time.
  auto install = in_background([this] { EXPECT_EQ(run("update_install"), nullptr); });
  count_down();
  install.join();
  auto s = states();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0]["phase"], "installing");
  EXPECT_EQ(s[0]["message"], "Installation…");
  EXPECT_EQ(s[0]["countdown"], nullptr);
  EXPECT_EQ(s[0]["version"], "0.2.0");
  EXPECT_EQ(s[0]["downloaded"], s[0]["total"]);
  for (int n = 5; n >= 1; --n) {
    // The first state has no countdown, so 5 is found at index 1 and 1 at index 5.
    const json& step = s[6 - n];
    EXPECT_EQ(step["phase"], "installing");
    EXPECT_EQ(step["countdown"], n);
    EXPECT_EQ(step["message"], "Tolvane 0.2.0 est installé. Redémarrage dans " + std::to_string(n) + " s…");
  }
  EXPECT_TRUE(testing::read_text(exe).starts_with(testing::new_program("0.2.0")));
  // The new program records the arguments it was started with. The App was launched with
  // --background, which therefore has to be passed on across the restart.
  EXPECT_TRUE(eventually([&] { return testing::read_text(programs.path() / "started") == "--background\n"; }));
  EXPECT_EQ(shell.quit_status(), 0);
}

// The tray is left on Syncing throughout, so only the limit ends the wait: 60 turns of 5 s, or 300
// s. The 66 states are 60 of "waiting", one "installing" without a countdown and five with one.
TEST_F(Updates, APassThatNeverEndsIsWaitedFor60TimesThenTheInstallationGoesOn) {
  download_offer("0.2.0");
  app->host().tray_state.set(TrayKind::Syncing);
  shell.clear_events();
  auto install = in_background([this] { update_install(*app); });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1, kUpdateSyncWaitTag));
    clock.advance(5s);
  }
  count_down();
  install.join();
  auto p = phases();
  ASSERT_EQ(p.size(), 66u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(p[i], "waiting");
    EXPECT_EQ(states()[i]["message"], "En attente de la fin de la synchronisation…");
  }
  EXPECT_EQ(p[60], "installing");
  EXPECT_TRUE(eventually([&] { return fs::exists(programs.path() / "started"); }));
  EXPECT_EQ(shell.quit_status(), 0);
}

TEST_F(Updates, AFailedInstallationReportsErrorStartsSynchronisationAgainAndKeepsThePackage) {
  // The download comes before the configuration is saved: with a plain HTTP server configured, a
  // check would end in error. The installation further down needs no new check, as its package is
  // ready.
  download_offer("0.2.0");
  TestServer plain;
  ASSERT_TRUE(plain.start());
  auto config = testing::signed_in(plain);
  fs::path local = home.path() / "Tolvane";
  config.folders.push_back(SyncFolder{folder_id(local), local, "", {}});
  ASSERT_TRUE(save_config(config));
  start_sync(*app);
  ASSERT_EQ(app->host().engine_tx.get().size(), 1u);
  // The first pass is over: the installation does not wait.
  ASSERT_TRUE(clock.wait_for_waiters(1, engine::kRunLoopWaitTag));
  ASSERT_TRUE(eventually([&] { return app->host().tray_state.get() != TrayKind::Syncing; }));

  use(programs.path() / "absent" / "tolvane-desktop");
  shell.clear_events();
  update_install(*app);
  ASSERT_EQ(phases(), (std::vector<std::string>{"installing", "error"}));
  json s = states().back();
  EXPECT_EQ(s["version"], "0.2.0");
  EXPECT_TRUE(s["message"].get<std::string>().starts_with("Installation impossible : ")) << s["message"];
  // The engine list is filled again in the background, hence the polling. The program must not
  // have asked to quit, since nothing was replaced.
  EXPECT_TRUE(eventually([&] { return app->host().engine_tx.get().size() == 1; }));
  EXPECT_EQ(shell.quit_status(), std::nullopt);

  // The package is still there: the installation may be asked for again, once the new first
  // pass is over.
  ASSERT_TRUE(clock.wait_for_waiters(1, engine::kRunLoopWaitTag));
  ASSERT_TRUE(eventually([&] { return app->host().tray_state.get() != TrayKind::Syncing; }));
  use(exe);
  // This time the installation reaches the countdown, so it runs in the background. No second
  // download is needed, because the 0.2.0 package was kept.
  auto install = in_background([this] { update_install(*app); });
  count_down();
  install.join();
  EXPECT_TRUE(testing::read_text(exe).starts_with(testing::new_program("0.2.0")));
  EXPECT_TRUE(eventually([&] { return fs::exists(programs.path() / "started"); }));
  EXPECT_EQ(shell.quit_status(), 0);
}

TEST_F(Updates, AnInstallationPutsInOnlyAPackageOfTheVersionOnOffer) {
  download_offer("0.2.0");
  // A failed installation keeps the 0.2.0 package; the loop then finds 0.2.1.
  use(programs.path() / "absent" / "tolvane-desktop");
  // Returns without a countdown, as replacing the program fails first. The phase is then "error"
  // and not "ready", so the loop turn below is free to ask for a newer version.
  update_install(*app);
  ASSERT_EQ(update_state_snapshot().phase, "error");
  offer("0.2.1");
  update_loop_turn(*app);
  ASSERT_EQ(update_state_snapshot().version, "0.2.1");

  use(exe);
  shell.clear_events();
  auto install = in_background([this] { update_install(*app); });
  count_down();
  install.join();
  auto p = phases();
  // The kept 0.2.0 package does not match the 0.2.1 on offer, so the installation first downloads
  // the right one, exactly once, and only then goes on.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[0], "downloading");
  EXPECT_EQ(p[1], "ready");
  EXPECT_EQ(states()[1]["version"], "0.2.1");
  EXPECT_TRUE(testing::read_text(exe).starts_with(testing::new_program("0.2.1")));
  EXPECT_EQ(server.requests("GET", "/updates/tolvane-0.2.1").size(), 1u);
  EXPECT_TRUE(eventually([&] { return fs::exists(programs.path() / "started"); }));
}

TEST_F(Updates, TheLoopAnnouncesEachVersionOnceAndLeavesAReadyPackageAlone) {
  bool counted = notifications_delivered();
  offer("0.2.0");
  update_loop_turn(*app);
  // The second turn publishes "available" again but must not notify again, as 0.2.0 has already
  // been announced. Unlike a command, a loop turn publishes no "checking" state.
  update_loop_turn(*app);
  EXPECT_EQ(phases(), (std::vector<std::string>{"available", "available"}));
  if (counted) {
    EXPECT_EQ(announcements(), 1u);
  }
  offer("0.2.1");
  update_loop_turn(*app);
  EXPECT_EQ(states().back()["version"], "0.2.1");
  if (counted) {
    EXPECT_EQ(announcements(), 2u);
    EXPECT_EQ(fakes.notifier->delivered.items().back().body,
              "La version 0.2.1 est prête à être téléchargée : ouvrez Tolvane pour l'installer.");
  }
  // Automatic updates off: the updater is not asked.
  auto asked = manifest_requests();
  save_app_prefs(AppPrefs{.auto_update = false});
  update_loop_turn(*app);
  EXPECT_EQ(manifest_requests(), asked);
  // A ready package is left alone.
  save_app_prefs(AppPrefs{});
  update_download(*app);
  ASSERT_EQ(update_state_snapshot().phase, "ready");
  // Asking again could replace the version on offer while its package waits to be installed, so
  // the number of requests must not change.
  update_loop_turn(*app);
  EXPECT_EQ(manifest_requests(), asked);
  // An error of the loop is kept to itself.
  server.set_update_file("tolvane/latest.json", "illisible");
  // The state goes back to idle first: with a ready package the turn would not ask at all, and the
  // unreadable manifest would prove nothing.
  reset_update_state();
  shell.clear_events();
  update_loop_turn(*app);
  EXPECT_TRUE(states().empty());
}

// The loop waits before its first check, so no request may exist at the start. It registers its
// next wait only after a turn is finished, so waiting for that waiter also makes the request count
// reliable.
TEST_F(Updates, TheLoopChecksAfter60SecondsAndThenEveryHour) {
  offer("0.2.0");
  SteadyTime start = clock.now();
  spawn_update_loop(*app);
  ASSERT_TRUE(clock.wait_for_waiters(1, kUpdateLoopWaitTag));
  EXPECT_EQ(clock.earliest_deadline(kUpdateLoopWaitTag), start + 60s);
  EXPECT_EQ(manifest_requests(), 0u);
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_for_waiters(1, kUpdateLoopWaitTag));
  // The hour counts from the end of the first turn. The clock stood still during that turn, so the
  // deadline is exactly 3660 s after the start.
  EXPECT_EQ(clock.earliest_deadline(kUpdateLoopWaitTag), start + 60s + 3600s);
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(update_state_snapshot().phase, "available");
  clock.advance(3600s);
  ASSERT_TRUE(clock.wait_for_waiters(1, kUpdateLoopWaitTag));
  EXPECT_EQ(manifest_requests(), 2u);
}

}  // namespace
}  // namespace tolvane::desktop
