/*
 * Checks what the application does once the server refuses its login. With a readable
 * configuration it first asks the server whether this computer must be wiped, and signs in again
 * with the remembered password if not; without one it goes straight to the sign-in. Refusal sets
 * up the remembered login, and Wipe adds folders, saved engine states and a configuration on disk.
 * The work runs in the application's tasks, so the tests call settle() before they count requests
 * or look at files. Time moves only when a test advances the manual clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app.hpp"
#include "core/signed_in_core.hpp"
#include "core/notify.hpp"
#include "core/prefs.hpp"
#include "core/reconnect.hpp"
#include "core/supervision.hpp"
#include "core/tray_status.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;
using testing::FakeShell;
using testing::TestHome;

// Token and device id are fixed values that the previous configuration doesn't have, so the test
// can tell what came from the answer.
LoginResponse answer(std::string login, std::string instance) {
  LoginResponse r;
  r.token = "jeton";
  r.user.login = std::move(login);
  r.device_id = "poste-2";
  r.instance_id = std::move(instance);
  return r;
}

// Logins are compared without regard to case, so "Marie" and "marie" are one account. Another
// account or another instance drops the folders, which would otherwise be synchronised with
// someone else's files.
TEST(ReconnectedConfig, FoldersStayOnlyWithTheSameAccountOnTheSameInstance) {
  ClientConfig previous;
  previous.server = "https://s";
  previous.login = "Marie";
  previous.instance_id = "i1";
  previous.folders = {SyncFolder{"abc", "/home/m/Tolvane", "", {}}};
  previous.full_interval_secs = 60;
  previous.paused_since = 1700000000;
  previous.excludes = {"*.tmp"};
  const Prefs prefs{"s", "marie", "Portable", true};
  struct Case {
    const char* what;
    std::optional<ClientConfig> previous;
    LoginResponse answer;
    bool folders_kept;
  };
  const Case cases[] = {
      {"même compte, casse différente", previous, answer("marie", "i1"), true},
      {"autre compte", previous, answer("jean", "i1"), false},
      {"autre instance", previous, answer("marie", "i2"), false},
      {"sans configuration précédente", std::nullopt, answer("marie", "i1"), false},
  };
  for (const auto& c : cases) {
    ClientConfig made = reconnected_config("https://s", prefs, c.answer, c.previous);
    EXPECT_EQ(made.server, "https://s") << c.what;
    // The login is spelled as the server answered it: "marie", even where the previous
    // configuration had "Marie".
    EXPECT_EQ(made.login, c.answer.user.login) << c.what;
    EXPECT_EQ(made.token, "jeton") << c.what;
    EXPECT_EQ(made.device_id, "poste-2") << c.what;
    EXPECT_EQ(made.instance_id, c.answer.instance_id) << c.what;
    EXPECT_EQ(made.device_name, "Portable") << c.what;
    EXPECT_EQ(made.folders.size(), c.folders_kept ? 1u : 0u) << c.what;
    EXPECT_FALSE(made.sync) << c.what;
    EXPECT_TRUE(made.unsynced.empty()) << c.what;
    // Interval, pause and excludes belong to the computer rather than to the account: they carry
    // over even when the folders are dropped. With no previous configuration they take their
    // defaults.
    if (c.previous) {
      EXPECT_EQ(made.full_interval_secs, 60u) << c.what;
      EXPECT_EQ(made.paused_since, 1700000000) << c.what;
      EXPECT_EQ(made.excludes, std::vector<std::string>{"*.tmp"}) << c.what;
    } else {
      EXPECT_EQ(made.full_interval_secs, 300u);
      EXPECT_EQ(made.paused_since, std::nullopt);
      EXPECT_EQ(made.excludes, default_excludes());
    }
  }
}

// The core on a manual clock against the local test server; "marie" signed in on "Portable",
// her login and password remembered.
struct Refusal : testing::SignedInCore {
  // The remembered server ends in a slash on purpose: the password is filed under that exact
  // spelling, while the configuration made by a sign-in holds the normalised address. No
  // configuration is saved here, so refused() takes its second branch until a sign-in or a derived
  // fixture writes one.
  Refusal() {
    config.device_name = "Portable";
    save_prefs(Prefs{server.base_url() + "/", "marie", "Portable", true});
    (void)fakes.credentials->set_password(server.base_url() + "/", "marie", "secret");
  }

  // What the status application does at a refresh that finds the login refused.
  void refused() {
    if (auto read = try_load_config()) {
      // The task outlives this call, so it owns the configuration it was given; mutable is what
      // lets the lambda move it on instead of copying it.
      app->spawn([this, read = std::move(*read)](std::stop_token) mutable { remote_wipe_task(*app, std::move(read)); });
    } else {
      try_auto_reconnect(*app);
    }
  }
  std::size_t logins() { return server.requests("POST", "/api/auth/login").size(); }
  // Without this wait, a count of requests could be read while a sign-in is still under way.
  void settle() { app->wait_tasks_idle(); }
};

TEST_F(Refusal, OneAutomaticSignInPer300SecondsOnTheMonotonicClock) {
  // No configuration to read: the refusal goes straight to the sign-in.
  refused();
  settle();
  ASSERT_EQ(logins(), 1u);
  auto saved = load_config();
  ASSERT_TRUE(saved) << saved.error().render_full();
  EXPECT_EQ(saved->server, server.base_url());  // normalised
  EXPECT_EQ(saved->login, "marie");
  EXPECT_EQ(saved->device_name, "Portable");
  EXPECT_EQ(shell.main_window_shown(), 0);

  // Inside the 300 seconds no request is sent; the main window is shown instead, so its count
  // rises with each call that is held back.
  clock.advance(100s);
  try_auto_reconnect(*app);
  settle();
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(shell.main_window_shown(), 1);

  clock.advance(199s);  // 299 s since the allowed attempt: the refused one did not move it
  try_auto_reconnect(*app);
  settle();
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(shell.main_window_shown(), 2);

  // Exactly 300 s after the first attempt the next one is allowed, so the limit itself is
  // included. The window count stays at 2 because this sign-in succeeds.
  clock.advance(1s);
  try_auto_reconnect(*app);
  settle();
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(shell.main_window_shown(), 2);
  // The second sign-in reuses the device of the configuration on the same server.
  EXPECT_NE(server.requests("POST", "/api/auth/login").back().body.find("\"device_id\":\"" + *saved->device_id + "\""),
            std::string::npos);
}

// The attempt is counted before it is known whether a password exists. The password is back at 120
// s, yet no login request goes out, because the first try at 0 s still holds the spacing.
TEST_F(Refusal, AnAttemptWithoutPasswordStillCountsForTheSpacing) {
  (void)fakes.credentials->delete_password(server.base_url() + "/", "marie");
  try_auto_reconnect(*app);
  EXPECT_EQ(shell.main_window_shown(), 1);
  (void)fakes.credentials->set_password(server.base_url() + "/", "marie", "secret");
  clock.advance(120s);
  try_auto_reconnect(*app);
  settle();
  EXPECT_EQ(shell.main_window_shown(), 2);
  EXPECT_EQ(logins(), 0u);

  // Not remembered: the stored password is not even read.
  save_prefs(Prefs{server.base_url(), "marie", "Portable", false});
  // This is 300 s after the last call and 420 s after the counted attempt, so the spacing can't be
  // what stops the sign-in; only the remember flag can.
  clock.advance(300s);
  int reads = fakes.credentials->reads();
  try_auto_reconnect(*app);
  EXPECT_EQ(fakes.credentials->reads(), reads);
  EXPECT_EQ(shell.main_window_shown(), 3);
}

// A wrong password costs one request and shows the window. No configuration is written, and both
// login.json and the stored password stay as they were.
TEST_F(Refusal, ARefusedSignInShowsTheSettingsAndLeavesTheRememberedLoginAlone) {
  (void)fakes.credentials->set_password(server.base_url() + "/", "marie", "faux");
  std::string login_file = testing::read_text(home.config() / "login.json");
  try_auto_reconnect(*app);
  settle();
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(shell.main_window_shown(), 1);
  EXPECT_FALSE(load_config());
  EXPECT_EQ(testing::read_text(home.config() / "login.json"), login_file);
  EXPECT_EQ(get_password(*fakes.credentials, server.base_url() + "/", "marie"), "faux");
}

// Two synchronised folders with 3 and 4 files in their saved states, and beside them a folder
// the wipe must not touch.
struct Wipe : Refusal {
  fs::path outside = home.path() / "ailleurs";

  Wipe() {
    write(outside / "garde.txt");
    add_folder("Un", {"a.txt", "x/b.txt", "x/y/c.txt"});
    add_folder("Deux", {"d.txt", "e/f.txt", "g.txt", "h.txt"});
    // Through this link the key "lien/garde.txt" reaches a file outside the folder, so a wipe that
    // followed links would delete it.
    fs::create_directory_symlink(outside, home.path() / "Deux/lien");
    // A damaged state: keys that lead outside the folder.
    add_keys(config.folders[1], {"../ailleurs/garde.txt", "lien/garde.txt", (outside / "garde.txt").string()});
    // This file is in no saved state, so the wipe must leave it, and with it the directory x that
    // holds it.
    write(home.path() / "Un/x/ignoré.tmp");
    // Paused: a sign-in again starts no engine that would work on the fixture.
    config.paused_since = 1700000000;
    // Saved only now that both folders are in the configuration: the wipe works from the copy read
    // back from disk, not from this object.
    EXPECT_TRUE(save_config(config));
    write(home.config() / "corbeille/2024-01-01_120000/vieux.txt");
  }
  static void write(const fs::path& path, const std::string& text = "contenu") {
    fs::create_directories(path.parent_path());
    testing::write_text(path, text);
  }
  // Fills the caller's state and returns a reference to that same object. ASSERT_TRUE can't be
  // used in a function that returns a value, so a failed open is recorded and an empty state
  // handed back.
  engine::State& state_of(const SyncFolder& folder, engine::State& state) {
    auto engine = engine::open_engine(config, folder);
    EXPECT_TRUE(engine);
    state = engine ? engine->state : engine::State{};
    return state;
  }
  void save_state_of(const SyncFolder& folder, const engine::State& state) {
    // The engine is opened only to learn where this folder's state file lies.
    auto engine = engine::open_engine(config, folder);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine::save_state(state, engine->state_path));
  }
  // Each name is both written to disk and entered in the state under its path relative to the
  // folder, as the wipe deletes only what the state lists.
  void add_folder(const std::string& name, const std::vector<std::string>& files) {
    fs::path local = home.path() / name;
    fs::create_directories(local);
    config.folders.push_back(SyncFolder{folder_id(local), local, name, {}});
    engine::State state;
    for (const auto& f : files) {
      write(local / f);
      state.files[f] = engine::Base{};
    }
    save_state_of(config.folders.back(), state);
  }
  // Reads the saved state before adding to it, so the keys of the real files remain beside the new
  // ones.
  void add_keys(const SyncFolder& folder, const std::vector<std::string>& keys) {
    engine::State state;
    state_of(folder, state);
    for (const auto& k : keys) state.files[k] = engine::Base{};
    save_state_of(folder, state);
  }
};

// The count of 7 is the 3 files of "Un" plus the 4 of "Deux". The keys that lead outside, the link
// and the file unknown to the state are not counted.
TEST_F(Wipe, TwoRefusedFoldersMakeOneWipeOneReportAndOneNotificationWithTheWholeCount) {
  bool delivers = notify_delivers();
  std::size_t before = fakes.notifier->delivered.size();
  ASSERT_TRUE(server.order_wipe(*config.device_id));

  // Both folders' engines report the refusal at the same moment, through the status application.
  auto refusal = [&](const SyncFolder& folder) {
    engine::Status status;
    status.state = engine::SyncState::Stopped;
    status.needs_login = true;
    status.folder = folder.id;
    apply_folder_status(*app, status);
  };
  std::jthread first([&] { refusal(config.folders[0]); });
  std::jthread second([&] { refusal(config.folders[1]); });
  // Both threads must have reported before settle(), or the application could be found idle before
  // the second refusal arrives.
  first.join();
  second.join();
  settle();
  // The wipe has removed client.json, so this call goes to the sign-in branch, and the password is
  // gone as well.
  refused();  // a refusal after the wipe: nothing left to wipe
  settle();

  EXPECT_EQ(server.requests("POST", "/api/devices/wiped").size(), 1u);
  EXPECT_TRUE(server.wipe_reported(*config.device_id));
  std::vector<std::string> left;
  // The listed files go, and so does the directory "e" once it is empty.
  for (const auto& e : fs::directory_iterator(home.path() / "Deux")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"lien"});  // the root and the link in it stay
  EXPECT_TRUE(fs::exists(home.path() / "Un/x/ignoré.tmp"));
  // "y" held only a listed file and goes, while its parent "x" stays because of the unlisted one.
  EXPECT_FALSE(fs::exists(home.path() / "Un/x/y"));
  EXPECT_FALSE(fs::exists(home.path() / "Un/a.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "Deux/e"));
  EXPECT_EQ(testing::read_text(outside / "garde.txt"), "contenu");
  EXPECT_FALSE(fs::exists(home.config() / "client.json"));
  EXPECT_FALSE(fs::exists(home.config() / "corbeille"));
  EXPECT_TRUE(fs::exists(home.config() / "login.json"));
  EXPECT_EQ(get_password(*fakes.credentials, server.base_url() + "/", "marie"), std::nullopt);
  EXPECT_GE(shell.main_window_shown(), 1);
  EXPECT_EQ(logins(), 0u);  // no password left to sign in with
  if (delivers) {
    auto delivered = fakes.notifier->delivered.items();
    std::vector<Notice> shown;
    // Earlier notices are skipped by position and others by title, since only the number of wipe
    // notices matters here.
    for (auto it = delivered.begin() + static_cast<long>(before); it != delivered.end(); ++it)
      if (it->title == "Tolvane retiré de ce poste") shown.push_back(*it);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Tolvane retiré de ce poste");
    EXPECT_EQ(shown[0].body,
              "À la demande de l'administrateur, 7 fichier(s) synchronisé(s) ont été retirés de cet ordinateur.");
  }
}

// Only a clear yes may delete files. A false, an answer without the key and a server error all
// count as no wipe, so each case must end in one sign-in and no report.
TEST_F(Wipe, NoWipeOrAnUnreadableAnswerLeadsToTheSignIn) {
  struct Case {
    const char* what;
    std::optional<Fault> fault;
  };
  const Case cases[] = {
      {"wipe false", std::nullopt},
      {"sans la clé wipe", Fault::on("GET", "/api/devices/wipe").respond_raw(200, R"({"autre":true})", "application/json")},
      {"question refusée", Fault::on("GET", "/api/devices/wipe").respond(500, "internal")},
  };
  for (const auto& c : cases) {
    // Cleared each time so that the counts of 1 below belong to this case alone.
    server.clear_requests();
    if (c.fault) server.inject(*c.fault);
    // Lets the spacing since the previous case's sign-in run out; otherwise the second and third
    // cases would send no login request.
    clock.advance(300s);
    refused();
    settle();
    EXPECT_EQ(server.requests("GET", "/api/devices/wipe").size(), 1u) << c.what;
    EXPECT_EQ(logins(), 1u) << c.what;
    EXPECT_TRUE(server.requests("POST", "/api/devices/wiped").empty()) << c.what;
    EXPECT_TRUE(fs::exists(home.path() / "Un/a.txt")) << c.what;
  }
  // The sign-in kept the folders (same account, same instance).
  auto saved = load_config();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->folders, config.folders);
}

}  // namespace
}  // namespace tolvane::desktop
