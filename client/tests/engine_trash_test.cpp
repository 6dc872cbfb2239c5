// The client's trash folder: layout, no replacement, emptied folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "engine_test_support.hpp"
#include "engine/trash.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;

const auto slurp = testing_support::read_text;
// Makes missing parent folders too, so the tests can name nested paths directly.
const auto put = testing_support::write_text;

// Nothing here creates the trash folder: move_to_trash has to make it, along with its parent.
struct EngineTrash : testing_support::RootFolderTest {
  fs::path trash = tmp.path() / "config" / "corbeille";
};

TEST(EngineTrashStamp, Format) {
  // std::tm counts years from 1900 and months from 0, so 125 and 2 stand for March 2025. The
  // one-digit values show the zero padding.
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 15;
  t.tm_sec = 2;
  EXPECT_EQ(trash_stamp(t), "2025-03-07_091502");
}

TEST_F(EngineTrash, LandsAtStampAndRelativePathAndRemovesEmptiedFolders) {
  put(root_path / "sub/deeper/x.txt", "x");
  put(root_path / "sub/keep.txt", "keep");
  auto moved = move_to_trash(root(), "sub/deeper/x.txt", trash, "2025-03-07_091502");
  ASSERT_TRUE(moved) << moved.error().render_full();
  // The returned path is relative to the trash folder and starts with the stamp.
  EXPECT_EQ(*moved, fs::path("2025-03-07_091502/sub/deeper/x.txt"));
  EXPECT_EQ(slurp(trash / "2025-03-07_091502/sub/deeper/x.txt"), "x");
  // deeper held nothing else and goes; sub still holds keep.txt, which ends the removal there.
  EXPECT_FALSE(fs::exists(root_path / "sub/deeper"));
  EXPECT_TRUE(fs::exists(root_path / "sub/keep.txt"));
}

TEST_F(EngineTrash, NeverRemovesTheRoot) {
  put(root_path / "only/x.txt", "x");
  ASSERT_TRUE(move_to_trash(root(), "only/x.txt", trash, "s"));
  EXPECT_FALSE(fs::exists(root_path / "only"));
  EXPECT_TRUE(fs::is_directory(root_path));
  // A file directly under the root leaves the root itself empty, and it must still stay.
  put(root_path / "top.txt", "t");
  ASSERT_TRUE(move_to_trash(root(), "top.txt", trash, "s"));
  EXPECT_TRUE(fs::is_directory(root_path));
}

TEST_F(EngineTrash, SameStampTwiceKeepsBothFiles) {
  put(root_path / "a/r.pdf", "first");
  ASSERT_TRUE(move_to_trash(root(), "a/r.pdf", trash, "s"));
  put(root_path / "a/r.pdf", "second");
  auto moved = move_to_trash(root(), "a/r.pdf", trash, "s");
  ASSERT_TRUE(moved);
  // The number goes before the extension, and the file already in the trash keeps its name.
  EXPECT_EQ(*moved, fs::path("s/a/r (2).pdf"));
  EXPECT_EQ(slurp(trash / "s/a/r.pdf"), "first");
  EXPECT_EQ(slurp(trash / "s/a/r (2).pdf"), "second");
}

TEST_F(EngineTrash, ReadOnlyFileGetsOwnerWriteBitAndKeepsIt) {
  put(root_path / "ro.txt", "ro");
  ::chmod((root_path / "ro.txt").c_str(), 0444);
  ASSERT_TRUE(move_to_trash(root(), "ro.txt", trash, "s"));
  struct stat st {};
  ASSERT_EQ(::stat((trash / "s/ro.txt").c_str(), &st), 0);
  // Only the owner's write bit is added: 0444 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(EngineTrash, RefusesPathsOutOfTheRoot) {
  fs::path outside = tmp.path() / "outside";
  put(outside / "victim.txt", "precious");
  fs::create_directory_symlink(outside, root_path / "link");
  // Three ways out of the root: through a linked folder, through "..", and by an absolute path.
  for (const char* rel : {"link/victim.txt", "../outside/victim.txt", "/etc/passwd"})
    EXPECT_FALSE(move_to_trash(root(), rel, trash, "s")) << rel;
  EXPECT_EQ(slurp(outside / "victim.txt"), "precious");
}

}  // namespace
}  // namespace tolvane::engine
