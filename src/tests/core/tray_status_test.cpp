// What the user sees of the statuses: the tray's line, tooltip, kind and image, the
// notifications each condition gives once, and the menu actions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/core_support.hpp"
#include "core/fake_shell.hpp"
#include "core/menu_actions.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "core/tray_status.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;
using engine::Status;
using engine::SyncState;
using testing::FakeShell;
using testing::TestHome;

// Drives refresh_tray, the menu handlers and tray_animation_step on an App built over a fake
// shell, a fake platform and a clock moved by hand. A status goes in, and the test then reads what
// came out: texts pushed to the menu item, the tooltip, the host's kind and status, delivered
// notifications and image names. The App remembers what it has already announced and when syncing
// began, so the order of refreshes within a test matters. Menu actions may run on workers, hence
// the wait for idle tasks before their results are read.
class RecordingItem final : public MenuItem {
 public:
  void set_text(std::string text) override { texts.push_back(std::move(text)); }
  void set_enabled(bool enabled) override { this->enabled = enabled; }
  std::vector<std::string> texts;
  bool enabled = false;
};

// The App is built with references to the shell and the clock, so both are declared before it and
// outlive it.
struct TrayStatus : ::testing::Test {
  TestHome home;
  ManualClock clock;
  FakeShell shell;
  fake::Fakes fakes{};
  std::unique_ptr<App> app;
  std::shared_ptr<RecordingItem> item = std::make_shared<RecordingItem>();

  TrayStatus() {
    // The platform is moved into the App; the second half of the pair stays here as the handles
    // through which the tests read notifications and opened paths, or change the notifier's
    // answer.
    auto [platform, f] = fake::make_platform();
    fakes = f;
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{}, clock);
    app->host().status_item.set(item);
  }
  // Tasks are drained before the sync is stopped: a pause or resume still on a worker could
  // otherwise start an engine after the stop.
  ~TrayStatus() override {
    app->wait_tasks_idle();
    stop_sync(*app);
  }

  // Drops the ids, so that expectations compare title and body alone; the ids have their own check
  // in EachConditionIsAnnouncedOnce.
  std::vector<Notification> delivered() const {
    std::vector<Notification> out;
    for (const auto& n : fakes.notifier->delivered.items()) out.push_back({n.title, n.body});
    return out;
  }
};

Status make(SyncState state, std::optional<std::string> error = std::nullopt, bool needs_login = false) {
  Status s;
  s.state = state;
  s.last_error = std::move(error);
  s.needs_login = needs_login;
  return s;
}

// Counts pieces, not bytes: repeat("é", 58) is 116 bytes long.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(TrayStatus, LineItemTooltipAndKindFollowTheCombinedStatus) {
  // "🟠 " is two scalars: 58 more make a line of exactly 60, kept whole; "é" is two bytes but one
  // scalar, so a cut counted in bytes would show here.
  std::string exact = repeat("é", 58);
  // With the "🟠 " prefix this makes 82 scalars. The menu item keeps the first 60 (the prefix and
  // 58 x) and adds "…", while the tooltip carries all 82.
  std::string long_error = repeat("x", 80);
  // `line` is the full text expected in the tooltip, `item` the possibly shortened one in the
  // menu.
  struct Case {
    std::optional<Status> status;
    std::string line;
    std::string item;
    TrayKind kind;
  };
  // The order counts at the end of the test: the first view must hold a null snapshot and the last
  // one the paused state. A needed login wins over the blocked state and hides its error text.
  std::vector<Case> cases{
      {std::nullopt, "⚪ Non configuré", "⚪ Non configuré", TrayKind::Idle},
      {make(SyncState::Blocked, "refusé", true), "🔴 Reconnexion nécessaire", "🔴 Reconnexion nécessaire",
       TrayKind::LoginNeeded},
      {make(SyncState::UpToDate), "🟢 À jour", "🟢 À jour", TrayKind::UpToDate},
      {make(SyncState::Syncing), "🔵 Synchronisation…", "🔵 Synchronisation…", TrayKind::Syncing},
      {make(SyncState::Blocked, long_error), "🟠 " + long_error, "🟠 " + repeat("x", 58) + "…", TrayKind::Blocked},
      {make(SyncState::Blocked, exact), "🟠 " + exact, "🟠 " + exact, TrayKind::Blocked},
      {make(SyncState::Blocked), "🟠 Problème de synchro", "🟠 Problème de synchro", TrayKind::Blocked},
      {make(SyncState::Sleeping), "⏹ Arrêté", "⏹ Arrêté", TrayKind::Idle},
      {make(SyncState::Stopped), "⏹ Arrêté", "⏹ Arrêté", TrayKind::Idle},
      {make(SyncState::Paused), "⏸ En pause", "⏸ En pause", TrayKind::Paused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    refresh_tray(*app, c.status);
    ASSERT_FALSE(item->texts.empty());
    EXPECT_EQ(item->texts.back(), c.item);
    EXPECT_EQ(shell.tooltip(), "Tolvane — " + c.line);
    EXPECT_EQ(app->host().tray_state.get(), c.kind);
    EXPECT_EQ(app->host().status.get(), c.status);
  }
  // Each refresh sends the pages a fresh view carrying the combined status.
  auto views = shell.events_named("view");
  ASSERT_EQ(views.size(), cases.size());
  EXPECT_NE(views.back().payload.find("\"snapshot\":{\"state\":\"paused\""), std::string::npos);
  EXPECT_NE(views.front().payload.find("\"snapshot\":null"), std::string::npos);
}

