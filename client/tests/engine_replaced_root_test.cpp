// A synchronised folder replaced or emptied while the program was stopped: nothing is deleted on
// the server, and the user is asked, against the local test server with real folders.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <sys/xattr.h>

#include <fmt/format.h>

#include "engine/root_identity.hpp"
#include "sync_harness.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::engine::test {
namespace {

using namespace sync_test;

// Ten files in five folders: fewer than the mass-deletion threshold.
const std::vector<std::string> kReplacedRootFiles = {
    "a.txt",     "b.txt",     "un/c.txt",      "un/d.txt",      "deux/e.txt",
    "deux/f.md", "trois/g.md", "trois/quatre/h.md", "trois/quatre/i.md", "cinq/j.txt"};

std::string held_message(std::size_t n) {
  return fmt::format(
      "{} fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le serveur : rien n'est "
      "supprimé tant que vous n'avez pas choisi.",
      n);
}

// One device whose folder is synchronised, then closed as a stopped program would be.
struct ReplacedRootHarness : OneDevice {
  ReplacedRootHarness() {
    for (const auto& p : kReplacedRootFiles) EXPECT_TRUE(folder().write(p, "contenu de " + p));
    settle();
    EXPECT_EQ(dev.engine->state.files.size(), kReplacedRootFiles.size());
    EXPECT_EQ(space().tree().size(), 15u);
    dev.engine.reset();
    server->clear_requests();
  }
  std::size_t server_deletions() const { return server->requests("DELETE", "*").size(); }
  std::size_t uploads() const { return server->requests("PUT", "*").size(); }
  fs::path state_file() const {
    return dev.config_dir / state_file_name(dev.config.instance_id, path_text(fs::canonical(dev.root)), "");
  }
  fs::path identity_file() const { return root_identity_path(state_file()); }
  // Opens the engine again and runs two passes.
  void restart_and_pass_twice() {
    dev.open();
    (void)dev.pass();
    (void)dev.pass();
  }
  void expect_server_untouched() {
    EXPECT_EQ(server_deletions(), 0u);
    for (const auto& p : kReplacedRootFiles) EXPECT_EQ(space().read(p), "contenu de " + p) << p;
  }
  void expect_asked(std::size_t held) {
    ASSERT_FALSE(dev.status().issues.empty());
    EXPECT_EQ(dev.status().issues.front().kind, IssueKind::MassDelete);
    EXPECT_EQ(dev.status().issues.front().message, held_message(held));
    EXPECT_EQ(dev.engine->held_deletions.size(), held);
  }
};

TEST(EngineReplacedRoot, AReplacedFolderDeletesNothingAndTellsTheUser) {
  struct Case {
    const char* name;
    std::function<void(ReplacedRootHarness&)> replace;
    std::vector<std::string> own_files;  // what the new folder holds
  };
  const Case cases[] = {
      {"supprimé puis recréé vide",
       [](ReplacedRootHarness& h) {
         fs::remove_all(h.dev.root);
         fs::create_directories(h.dev.root);
       },
       {}},
      // Another empty disk mounted at the same place, with the same device, inode and birth time:
      // the same folder emptied, without the marker that only the synchronised folder carries.
      {"autre disque vide au même endroit",
       [](ReplacedRootHarness& h) {
         for (const auto& entry : fs::directory_iterator(h.dev.root)) fs::remove_all(entry.path());
         ASSERT_EQ(::removexattr(h.dev.root.c_str(), kRootMarkerAttr), 0);
       },
       {}},
      {"autre disque avec trois fichiers à lui",
       [](ReplacedRootHarness& h) {
         fs::rename(h.dev.root, h.tmp.path() / "ancien");
         fs::create_directories(h.dev.root);
         for (const char* p : {"x.txt", "y/z.txt", "w.md"}) sync_test::write_file(h.dev.root / p, std::string("disque ") + p);
       },
       {"w.md", "x.txt", "y/z.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplacedRootHarness h;
    c.replace(h);
    if (::testing::Test::HasFatalFailure()) return;
    h.restart_and_pass_twice();
    h.expect_server_untouched();
    EXPECT_TRUE(h.dev.engine->root_replaced);
    EXPECT_EQ(h.uploads(), 0u);  // the other folder's files are not mixed into the server's
    EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
    EXPECT_EQ(h.dev.status().last_error, replaced_root_message(fs::canonical(h.dev.root)));
    h.expect_asked(kReplacedRootFiles.size());
    EXPECT_EQ(h.dev.engine->state.files.size(), kReplacedRootFiles.size());  // the bases stay
    std::vector<std::string> local;
    for (const auto& [p, v] : h.folder().tree())
      if (v != kFolderMark) local.push_back(p);
    EXPECT_EQ(local, c.own_files);
    // A restart asks again: the saved identity is still the old folder's.
    h.dev.open();
    EXPECT_TRUE(h.dev.engine->root_replaced);
  }
}

// The user answers "Les récupérer depuis le serveur": the folder is taken, the server's files
// come back into it and what it held of its own goes up.
TEST(EngineReplacedRoot, TheUsersAnswerTakesTheNewFolder) {
  ReplacedRootHarness h;
  fs::rename(h.dev.root, h.tmp.path() / "ancien");
  fs::create_directories(h.dev.root);
  sync_test::write_file(h.dev.root / "x.txt", "à moi");
  h.restart_and_pass_twice();
  ASSERT_TRUE(h.dev.engine->root_replaced);
  // What the run loop does on the refusal of the deletions.
  ASSERT_TRUE(adopt_local_root(*h.dev.engine));
  for (const auto& p : std::exchange(h.dev.engine->held_deletions, {})) h.dev.engine->state.files.erase(p);
  ASSERT_TRUE(save_state(h.dev.engine->state, h.dev.engine->state_path));
  h.settle();
  EXPECT_EQ(h.server_deletions(), 0u);
  EXPECT_TRUE(h.in_sync());
  EXPECT_EQ(h.space().read("x.txt"), "à moi");
  EXPECT_EQ(h.folder().read("un/c.txt"), "contenu de un/c.txt");
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  h.dev.open();
  EXPECT_FALSE(h.dev.engine->root_replaced);
}

TEST(EngineReplacedRoot, TheOriginalPutBackIsTheSameFolder) {
  ReplacedRootHarness h;
  const fs::path aside = h.tmp.path() / "ancien";
  fs::rename(h.dev.root, aside);
  fs::create_directories(h.dev.root);
  h.dev.open();
  ASSERT_TRUE(h.dev.engine->root_replaced);
  h.dev.engine.reset();
  fs::remove_all(h.dev.root);
  fs::rename(aside, h.dev.root);
  h.dev.open();
  EXPECT_FALSE(h.dev.engine->root_replaced);
  EXPECT_FALSE(h.dev.pass_ok());
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  EXPECT_EQ(h.server->requests("PUT", "*").size() + h.server_deletions(), 0u);
}

// A folder copied whole to another disk and mounted in its place holds every synchronised file:
// nothing vanished, so it is taken without a question.
TEST(EngineReplacedRoot, AFolderHoldingEveryFileIsTakenWithoutAQuestion) {
  ReplacedRootHarness h;
  const fs::path aside = h.tmp.path() / "ancien";
  fs::rename(h.dev.root, aside);
  fs::copy(aside, h.dev.root, fs::copy_options::recursive);
  h.dev.open();
  ASSERT_TRUE(h.dev.engine->root_replaced);
  EXPECT_FALSE(h.dev.pass_ok());
  EXPECT_FALSE(h.dev.engine->root_replaced);
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  EXPECT_TRUE(h.dev.status().issues.empty());
  EXPECT_EQ(h.server->requests("PUT", "*").size() + h.server_deletions(), 0u);
  h.dev.open();
  EXPECT_FALSE(h.dev.engine->root_replaced);
}

// Stored states from before identities were kept, and states that hold no file: the identity is
// recorded, never refused; the state file keeps its form.
TEST(EngineReplacedRoot, IdentityIsRecordedWhereNoneWasKept) {
  ReplacedRootHarness h;
  const std::string state_before = slurp(h.state_file());
  ASSERT_FALSE(state_before.empty());
  ASSERT_TRUE(fs::exists(h.identity_file()));
  auto saved = load_root_identity(h.identity_file());
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->marker);
  EXPECT_EQ(saved->marker->size(), 32u);
  EXPECT_EQ(read_root_marker(h.dev.root).value(), saved->marker);
  EXPECT_EQ(state_before.find("marker"), std::string::npos);
  EXPECT_EQ(state_before.find("ino"), std::string::npos);

  // First run after the upgrade: no identity file, and the folder was even replaced meanwhile.
  fs::remove(h.identity_file());
  fs::remove_all(h.dev.root);
  fs::create_directories(h.dev.root);
  h.dev.open();
  EXPECT_FALSE(h.dev.engine->root_replaced);
  EXPECT_TRUE(fs::exists(h.identity_file()));
  // The emptied folder is still held back by the guard: nothing is deleted on the server.
  (void)h.dev.pass();
  (void)h.dev.pass();
  h.expect_server_untouched();
  h.expect_asked(kReplacedRootFiles.size());

  // A damaged identity file reads as none.
  h.dev.engine.reset();
  ASSERT_TRUE(tolvane::write_file(h.identity_file(), "{pas du json"));
  h.dev.open();
  EXPECT_FALSE(h.dev.engine->root_replaced);
  EXPECT_TRUE(load_root_identity(h.identity_file()).has_value());

  // A state without files has nothing to lose: a different folder is simply recorded.
  h.dev.engine->state.files.clear();
  ASSERT_TRUE(save_state(h.dev.engine->state, h.dev.engine->state_path));
  h.dev.engine.reset();
  fs::remove_all(h.dev.root);
  fs::create_directories(h.dev.root);
  h.dev.open();
  EXPECT_FALSE(h.dev.engine->root_replaced);
  EXPECT_EQ(read_root_marker(h.dev.root).value(), load_root_identity(h.identity_file())->marker);
}

TEST(RootIdentity, AMarkerDecidesWhenOneWasSaved) {
  SavedRootIdentity saved{{1, 2, 3}, "m"};
  EXPECT_TRUE(same_root(saved, {{1, 2, 3}, "m"}));
  EXPECT_TRUE(same_root(saved, {{9, 8, 7}, "m"}));  // copied back whole, attributes included
  EXPECT_FALSE(same_root(saved, {{1, 2, 3}, std::nullopt}));
  EXPECT_FALSE(same_root(saved, {{1, 2, 3}, "autre"}));
  SavedRootIdentity bare{{1, 2, 3}, std::nullopt};  // a file system without extended attributes
  EXPECT_TRUE(same_root(bare, {{1, 2, 3}, std::nullopt}));
  EXPECT_TRUE(same_root(bare, {{1, 2, std::nullopt}, std::nullopt}));
  EXPECT_FALSE(same_root(bare, {{1, 3, 3}, std::nullopt}));
  EXPECT_FALSE(same_root(bare, {{1, 2, 4}, std::nullopt}));
}

// Independently of the identity: a folder that lost every synchronised file is held back by the
// guard whatever the count, and asked about with the guard's own question.
TEST(EngineEmptiedRoot, LosingEverySynchronisedFileIsHeldWhateverTheCount) {
  struct Case {
    const char* name;
    int known, missing;
    bool add_new;  // a new file of its own appears meanwhile
    bool held;
  } cases[] = {
      {"un seul fichier", 1, 1, false, true},
      {"tout est parti", 10, 10, false, true},
      {"tout est parti, un nouveau fichier arrive", 10, 10, true, true},
      {"un fichier sur dix", 10, 1, false, false},
      {"neuf sur dix", 10, 9, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    for (int i = 0; i < c.known; ++i) ASSERT_TRUE(h.folder().write(fmt::format("d/f{}.txt", i), "f"));
    h.settle();
    for (int i = 0; i < c.missing; ++i) fs::remove(h.dev.local(fmt::format("d/f{}.txt", i)));
    if (c.add_new) {
      ASSERT_TRUE(h.folder().write("nouveau.txt", "neuf"));
    }
    h.server->clear_requests();
    h.sync_once();
    h.sync_once();
    const std::size_t deletions = h.server->requests("DELETE", "*").size();
    if (c.held) {
      EXPECT_EQ(deletions, 0u);
      ASSERT_FALSE(h.dev.status().issues.empty());
      EXPECT_EQ(h.dev.status().issues.front().kind, IssueKind::MassDelete);
      EXPECT_EQ(h.dev.status().issues.front().message, held_message(static_cast<std::size_t>(c.missing)));
      EXPECT_TRUE(h.space().exists("d/f0.txt"));
      EXPECT_TRUE(h.space().exists("d"));
      if (c.add_new) {
        EXPECT_EQ(h.space().read("nouveau.txt"), "neuf");
        // Held still after a restart, though the new file is synchronised by now.
        h.dev.open();
        h.sync_once();
        EXPECT_EQ(h.server->requests("DELETE", "*").size(), 0u);
        EXPECT_EQ(h.dev.engine->held_deletions.size(), static_cast<std::size_t>(c.missing));
      }
      // The user confirms: the deletions go through once.
      h.dev.engine->mass_delete_confirmed = true;
      h.sync_once();
      EXPECT_FALSE(h.space().exists("d/f0.txt"));
    } else {
      EXPECT_EQ(deletions, static_cast<std::size_t>(c.missing));
      EXPECT_TRUE(h.dev.engine->held_deletions.empty());
    }
  }
}

// A shared folder missing from an emptied folder is not left on the server either.
TEST(EngineEmptiedRoot, AMissingShareInAnEmptiedFolderIsKept) {
  OneDevice h;
  ASSERT_TRUE(h.folder().write("a.txt", "a"));
  ASSERT_TRUE(h.server->as_web("bob").put("Partage/s.txt", "s"));
  ASSERT_TRUE(h.server->share("bob", "Partage", "alice", testing::SharePerms::ReadWrite));
  h.settle();
  ASSERT_EQ(h.folder().read("Partage/s.txt"), "s");
  for (const auto& entry : fs::directory_iterator(h.dev.root)) fs::remove_all(entry.path());
  h.server->clear_requests();
  h.sync_once();
  EXPECT_EQ(h.server->requests("DELETE", "*").size(), 0u);
  EXPECT_TRUE(h.space().exists("Partage"));
  EXPECT_TRUE(h.space().exists("a.txt"));
}

}  // namespace
}  // namespace tolvane::engine::test

#endif
