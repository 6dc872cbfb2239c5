// The state folder, path normalisation and where emblem images are looked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "tolvane/finder/paths.hpp"

namespace tolvane::finder {
namespace {

using ::testing::ElementsAre;

// The program's own rule: $HOME first, then the user database; TOLVANE_CLIENT_DIR never counts.
TEST(StateFolder, FindsTheHomeAsTheProgramDoes) {
  // The expected fallback comes from the user database itself, so the test holds for whichever
  // account runs it. An account without an entry stops at the assertion, before pw_dir is read
  // through a null pointer.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Stays in scope for the whole test, so both the HOME case and the fallback cases run with this
  // variable present and must ignore it.
  ScopedEnv client_dir("TOLVANE_CLIENT_DIR", "/ailleurs/tolvane");
  {
    ScopedEnv home("HOME", "/home/marie");
    EXPECT_EQ(real_home(), "/home/marie");
  }
  // A null and an empty HOME must both lead to the user database. The cast gives both list
  // elements the type const char*; a bare nullptr beside "" would leave the loop's list type
  // undeducible.
  for (const char* unset_home : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", unset_home);
    EXPECT_EQ(real_home(), entry->pw_dir);
  }
}

TEST(StateFolder, IsTheDesktopsConfigurationFolderWithoutTrailingSlash) {
  struct Case {
    const char* home;
    const char* config_home;
    const char* folder;
  };
  // A null, empty or relative config_home falls back to .config under home, while an absolute one
  // replaces that folder entirely. A home of "/" must not produce a double slash. The failure
  // message prints "-" for a null config_home, because a null char pointer must not be streamed.
  for (const Case& c : std::vector<Case>{
           {"/home/marie", nullptr, "/home/marie/.config/tolvane"},
           {"/home/marie/", nullptr, "/home/marie/.config/tolvane"},
           {"/home/marie", "", "/home/marie/.config/tolvane"},
           {"/home/marie", "conf/relative", "/home/marie/.config/tolvane"},
           {"/home/marie", "/srv/conf/", "/srv/conf/tolvane"},
           {"/", nullptr, "/.config/tolvane"},
       })
    EXPECT_EQ(state_folder(c.home, c.config_home), c.folder) << c.home << " " << (c.config_home ? c.config_home : "-");
}

TEST(NormalizePath, ResolvesDotSegmentsAsText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // At the root of an absolute path, ".." has nowhere to go and is dropped, but a relative path
  // keeps it: in "a/../../b" the first ".." cancels "a" and the second remains, giving "../b".
  // Names that merely begin with dots, such as "..b", are ordinary segments.
  for (const Case& c : std::vector<Case>{
           {"/", "/"},
           {"", ""},
           {"/a/b", "/a/b"},
           {"/a/b/", "/a/b"},
           {"//a///b//", "/a/b"},
           {"/a/./b/.", "/a/b"},
           {"/a/../b", "/b"},
           {"/a/b/../..", "/"},
           {"/../a", "/a"},
           {"/a/..b/c", "/a/..b/c"},
           {"/a/.b", "/a/.b"},
           {"a/../../b", "../b"},
           {"./a/", "a"},
       })
    EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

TEST(IconThemeDirs, FollowTheIconThemeSearchOrder) {
  EXPECT_THAT(icon_theme_dirs("/d/home", "/usr/local/share/:/usr/share", "/h"),
              ElementsAre("/d/home/icons", "/h/.icons", "/usr/local/share/icons", "/usr/share/icons"));
  EXPECT_THAT(icon_theme_dirs(nullptr, nullptr, "/h"),
              ElementsAre("/h/.local/share/icons", "/h/.icons", "/usr/local/share/icons", "/usr/share/icons"));
  // An empty data home with a null home contributes no folder. Of the list, the relative entry and
  // the empty one between the colons are skipped, and "/opt/x/" loses its slash before "/icons" is
  // appended.
  EXPECT_THAT(icon_theme_dirs("", "relatif::/opt/x/", nullptr), ElementsAre("/opt/x/icons"));
}

TEST(FindEmblemIcon, LooksInEverySizeOfTheHicolorTheme) {
  TempDir tmp;
  auto first = tmp.path() / "un", second = tmp.path() / "deux";
  replace_file(second / "hicolor/scalable/emblems/emblem-tolvane-synced.svg", "<svg/>");
  replace_file(second / "hicolor/16x16/emblems/emblem-tolvane-error.png", "png");
  // This file sits in the folder searched first, but under apps, so finding it would mean the
  // emblems subfolder was not required.
  replace_file(first / "hicolor/scalable/apps/emblem-tolvane-conflict.svg", "<svg/>");
  std::vector<std::string> dirs{first.string(), second.string()};
  EXPECT_EQ(find_emblem_icon(dirs, "emblem-tolvane-synced"), (second / "hicolor/scalable/emblems/emblem-tolvane-synced.svg").string());
  EXPECT_EQ(find_emblem_icon(dirs, "emblem-tolvane-error"), (second / "hicolor/16x16/emblems/emblem-tolvane-error.png").string());
  EXPECT_EQ(find_emblem_icon(dirs, "emblem-tolvane-conflict"), std::nullopt) << "not an emblem";
  EXPECT_EQ(find_emblem_icon(dirs, "emblem-tolvane-syncing"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::finder