// All steps run on one App, so each expectation depends on what the steps before it left in
// memory.
TEST_F(TrayStatus, EachConditionIsAnnouncedOnce) {
  const Notification error{"🟠 Problème de synchronisation", "disque plein"};
  const Notification login{"🔴 Tolvane déconnecté",
                           "La session a expiré ou le compte a été désactivé. Reconnectez-vous."};
  auto conflict = [](std::string path) {
    return Notification{"⚠️ Conflit Tolvane",
                        "Fichier modifié des deux côtés. Votre version est gardée sous « " + path + " »."};
  };
  Status conflicts = make(SyncState::UpToDate);
  // Entries go in oldest first, while the notifications are expected newest first. The upload at
  // 85 sits between two conflicts to show that other kinds of entry are passed over.
  engine::push_recent(conflicts, engine::RecentKind::Conflict, "a (conflit).txt", 80);
  engine::push_recent(conflicts, engine::RecentKind::Up, "b.txt", 85);
  engine::push_recent(conflicts, engine::RecentKind::Conflict, "c (conflit).txt", 90);
  engine::push_recent(conflicts, engine::RecentKind::Conflict, "d (conflit).txt", 100);
  // A copy, so that the earlier steps keep the list ending at 100; the entry at 120 is then the
  // single one not yet announced.
  Status newer = conflicts;
  engine::push_recent(newer, engine::RecentKind::Conflict, "e (conflit).txt", 120);

  // `expected` holds what this step alone adds, not everything delivered so far.
  struct Step {
    const char* what;
    std::optional<Status> status;
    std::vector<Notification> expected;
  };
  // An error is announced again only after a status without it: "disque plein" twice in a row
  // gives one notification, and a second one once UpToDate has come between. The login notice has
  // its own memory, cleared here by the paused step, whose needs_login is false; it is therefore
  // given again even though the last state is UpToDate.
  std::vector<Step> steps{
      {"a new error", make(SyncState::Blocked, "disque plein"), {error}},
      {"the same error again", make(SyncState::Blocked, "disque plein"), {}},
      {"up to date in between", make(SyncState::UpToDate), {}},
      {"the same error after that", make(SyncState::Blocked, "disque plein"), {error}},
      {"blocked without a text", make(SyncState::Blocked), {}},
      {"three new conflicts, newest first",
       conflicts,
       {conflict("d (conflit).txt"), conflict("c (conflit).txt"), conflict("a (conflit).txt")}},
      {"the same conflicts", conflicts, {}},
      {"one newer conflict", newer, {conflict("e (conflit).txt")}},
      {"nothing configured", std::nullopt, {}},
      {"refused login while blocked", make(SyncState::Blocked, "disque plein", true), {error, login}},
      {"still refused", make(SyncState::Blocked, "disque plein", true), {}},
      {"paused", make(SyncState::Paused), {}},
      {"refused again after a good status", make(SyncState::UpToDate, std::nullopt, true), {login}},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    refresh_tray(*app, step.status);
    auto all = delivered();
    // The fake notifier only accumulates, so the new notifications are those past the count seen
    // after the previous step.
    std::vector<Notification> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    EXPECT_EQ(fresh, step.expected);
    seen = all.size();
  }
  auto notices = fakes.notifier->delivered.items();
  // Without a minimum, the loop below would pass on an empty list.
  ASSERT_GE(notices.size(), 2u);
  for (const auto& n : notices) {
    ASSERT_TRUE(n.id.starts_with("tolvane-"));
    // "tolvane-" is 8 characters long, so the search starts right after it and finds nothing when
    // the rest is digits.
    EXPECT_EQ(n.id.find_first_not_of("0123456789", 8), std::string::npos) << n.id;
  }
}

