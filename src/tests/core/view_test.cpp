/*
 * Checks how the core turns its configuration, preferences, statuses and secret store into the
 * JSON view. Tests write to those sources through save_config, save_prefs, save_app_prefs, the
 * App's host and the fake services, then build a new view and compare it, often as text so that
 * the key order counts too. One test builds views on two threads while a third changes the host.
 * The last tests need no App: they cover matching a server path to a folder, adding the program's
 * name to a chosen folder, and finding the home folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/app.hpp"
#include "core/core_support.hpp"
#include "core/fake_shell.hpp"
#include "core/folder.hpp"
#include "core/view.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::TestHome;

// A program's core on a fake desktop, in a home of the test's own.
struct ViewFixture : ::testing::Test {
  // The App is declared last and so destroyed first, while the shell and the home it was built
  // with still exist.
  TestHome home;
  FakeShell shell;
  fake::Fakes fakes{};
  std::unique_ptr<App> app;

  ViewFixture() {
    // The platform moves into the App, so the fakes are kept aside: through them a test changes or
    // counts what the App sees.
    auto [platform, f] = fake::make_platform();
    fakes = f;
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{});
  }

  // The id is derived from the local path, as it is for a real folder, so a status stored under it
  // finds its row.
  SyncFolder folder(const std::string& name, std::string remote) {
    fs::path local = home.path() / name;
    return SyncFolder{folder_id(local), local, std::move(remote), {}};
  }

  // Saves a complete signed-in configuration and returns it, so that a test can change a field and
  // save it again.
  ClientConfig configured(std::vector<SyncFolder> folders) {
    ClientConfig config;
    config.server = "https://tolvane.example";
    config.login = "marie";
    config.token = "jeton";
    config.device_id = "dev-1";
    config.instance_id = "inst";
    config.device_name = "Portable de Marie";
    config.folders = std::move(folders);
    EXPECT_TRUE(save_config(config));
    return config;
  }

  // Parsing into ordered_json keeps the keys in the order in which they were written, so a later
  // dump() still shows it.
  nlohmann::ordered_json view() { return nlohmann::ordered_json::parse(fresh_view_json(*app)); }
};

// Nothing is saved beforehand, so each value is a default. The text is compared unparsed, which
// also fixes the key order.
TEST_F(ViewFixture, AFreshComputerGivesTheDocumentedDefaultsInKeyOrder) {
  std::string excludes, labels;
  for (const auto& p : default_excludes()) {
    // The first entry opens with a quote and later ones with a comma and a quote, so two patterns
    // a and b give "a","b" without a trailing comma.
    excludes += (excludes.empty() ? "\"" : ",\"") + p + "\"";
    labels += (labels.empty() ? "\"" : ",\"") + exclude_label(p) + "\"";
  }
  std::string expected = R"({"connected":false,"server":"","login":"","device_name":"","local":null,"remote":"",)"
                         R"("folders":[],"autostart":false,"show_in_dock":true,"notifications":true,)"
                         R"("auto_update":true,"theme":"system","is_mac":false,"snapshot":null,"version":"0.1.25",)"
                         R"("saved":{"server":"","login":"","device":"","remember":true},"has_password":false,)"
                         R"("paused_since":null,"suggested":")" +
                         (home.path() / "Tolvane").string() + R"(","excludes":[)" + excludes +
                         R"(],"exclude_labels":[)" + labels + R"(],"update_available":null,"device_question_at":null})";
  EXPECT_EQ(fresh_view_json(*app), expected);
  EXPECT_EQ(fakes.credentials->reads(), 0);  // no login: the secret store is not even started
}

// The rows come from the configuration and their state from the host's statuses, joined by folder
// id. A folder without a status still has its row, with null state and error and 0 pending.
TEST_F(ViewFixture, RowsFollowTheConfigurationWithEachFolderStatusFromHost) {
  auto a = folder("A", "/Docs");
  auto b = folder("B", "Photos");
  ClientConfig config = configured({a, b});
  config.paused_since = 1700000000;
  ASSERT_TRUE(save_config(config));

  // Before any status, every row reads null.
  auto v = view();
  ASSERT_EQ(v["folders"].size(), 2u);
  for (const auto& row : v["folders"]) {
    EXPECT_TRUE(row["state"].is_null());
    EXPECT_EQ(row["pending"], 0);
    EXPECT_TRUE(row["last_error"].is_null());
  }

  engine::Status running;
  running.state = engine::SyncState::UpToDate;
  running.folder = a.id;
  engine::Status blocked;
  blocked.state = engine::SyncState::Blocked;
  blocked.pending = 2;
  blocked.last_error = b.local.string() + " : dossier introuvable";
  blocked.folder = b.id;
  app->host().statuses.set({{a.id, running}, {b.id, blocked}});

  v = view();
  EXPECT_EQ(v["connected"], true);
  EXPECT_EQ(v["server"], "https://tolvane.example");
  EXPECT_EQ(v["login"], "marie");
  EXPECT_EQ(v["device_name"], "Portable de Marie");
  // The top-level local and remote repeat the first folder, A, even when there are several.
  EXPECT_EQ(v["local"], a.local.string());
  EXPECT_EQ(v["remote"], "/Docs");
  EXPECT_EQ(v["paused_since"], 1700000000);
  // The remote paths stay as configured, "/Docs" with its slash and "Photos" without one. A
  // missing error is null rather than an empty string.
  EXPECT_EQ(v["folders"], nlohmann::ordered_json::parse(
                              R"([{"id":")" + a.id + R"(","local":")" + a.local.string() +
                              R"(","remote":"/Docs","state":"up_to_date","pending":0,"last_error":null},)" +
                              R"({"id":")" + b.id + R"(","local":")" + b.local.string() +
                              R"(","remote":"Photos","state":"blocked","pending":2,"last_error":")" +
                              *blocked.last_error + R"("}])"));
}

// The snapshot serializes the host's combined status, here set by hand. Fields left untouched
// appear with their defaults, so a reader finds every key, and the enums are written as lowercase
// words.
TEST_F(ViewFixture, TheSnapshotIsTheCombinedStatusWithTheFileKeys) {
  engine::Status combined;
  combined.state = engine::SyncState::Syncing;
  combined.last_sync_ok_at = 17;
  engine::push_recent(combined, engine::RecentKind::Up, "a.txt", 12);
  combined.issues.push_back(
      {engine::IssueKind::Conflict, "a (conflit).txt", "a.txt", "modifié sur ce poste et sur le serveur", "f"});
  combined.updated_at = 20;
  combined.folder = "f";
  app->host().status.set(combined);
  auto snapshot = view()["snapshot"];
  EXPECT_EQ(snapshot.dump(),
            R"({"state":"syncing","pending":0,"last_sync_ok_at":17,"last_error":null,"realtime":false,)"
            R"("needs_login":false,"server":"","login":"","local":"","remote":"",)"
            R"("recent":[{"ts":12,"kind":"up","path":"a.txt"}],)"
            R"("issues":[{"kind":"conflict","path":"a (conflit).txt","original":"a.txt",)"
            R"("message":"modifié sur ce poste et sur le serveur","folder":"f"}],"updated_at":20,"folder":"f"})");
}

// The read counter tells a store that answered no from one that was never asked. A lookup needs
// both a login and the remember flag; without either, the answer is false and the counter stays
// where it was.
TEST_F(ViewFixture, APasswordCountsOnlyForARememberedLogin) {
  save_prefs({"https://tolvane.example", "marie", "Portable", true});
  EXPECT_EQ(view()["has_password"], false);
  fakes.credentials->set_password("https://tolvane.example", "marie", "secret");
  EXPECT_EQ(view()["has_password"], true);
  EXPECT_EQ(view()["saved"].dump(),
            R"({"server":"https://tolvane.example","login":"marie","device":"Portable","remember":true})");
  int reads = fakes.credentials->reads();
  // The password is still in the store, so only the cleared flag can make the answer false.
  save_prefs({"https://tolvane.example", "marie", "Portable", false});
  EXPECT_EQ(view()["has_password"], false);
  EXPECT_EQ(fakes.credentials->reads(), reads);  // not even asked

  // A remembered server without a login: nothing to look up, whatever the store holds.
  save_prefs({"https://tolvane.example", "", "Portable", true});
  fakes.credentials->set_password("https://tolvane.example", "", "secret");
  EXPECT_EQ(view()["has_password"], false);
  EXPECT_EQ(fakes.credentials->reads(), reads);
}

// Each value differs from the default where it can, so a view that ignored one of the sources
// would show. Of the device question, the view carries the time but not the device.
TEST_F(ViewFixture, PreferencesUpdateAndDeviceQuestionComeFromTheirSources) {
  save_app_prefs({false, false, true, "dark"});
  (void)fakes.login_item->enable();
  app->host().update_available.set("0.2.0");
  app->host().device_question.set(DeviceQuestion{"dev-1", 1234});
  auto v = view();
  EXPECT_EQ(v["show_in_dock"], false);
  EXPECT_EQ(v["notifications"], false);
  EXPECT_EQ(v["auto_update"], true);
  EXPECT_EQ(v["theme"], "dark");
  EXPECT_EQ(v["autostart"], true);
  EXPECT_EQ(v["update_available"], "0.2.0");
  EXPECT_EQ(v["device_question_at"], 1234);
}

// The two lists run in parallel: a label has the same index as its pattern. The configuration has
// no folders, so local is null while remote is an empty string.
TEST_F(ViewFixture, ConfiguredExclusionsComeWithTheirLabels) {
  ClientConfig config = configured({});
  config.excludes = {"*.log", "mon-dossier"};
  ASSERT_TRUE(save_config(config));
  auto v = view();
  EXPECT_EQ(v["excludes"], nlohmann::ordered_json::parse(R"(["*.log","mon-dossier"])"));
  EXPECT_EQ(v["exclude_labels"][0], exclude_label("*.log"));
  EXPECT_EQ(v["exclude_labels"][1], exclude_label("mon-dossier"));
  EXPECT_TRUE(v["local"].is_null());
  EXPECT_EQ(v["remote"], "");
}

// The test succeeds by finishing, as a deadlock would hang it. Two threads build 50 views each
// while a third sets the question without pause.
TEST_F(ViewFixture, ConcurrentSnapshotsAndDeviceQuestionsNeverDeadlock) {
  std::atomic<bool> done{false};
  std::thread questions([&] {
    for (int i = 0; !done; ++i) app->host().device_question.set(DeviceQuestion{"d", i});
  });
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) (void)build_view(*app);
  });
  for (int i = 0; i < 50; ++i) (void)build_view(*app);
  // The builder is joined before the flag is raised, so the question thread keeps writing until
  // the last view is built.
  other.join();
  done = true;
  questions.join();
}

// Paths match by whole components after outer slashes are dropped. "Photos/2024/a.jpg" fits both
// "/" and "Photos", and the longer one wins. "Photos2/x" only shares letters with "Photos", so it
// falls to "/". "/Docs/" and "Docs" are equally long once trimmed, so the later entry wins.
TEST(FindSyncFolder, TheLongestServerPathWinsAndTheLaterOneOnATie) {
  auto pair = [](std::string local, std::string remote) { return SyncFolder{local, local, std::move(remote), {}}; };
  const std::vector<SyncFolder> whole_and_photos = {pair("a", "/"), pair("b", "Photos")};
  const std::vector<SyncFolder> same_remote = {pair("a", "/Docs/"), pair("b", "Docs")};
  struct Case {
    const std::vector<SyncFolder>* folders;
    const char* path;
    std::optional<std::pair<std::string, std::string>> expected;  // folder id, relative path
  };
  const Case cases[] = {
      {&whole_and_photos, "Photos/2024/a.jpg", std::pair{"b", "2024/a.jpg"}},
      {&whole_and_photos, "Docs/x", std::pair{"a", "Docs/x"}},
      {&whole_and_photos, "/Photos/", std::pair{"b", ""}},
      {&whole_and_photos, "Photos2/x", std::pair{"a", "Photos2/x"}},
      {&same_remote, "Docs/x", std::pair{"b", "x"}},
      {&same_remote, "Docs", std::pair{"b", ""}},
      {&same_remote, "Docs2/x", std::nullopt},
      {&same_remote, "Doc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto match = find_sync_folder(*c.folders, c.path);
    // Has to stop the test on a mismatch, since the lines below read the expected value whenever a
    // match was found.
    ASSERT_EQ(match.has_value(), c.expected.has_value()) << c.path;
    if (!match) continue;
    EXPECT_EQ(match->folder.id, c.expected->first) << c.path;
    EXPECT_EQ(match->relative, c.expected->second) << c.path;
  }
}

// The last component is compared with its case, so "tolvane" still gets "Tolvane" added. A
// trailing slash does not hide a name that is already there, "." and ".." count as ordinary
// folders and are not resolved, and the root gains no second slash.
TEST(DefaultFolder, TolvaneIsAddedUnlessItIsAlreadyTheLastComponent) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/m/Tolvane", "/home/m/Tolvane"},
      {"/home/m/Tolvane/", "/home/m/Tolvane/"},
      {"/home/m/Documents", "/home/m/Documents/Tolvane"},
      {"/home/m/tolvane", "/home/m/tolvane/Tolvane"},
      {".", "./Tolvane"},
      {"/home/m/..", "/home/m/../Tolvane"},
      {"/", "/Tolvane"},
      {"Tolvane", "Tolvane"},
  };
  // Compares strings rather than paths, so the exact spelling counts, including a trailing slash
  // that was kept.
  for (const auto& c : cases) EXPECT_EQ(default_folder_path(c.folder).string(), c.expected) << c.folder;
}

TEST(DefaultFolder, TheHomeFolderComesFromHomeThenTheUserDatabase) {
  {
    // The inner block puts HOME back before the second half sets it again.
    TempDir scratch;
    testing::ScopedEnv home("HOME", scratch.path().c_str());
    EXPECT_EQ(home_dir_or_dot(), scratch.path());
  }
  // An empty HOME counts as not set. What the user database answers depends on the machine, so the
  // test asks only for a path that is not empty.
  testing::ScopedEnv empty("HOME", "");
  fs::path from_database = home_dir_or_dot();
  EXPECT_FALSE(from_database.empty());
  EXPECT_NE(from_database, "");
}

}  // namespace
}  // namespace tolvane::desktop
