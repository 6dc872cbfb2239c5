// Conflict-copy names, and the rename that never replaces an earlier copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "test_support.hpp"
#include "engine/conflict.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;

// Pins the names given to conflict copies, then runs the real rename against a folder where such
// names are already taken. The name tests are table driven and pass one fixed broken-down time, so
// their expected texts do not depend on the clock or the time zone. The rename test works on files
// in a temporary folder and reads them back to show which content ended up under which name.
std::tm march_7_0915() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, so a month of 2 is March and prints as 03.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 15;
  t.tm_sec = 2;
  return t;
}

TEST(EngineConflict, CopyNames) {
  struct Case {
    const char* path;
    const char* device;
    // With 1 the name carries no number; 2 and 3 add " (2)" and " (3)" after the closing
    // parenthesis, still before the extension.
    int n;
    const char* expected;
  } cases[] = {
      {"notes.txt", "poste", 1, "notes (conflit \u2013 poste \u2013 2025-03-07 09h15).txt"},
      {"docs/notes.txt", "poste", 1, "docs/notes (conflit \u2013 poste \u2013 2025-03-07 09h15).txt"},
      {"a/b/archive.tar.gz", "mac", 1, "a/b/archive.tar (conflit \u2013 mac \u2013 2025-03-07 09h15).gz"},
      {".profile", "poste", 1, ".profile (conflit \u2013 poste \u2013 2025-03-07 09h15)"},
      {"Makefile", "poste", 1, "Makefile (conflit \u2013 poste \u2013 2025-03-07 09h15)"},
      {"a.", "poste", 1, "a (conflit \u2013 poste \u2013 2025-03-07 09h15)."},
      {"notes.txt", "mac.local", 2, "notes (conflit \u2013 mac.local \u2013 2025-03-07 09h15) (2).txt"},
      {"Makefile", " ", 3, "Makefile (conflit \u2013   \u2013 2025-03-07 09h15) (3)"},
      {"docs/notes.txt", "Mac/Pro//x", 1, "docs/notes (conflit \u2013 Mac-Pro--x \u2013 2025-03-07 09h15).txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conflict_copy_path(c.path, c.device, march_7_0915(), c.n), c.expected) << c.path;
  // The two seconds set in the time do not appear: the text stops at the minutes.
  EXPECT_EQ(conflict_time_text(march_7_0915()), "2025-03-07 09h15");
}

TEST(EngineConflict, StemAndExtension) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
  } cases[] = {{"archive.tar.gz", "archive.tar", ".gz"}, {".profile", ".profile", ""}, {"Makefile", "Makefile", ""},
               {"a.", "a", "."}, {"x.y", "x", ".y"}};
  // The split is at the last dot, unless that dot opens the name: "archive.tar.gz" gives ".gz",
  // ".profile" has no extension. In each row stem plus extension gives back the whole name.
  for (const auto& c : cases) {
    auto [stem, ext] = split_stem_ext(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

TEST(EngineConflict, RenameNeverReplacesAnEarlierCopy) {
  TempDir dir;
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the rename looks at it.
  auto write = [&](const char* name, const char* text) { std::ofstream(dir.path() / name) << text; };
  write("notes.txt", "second edit");
  write("copy.txt", "first copy");
  write("copy (2).txt", "second copy");
  auto root = SafeDir::open(dir.path());
  ASSERT_TRUE(root);
  // The callback supplies a candidate for each n. The first two copies are already on disk, so the
  // rename settles on n = 3.
  auto used = rename_no_replace(root->fd(), "notes.txt", root->fd(), [](int n) { return numbered_name("copy.txt", n); });
  ASSERT_TRUE(used) << used.error().render_full();
  EXPECT_EQ(*used, "copy (3).txt");
  auto read = [&](const char* name) {
    std::ifstream in(dir.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("copy.txt"), "first copy");
  EXPECT_EQ(read("copy (2).txt"), "second copy");
  EXPECT_EQ(read("copy (3).txt"), "second edit");
  EXPECT_FALSE(fs::exists(dir.path() / "notes.txt"));
}

}  // namespace
}  // namespace tolvane::engine