// One App goes through three situations: notifications turned off, turned on again, then a service
// that cannot show them.
TEST_F(TrayStatus, NotificationsFollowThePreferenceAndTheServiceAnswer) {
  save_app_prefs(AppPrefs{.notifications = false});
  refresh_tray(*app, make(SyncState::Blocked, "un"));
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(shell.tray_messages().empty());

  // The memory moved on all the same: the same text is not announced when notifications return.
  save_app_prefs(AppPrefs{});
  refresh_tray(*app, make(SyncState::Blocked, "un"));
  EXPECT_TRUE(delivered().empty());

  // A service that cannot show it: the tray's own message.
  fakes.notifier->answer = NotifyAuthorization::NotDetermined;
  // The text has to be a new one: "un" is already remembered and would give no message by either
  // route.
  refresh_tray(*app, make(SyncState::Blocked, "deux"));
  EXPECT_TRUE(delivered().empty());
  using Message = std::pair<std::string, std::string>;
  EXPECT_EQ(shell.tray_messages(), (std::vector<Message>{{"🟠 Problème de synchronisation", "deux"}}));
}

TEST_F(TrayStatus, APassOfAnInstantAnimatesForAtLeastOnePointTwoSeconds) {
  TrayAnimation animation;
  // Reads first and advances afterwards, so the first call after a refresh sees the same instant
  // as that refresh.
  auto step = [&] {
    TrayStep s = tray_animation_step(*app, animation);
    clock.advance(kTrayFramePeriod);
    return s;
  };
  // Before anything: the idle image once, then nothing to do and no animation.
  EXPECT_EQ(step().image, "idle");
  TrayStep quiet = step();
  // An empty image means that the tray keeps the one it has.
  EXPECT_EQ(quiet.image, "");
  EXPECT_FALSE(quiet.animating);

  int changes = shell.tray_kind_changes();
  refresh_tray(*app, make(SyncState::Syncing));
  EXPECT_EQ(shell.tray_kind_changes(), changes + 1);
  refresh_tray(*app, make(SyncState::Syncing));  // the same kind: the shell is not asked again
  EXPECT_EQ(shell.tray_kind_changes(), changes + 1);
  EXPECT_EQ(step().image, "frame-1");
  // The status is good again after a single frame period, yet the frames must go on: the state
  // alone does not end the animation.
  refresh_tray(*app, make(SyncState::UpToDate));

  std::vector<std::string> images{"frame-1"};
  for (;;) {
    TrayStep s = step();
    images.push_back(s.image);
    if (!s.animating) break;
    // Turns an animation that never ends into a failure instead of a hang.
    ASSERT_LT(images.size(), 20u);
  }
  // Six frames over the 1.2 s since the first syncing refresh, then the up-to-date image once.
  EXPECT_EQ(images, (std::vector<std::string>{"frame-1", "frame-2", "frame-3", "frame-4", "frame-5", "frame-6",
                                              "up-to-date"}));
  // The start time is cleared with the animation, so a later sync gets its own full run.
  EXPECT_EQ(app->host().sync_started.get(), std::nullopt);
  EXPECT_EQ(step().image, "");

  refresh_tray(*app, make(SyncState::Stopped));
  EXPECT_EQ(step().image, "idle");
}

