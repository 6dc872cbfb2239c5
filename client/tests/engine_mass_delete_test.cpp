// The mass-deletion guard, end to end.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <fmt/format.h>

#include "sync_harness.hpp"
#include "engine/mass_delete.hpp"

namespace tolvane::engine::test {
namespace {

using namespace sync_test;

// Pads the index to two digits, so 7 gives d/f07.txt. Every file sits in the one folder d, and the
// name also serves as the content, which lets a test recognise a file that comes back.
std::string file_name(int i) { return fmt::format("d/f{:02}.txt", i); }

// `known` files synchronised, then the first `missing` of them deleted here.
struct MassHarness : OneDevice {
  // The files are settled before any is removed, because a deletion is only seen for a file that
  // has a base in the state. The removals are left unsynchronised for the test's own pass, and the
  // request log is cleared so that deletes() starts from zero.
  MassHarness(int known, int missing) {
    for (int i = 0; i < known; ++i) EXPECT_TRUE(folder().write(file_name(i), file_name(i)));
    settle();
    EXPECT_EQ(dev.engine->state.files.size(), static_cast<std::size_t>(known));
    for (int i = 0; i < missing; ++i) EXPECT_TRUE(folder().remove(file_name(i)));
    server->clear_requests();
  }
  std::size_t deletes() const { return server->requests("DELETE", "*").size(); }
};

TEST(EngineMassDelete, Thresholds) {
  struct Case {
    int known, missing;
    // The rows bracket two conditions that must both hold: at least 20 missing files, and at least
    // half of the known ones. 19 of 20 is 95% but one file short; 20 of 41 has the number but is
    // under half; 20 of 40 meets both limits exactly.
    bool held;
  } cases[] = {{20, 19, false}, {40, 20, true}, {41, 20, false}, {40, 19, false}, {25, 25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.missing, c.known));
    MassHarness h(c.known, c.missing);
    h.sync_once();
    if (c.held) {
      EXPECT_EQ(h.deletes(), 0u);
      EXPECT_EQ(h.dev.engine->held_deletions.size(), static_cast<std::size_t>(c.missing));
      ASSERT_FALSE(h.dev.status().issues.empty());
      EXPECT_EQ(h.dev.status().issues.front().kind, IssueKind::MassDelete);
      EXPECT_EQ(h.dev.status().issues.front().message,
                fmt::format("{} fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le "
                            "serveur : rien n'est supprimé tant que vous n'avez pas choisi.",
                            c.missing));
      // Held files keep their base. Without it the next pass could not tell a held deletion from a
      // file that is new on the server.
      EXPECT_EQ(h.dev.engine->state.files.size(), static_cast<std::size_t>(c.known));
      EXPECT_TRUE(h.space().exists(file_name(0)));
      // Waiting for the user's choice is reported as an issue only; the folder itself still counts
      // as up to date.
      EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
    } else {
      EXPECT_EQ(h.deletes(), static_cast<std::size_t>(c.missing));
      EXPECT_TRUE(h.dev.engine->held_deletions.empty());
      EXPECT_FALSE(h.space().exists(file_name(0)));
    }
  }
}

TEST(EngineMassDelete, HeldDeletionsKeepFoldersAndLetEverythingElseGoOn) {
  MassHarness h(20, 20);
  // The folder goes too, not just its files. Its own deletion has to wait as well, since deleting
  // d on the server would take the 20 held files with it.
  fs::remove_all(h.dev.local("d"));
  h.folder().write("new.txt", "still uploaded");
  ASSERT_TRUE(h.space().write("from-web.txt", "still downloaded"));
  h.sync_once();
  EXPECT_EQ(h.deletes(), 0u);
  EXPECT_TRUE(h.space().exists("d"));
  EXPECT_EQ(h.space().read("new.txt"), "still uploaded");
  EXPECT_EQ(h.folder().read("from-web.txt"), "still downloaded");
  EXPECT_TRUE(h.dev.engine->state.dirs.contains("d"));
}

TEST(EngineMassDelete, ConfirmationDeletesOnceAndIsUsedUp) {
  MassHarness h(40, 20);
  h.sync_once();
  ASSERT_EQ(h.deletes(), 0u);
  // The flag covers one pass. That pass sends the 20 deletions and resets it, so a later
  // disappearance needs a new answer.
  h.dev.engine->mass_delete_confirmed = true;
  h.sync_once();
  EXPECT_EQ(h.deletes(), 20u);
  EXPECT_FALSE(h.dev.engine->mass_delete_confirmed);
  EXPECT_TRUE(h.dev.engine->held_deletions.empty());
  // A later mass disappearance is held again.
  h.dev.engine->mass_delete_confirmed = true;
  h.sync_once();  // nothing to delete: the confirmation is used up all the same
  EXPECT_FALSE(h.dev.engine->mass_delete_confirmed);
  // Files 20 to 39 are all that was left on disk, so this second loss reaches the limit of 20
  // again, and the flag used up by the empty pass must not let it through.
  for (int i = 20; i < 40; ++i) fs::remove(h.dev.local(file_name(i)));
  h.server->clear_requests();
  h.sync_once();
  EXPECT_EQ(h.deletes(), 0u);
  EXPECT_EQ(h.dev.engine->held_deletions.size(), 20u);
}

TEST(EngineMassDelete, RefusalBringsTheFilesBack) {
  MassHarness h(30, 30);
  h.sync_once();
  ASSERT_EQ(h.dev.engine->held_deletions.size(), 30u);
  // What the run loop does on a refusal: the held bases go, the state is saved.
  for (const auto& p : h.dev.engine->held_deletions) h.dev.engine->state.files.erase(p);
  h.dev.engine->held_deletions.clear();
  ASSERT_TRUE(save_state(h.dev.engine->state, h.dev.engine->state_path));
  h.sync_once();
  EXPECT_EQ(h.deletes(), 0u);
  EXPECT_EQ(h.folder().read(file_name(7)), file_name(7));
  EXPECT_EQ(h.dev.engine->state.files.size(), 30u);
}

TEST(EngineMassDelete, FilesUnderASharedItemDoNotCountButWait) {
  MassHarness h(40, 19);
  auto bob = h.server->as_web("bob");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bob.put(fmt::format("Partage/s{}.txt", i), "s"));
  ASSERT_TRUE(h.server->share("bob", "Partage", "alice", testing::SharePerms::ReadWrite));
  // This settles two things at once: the five shared files arrive, and the 19 pending deletions go
  // out because they are under 20.
  h.settle();
  ASSERT_EQ(h.deletes(), 19u);  // 19 of 45: not held
  // Now 20 missing own files (held) and 2 missing shared files (not counted, held too).
  for (int i = 19; i < 39; ++i) fs::remove(h.dev.local(file_name(i)));
  fs::remove(h.dev.local("Partage/s0.txt"));
  fs::remove(h.dev.local("Partage/s1.txt"));
  h.server->clear_requests();
  h.sync_once();
  // 20 and not 22: the two shared files are absent from the held list, yet no DELETE is sent for
  // them either while the others wait.
  EXPECT_EQ(h.dev.engine->held_deletions.size(), 20u);
  EXPECT_EQ(h.deletes(), 0u);
  EXPECT_TRUE(h.server->read_file("bob", "Partage/s0.txt").has_value());
}

TEST(EngineMassDelete, FileAlreadyGoneFromTheServerIsNoCandidate) {
  MassHarness h(40, 20);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.space().remove(file_name(i)));
  h.sync_once();
  // 15 candidates: not held, and the five gone on both sides just lose their base.
  EXPECT_TRUE(h.dev.engine->held_deletions.empty());
  EXPECT_EQ(h.deletes(), 15u);
  // 40 known files less 15 deleted by this pass and 5 already gone on both sides leaves 20 bases.
  EXPECT_EQ(h.dev.engine->state.files.size(), 20u);
}

}  // namespace
}  // namespace tolvane::engine::test

#endif
