// Shared items at the top of the folder and the folder phase's share guards, end to end.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include "sync_harness.hpp"

namespace tolvane::engine::test {
namespace {

using namespace sync_test;

using testing::SharePerms;

// Bob's files go up before the share is made and settle() runs last, so each test body starts with
// Projet already on alice's device. The checks use EXPECT because GoogleTest's ASSERT macros
// cannot be used in a constructor.
struct SharedHarness : OneDevice {
  explicit SharedHarness(SharePerms perms) {
    auto bob = server->as_web("bob");
    EXPECT_TRUE(bob.put("Projet/p.txt", "from bob"));
    EXPECT_TRUE(bob.put("Projet/sub/q.txt", "q"));
    auto name = server->share("bob", "Projet", "alice", perms);
    EXPECT_TRUE(name);
    EXPECT_EQ(name.value_or(""), "Projet");
    settle();
  }
};

TEST(EngineShares, ReadOnlyShareStaysReadOnlyAndRefusesLocalChanges) {
  SharedHarness h(SharePerms::ReadOnly);
  ASSERT_EQ(h.folder().read("Projet/p.txt"), "from bob");
  // 0222 picks the write bits of owner, group and others: 0444 & 0222 is 0, while 0644 & 0222
  // would be 0200.
  EXPECT_EQ(mode_of(h.dev.local("Projet/p.txt")) & 0222, 0u);
  EXPECT_EQ(mode_of(h.dev.local("Projet/sub/q.txt")) & 0222, 0u);

  // A local edit is refused and not sent; the write bits go again at the next pass.
  ::chmod(h.dev.local("Projet/p.txt").c_str(), 0644);
  h.folder().write("Projet/p.txt", "edited by alice");
  h.folder().write("Projet/new.txt", "new from alice");
  fs::create_directories(h.dev.local("Projet/newdir"));
  // Requests from the setup are dropped here, so the empty lists below speak for this one pass.
  h.server->clear_requests();
  h.sync_once();
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  // Indexing by path gives an empty text for a path with no issue, so a missing refusal fails the
  // comparison instead of stopping the test.
  std::map<std::string, std::string> messages;
  for (const auto& i : h.dev.engine->error_issues) messages[i.path] = i.message;
  EXPECT_EQ(messages["Projet/p.txt"], "dossier partagé en lecture seule : modification non envoyée");
  EXPECT_EQ(messages["Projet/new.txt"], "dossier partagé en lecture seule : modification non envoyée");
  EXPECT_TRUE(h.server->requests("PUT", "*").empty());
  EXPECT_TRUE(h.server->requests("POST", "/api/dirs/*").empty());
  EXPECT_EQ(*h.server->read_file("bob", "Projet/p.txt"), "from bob");
  EXPECT_EQ(mode_of(h.dev.local("Projet/p.txt")) & 0222, 0u);

  // A local deletion inside the share is undone.
  ::chmod(h.dev.local("Projet/p.txt").c_str(), 0644);
  h.folder().write("Projet/p.txt", "from bob");  // settle the refused edit
  fs::remove(h.dev.local("Projet/new.txt"));
  // p.txt has bob's text again and new.txt is gone, so q.txt is now the only file that differs
  // from bob's side.
  fs::remove(h.dev.local("Projet/sub/q.txt"));
  h.server->clear_requests();
  h.sync_once();
  EXPECT_EQ(h.folder().read("Projet/sub/q.txt"), "q");
  EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
  EXPECT_EQ(mode_of(h.dev.local("Projet/sub/q.txt")) & 0222, 0u);
}

TEST(EngineShares, WritableShareSendsChangesAndGivesBackTheOwnerWriteBit) {
  SharedHarness h(SharePerms::ReadWrite);
  EXPECT_NE(mode_of(h.dev.local("Projet/p.txt")) & 0200, 0u);
  h.folder().write("Projet/p.txt", "edited by alice");
  ::chmod(h.dev.local("Projet/sub/q.txt").c_str(), 0444);
  h.sync_once();
  EXPECT_EQ(*h.server->read_file("bob", "Projet/p.txt"), "edited by alice");
  // The text of q.txt did not change, so the mode is put right without a transfer: 0444 with the
  // owner's 0200 added is 0644.
  EXPECT_EQ(mode_of(h.dev.local("Projet/sub/q.txt")), 0644u);
}

TEST(EngineShares, DeletedSharedFolderIsLeftWithOneRequest) {
  SharedHarness h(SharePerms::ReadWrite);
  fs::remove_all(h.dev.local("Projet"));
  h.server->clear_requests();
  h.sync_once();
  auto deletes = h.server->requests("DELETE", "*");
  // The folder held two files, so a deletion sent file by file would give two requests here.
  // ASSERT also guards the deletes[0] reads below.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/api/files/Projet");
  EXPECT_FALSE(deletes[0].header("x-tolvane-base"));
  EXPECT_TRUE(h.server->requests("PUT", "*").empty());
  EXPECT_TRUE(h.server->requests("GET", "/api/files/*").empty());
  EXPECT_EQ(h.dev.status().recent.front().kind, RecentKind::DelLocal);
  EXPECT_EQ(h.dev.status().recent.front().path, "Projet");
  for (const auto& [path, base] : h.dev.engine->state.files) EXPECT_FALSE(path.starts_with("Projet/")) << path;
  // Bob's folder stays whole; alice no longer sees it.
  EXPECT_EQ(*h.server->read_file("bob", "Projet/sub/q.txt"), "q");
  EXPECT_FALSE(h.space().exists("Projet"));
  h.settle();
  EXPECT_FALSE(h.folder().exists("Projet"));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

TEST(EngineShares, ShareIsNotLeftWhenItsFolderCannotBeExamined) {
  SharedHarness h(SharePerms::ReadWrite);
  const State before = h.dev.saved_state();
  // The removal has to come first: once the root loses its execute bit, an ordinary user can no
  // longer reach anything inside it to delete.
  fs::remove_all(h.dev.local("Projet"));
  ::chmod(h.dev.root.c_str(), 0600);  // the root can be opened but nothing in it examined
  h.server->clear_requests();
  {
    // A process that may override file permissions, as root normally does, would look straight
    // through mode 0600 and see a truly missing folder.
    ScopedNoDacOverride no_override;
    (void)h.dev.pass();
  }
  ::chmod(h.dev.root.c_str(), 0755);
  EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
  EXPECT_TRUE(h.space().exists("Projet/p.txt"));
  // Losing a base here would mean the pass took an unreadable folder for a deleted one.
  for (const auto& [path, base] : before.files) EXPECT_TRUE(h.dev.engine->state.files.contains(path)) << path;
}

TEST(EngineShares, ShareThatCannotBeLeftKeepsTheSharersFiles) {
  SharedHarness h(SharePerms::ReadWrite);
  fs::remove_all(h.dev.local("Projet"));
  h.server->inject(testing::Fault::on("DELETE", "/api/files/Projet").respond(500, "internal"));
  h.server->clear_requests();
  h.sync_once();
  // One failed request and no more: falling back to deleting the files one by one would, in a
  // writable share, remove bob's own copies.
  EXPECT_EQ(h.server->requests("DELETE", "*").size(), 1u);
  EXPECT_EQ(*h.server->read_file("bob", "Projet/p.txt"), "from bob");
  EXPECT_EQ(h.dev.error_paths(), std::vector<std::string>{"Projet"});
  // The next pass leaves it.
  h.sync_once();
  EXPECT_FALSE(h.space().exists("Projet"));
  EXPECT_EQ(*h.server->read_file("bob", "Projet/sub/q.txt"), "q");
}

TEST(EngineShares, ReadOnlyShareFolderDeletedHereIsNotDeletedOnTheServer) {
  SharedHarness h(SharePerms::ReadOnly);
  // This removes a folder inside the share, not its top, so it is a change to bob's content rather
  // than alice leaving the share.
  fs::remove_all(h.dev.local("Projet/sub"));
  h.server->clear_requests();
  h.sync_once();
  EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
  h.settle();
  EXPECT_EQ(h.folder().read("Projet/sub/q.txt"), "q");
}

}  // namespace
}  // namespace tolvane::engine::test

#endif