// Menu bar ids carry the "app:" prefix and tray ids do not. Each handler ignores the other's form,
// so an event that reached both would still act once.
TEST_F(TrayStatus, MenuItemsReachTheirActionsOnceWhicheverHandlerGetsThem) {
  struct Case {
    std::string id;
    bool menu_bar;  // given to the menu bar's handler, else to the tray's
    int windows_shown;
  };
  std::vector<Case> cases{
      {"settings", false, 1},     {"app:settings", true, 1}, {"update", false, 1},
      {"app:update", true, 1},    {"settings", true, 0},     {"app:settings", false, 0},
      {"status", false, 0},       {"acc-sub", false, 0},     {"acc-usage", false, 0},
      {"app:status", true, 0},    {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The shell's count runs over the whole test, so each case is measured as a difference.
    int before = shell.main_window_shown();
    if (c.menu_bar) {
      on_app_menu_event(*app, c.id);
    } else {
      on_tray_menu_event(*app, c.id);
    }
    app->wait_tasks_idle();
    EXPECT_EQ(shell.main_window_shown() - before, c.windows_shown);
  }
  // None of the ids above, unknown and empty ones included, may end the program.
  EXPECT_EQ(shell.quit_status(), std::nullopt);

  // "open" with one folder shows it; the quit item stops the engines and ends with status 0.
  ClientConfig config;
  config.server = "http://127.0.0.1:9";
  config.device_id = "poste";
  config.folders.push_back(SyncFolder{"0123456789ab", home.path() / "Tolvane", "", {}});
  // The menu action receives only the App and an id, so the folder to open has to come from the
  // saved configuration.
  ASSERT_TRUE(save_config(config));
  std::filesystem::create_directories(home.path() / "Tolvane");  // a folder that is gone is not opened
  handle_menu_event(*app, "open");
  app->wait_tasks_idle();  // the opener starts a program: on a worker
  EXPECT_EQ(fakes.opener->paths.items(), std::vector<std::filesystem::path>{home.path() / "Tolvane"});
  on_tray_menu_event(*app, "quit");
  app->wait_tasks_idle();
  EXPECT_EQ(shell.quit_status(), 0);
}

TEST_F(TrayStatus, ThePauseItemWithoutConfigurationTellsTheErrorAndTwiceInARowPausesThenResumes) {
  handle_menu_event(*app, "pause");
  app->wait_tasks_idle();
  // Loading again yields the very error the action met, so its text is not repeated here.
  auto no_config = load_config();
  ASSERT_FALSE(no_config);
  EXPECT_EQ(delivered(), (std::vector<Notification>{{"Tolvane", no_config.error().render_plain()}}));

  tolvane::testing::TestServer server;
  ASSERT_TRUE(server.start());
  ClientConfig config = testing::signed_in(server);
  ASSERT_TRUE(config.device_id);
  config.folders.push_back(SyncFolder{"0123456789ab", home.path() / "Tolvane", "", {}});
  ASSERT_TRUE(save_config(config));

  // One item does both: the saved paused_since decides whether a press pauses or resumes. Pausing
  // also empties the engine channels and tells the server with a "paused" heartbeat.
  handle_menu_event(*app, "pause");
  app->wait_tasks_idle();
  EXPECT_TRUE(load_config()->paused_since);
  EXPECT_EQ(item->texts.back(), "⏸ En pause");
  EXPECT_TRUE(app->host().engine_tx.get().empty());
  EXPECT_EQ(testing::heartbeat_states(server, config), std::vector<std::string>{"paused"});

  handle_menu_event(*app, "pause");
  app->wait_tasks_idle();
  EXPECT_FALSE(load_config()->paused_since);
  EXPECT_EQ(app->host().engine_tx.get().size(), 1u);
  // The server is local to this test and is destroyed before the fixture's destructor runs, so the
  // resumed engine is stopped while its server still answers.
  stop_sync(*app);
}

}  // namespace
}  // namespace tolvane::desktop
