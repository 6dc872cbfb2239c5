// What a run killed in the middle of its work leaves on disk is cleared by the next one.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <sys/file.h>

#include "sync_harness.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::engine::test {
namespace {

using namespace sync_test;

// A kill between a download's write and its rename leaves its part file; no later download of
// that name may come (the file was deleted on the server meanwhile), so the pass clears it.
TEST(EngineCrashLeftovers, APartFileLeftByAKilledRunIsRemovedByTheNextPass) {
  OneDevice h;
  ASSERT_TRUE(h.folder().write("d/a.txt", "a"));
  h.settle();
  sync_test::write_file(h.dev.local("d/.gone.txt.tolvane-part"), "moitié");
  sync_test::write_file(h.dev.local(".racine.txt.tolvane-part"), "moitié");
  sync_test::write_file(h.dev.local("d/brouillon.tmp"), "à l'utilisateur");  // ignored, but not ours
  h.dev.open();
  EXPECT_FALSE(h.dev.pass_ok());
  EXPECT_FALSE(fs::exists(h.dev.local("d/.gone.txt.tolvane-part")));
  EXPECT_FALSE(fs::exists(h.dev.local(".racine.txt.tolvane-part")));
  EXPECT_TRUE(fs::exists(h.dev.local("d/brouillon.tmp")));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

// A kill during a checkpoint leaves the state's temporary file half written beside a whole state
// file: the engine opened again reads the whole one and removes the other, unless a writer holds it.
TEST(EngineCrashLeftovers, AHalfWrittenStateCheckpointIsRemovedAtOpening) {
  OneDevice h;
  ASSERT_TRUE(h.folder().write("a.txt", "a"));
  h.settle();
  const fs::path tmp = tmp_sibling(h.dev.engine->state_path);
  sync_test::write_file(tmp, "{\"version\": 1, \"fil");
  h.dev.open();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(h.dev.engine->state.files.size(), 1u);

  sync_test::write_file(tmp, "{\"version\": 1, \"fil");
  int held = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // a writer at work
  h.dev.open();
  EXPECT_TRUE(fs::exists(tmp));
  ::close(held);
}

}  // namespace
}  // namespace tolvane::engine::test

#endif
