/*
 * Tests the layer that changes an engine's state and decides when the state file has to be
 * written. A change goes into the engine's own state and sets its unsaved mark only if something
 * differs; a save clears the mark and leaves the file current. Where the write happens elsewhere,
 * the order is copy_for_write, the write itself, then written with the new file's stamp, or
 * write_failed. The fixture gives each test a fresh temporary folder and an engine whose state
 * file does not exist yet.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/state_changes.hpp"
#include "test_support.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;

struct StateChangesFixture : ::testing::Test {
  TempDir tmp;
  Engine e;

  StateChangesFixture() {
    e.state_path = tmp.path() / "state-test.json";
    // Two files lie under d and one beside it, so dropping what is under d can be told from
    // dropping everything.
    e.state.files = {{"a.txt", Base{"h1", 1, 1}}, {"d/x.txt", Base{"h2", 2, 2}}, {"d/y.txt", Base{"h3", 3, 3}}};
    e.state.conflicts = {{"c (conflit).txt", "c.txt"}};
    e.state.dirs = {"d"};
  }

  // 0 stands for a file that cannot be examined. A save that replaces the file gives it a new
  // inode, so an equal number shows that nothing was written.
  ino_t inode() const {
    struct stat st{};
    return ::stat(e.state_path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// A change marks the state unsaved exactly when it changes what the file would hold: a checkpoint
// with nothing new then writes nothing.
TEST_F(StateChangesFixture, OnlyARealChangeMarksTheStateUnsaved) {
  struct Case {
    const char* what;
    std::function<void(StateChanges&)> change;
    bool marks;
  } cases[] = {
      {"same base again", [](StateChanges& s) { s.set_base("a.txt", Base{"h1", 1, 1}); }, false},
      {"other base", [](StateChanges& s) { s.set_base("a.txt", Base{"h9", 1, 1}); }, true},
      {"new base", [](StateChanges& s) { s.set_base("b.txt", Base{"h9", 1, 1}); }, true},
      {"drop a base", [](StateChanges& s) { s.drop_base("a.txt"); }, true},
      {"drop a missing base", [](StateChanges& s) { s.drop_base("b.txt"); }, false},
      {"drop what lies under a folder", [](StateChanges& s) { s.drop_bases_under("d"); }, true},
      {"drop under a folder holding nothing", [](StateChanges& s) { s.drop_bases_under("a.txt"); }, false},
      {"drop bases picked", [](StateChanges& s) { s.drop_bases_if([](const std::string& p) { return p == "a.txt"; }); }, true},
      {"drop no base", [](StateChanges& s) { s.drop_bases_if([](const std::string&) { return false; }); }, false},
      {"record a conflict", [](StateChanges& s) { s.record_conflict("a (conflit).txt", "a.txt"); }, true},
      {"forget a conflict", [](StateChanges& s) { s.forget_conflict("c (conflit).txt"); }, true},
      {"forget a missing conflict", [](StateChanges& s) { s.forget_conflict("z (conflit).txt"); }, false},
      {"forget conflicts picked", [](StateChanges& s) { s.forget_conflicts_if([](const std::string&) { return true; }); }, true},
      {"record a known folder", [](StateChanges& s) { s.record_folder("d"); }, false},
      {"record a new folder", [](StateChanges& s) { s.record_folder("e"); }, true},
      {"forget a folder", [](StateChanges& s) { s.forget_folder("d"); }, true},
      {"forget a missing folder", [](StateChanges& s) { s.forget_folder("e"); }, false},
      {"forget no folder", [](StateChanges& s) { s.forget_folders_if([](const std::string&) { return false; }); }, false},
  };
  const State before = e.state;
  for (const auto& c : cases) {
    // Each case starts from the same state: once "drop a base" had removed a.txt, "drop bases
    // picked" would otherwise find nothing to drop and leave the mark clear.
    e.state = before;
    e.state_unsaved = false;
    StateChanges changes(e);
    c.change(changes);
    EXPECT_EQ(changes.unsaved(), c.marks) << c.what;
    EXPECT_EQ(e.state_unsaved, c.marks) << c.what;
    if (!c.marks) {
      // A change made without the mark would be passed over by save_if_changed and stay out of the
      // file.
      EXPECT_EQ(e.state, before) << c.what;
    }
  }
  e.state = before;
  StateChanges(e).drop_bases_under("d");
  EXPECT_EQ(e.state.files.size(), 1u);
  EXPECT_TRUE(e.state.files.contains("a.txt"));
}

TEST_F(StateChangesFixture, SavesClearTheMarkAndWriteOnlyWhatTheFileDoesNotHold) {
  StateChanges changes(e);
  changes.record_folder("e");
  ASSERT_TRUE(changes.save());
  EXPECT_FALSE(changes.unsaved());
  EXPECT_TRUE(changes.file_current());
  EXPECT_EQ(load_state(e.state_path), e.state);

  // Nothing new and the file as it was left: not written again (a write replaces the file).
  const ino_t written = inode();
  ASSERT_TRUE(changes.save_if_changed());
  EXPECT_EQ(inode(), written);

  // A file removed from outside is written anew, and so is a change.
  fs::remove(e.state_path);
  EXPECT_FALSE(changes.file_current());
  // The mark is clear at this point, so it is the missing file alone that makes this call write.
  ASSERT_TRUE(changes.save_if_changed());
  EXPECT_EQ(load_state(e.state_path), e.state);
  changes.drop_base("a.txt");
  ASSERT_TRUE(changes.save_if_changed());
  EXPECT_FALSE(changes.unsaved());
  EXPECT_EQ(load_state(e.state_path), e.state);
}

TEST_F(StateChangesFixture, AWriteMadeElsewhereCountsAsSavedUnlessItFails) {
  StateChanges changes(e);
  ASSERT_TRUE(changes.save());
  changes.set_base("b.txt", Base{"h9", 9, 9});
  // Taking the copy clears the mark at once, so a change made while the write is running sets it
  // again and is not lost with the copy.
  State copy = changes.copy_for_write();
  EXPECT_EQ(copy, e.state);
  EXPECT_FALSE(changes.unsaved());
  // Until the write is known to have ended, the file is not taken for the state.
  EXPECT_FALSE(changes.file_current());

  ASSERT_TRUE(save_state(copy, e.state_path));
  changes.written(file_stamp(e.state_path));
  EXPECT_TRUE(changes.file_current());

  changes.copy_for_write();
  // The copy never reached the file, so the mark comes back and its changes stay due for a later
  // save.
  changes.write_failed();
  EXPECT_TRUE(changes.unsaved());
}

}  // namespace
}  // namespace tolvane::engine
