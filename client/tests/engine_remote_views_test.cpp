/*
 * Hand-made server listings go through build_remote_views, and the tests check the files, folders
 * and shares that come out, with paths relative to the chosen root. The last tests fill a
 * RemoteFiles by hand and let PathSetWalk merge it with local files and the saved bases of a
 * State. There, every add comes before finish, and finish comes before the walk. File and walk
 * results are compared as ordered vectors, so a change of sort order fails as surely as a lost
 * path.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pass_context.hpp"
#include "engine/pass_stats.hpp"
#include "engine/remote_views.hpp"

namespace tolvane::engine {
namespace {

Entry entry(std::string path, bool is_dir = false, std::optional<std::string> shared_by = std::nullopt,
            std::optional<std::int64_t> perms = std::nullopt, std::string hash = "h") {
  Entry e;
  e.id = "id-" + path;
  e.path = path;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "Docs" keeps its whole path as
  // name while "Docs/a.txt" gives "a.txt".
  e.name = path.substr(path.rfind('/') + 1);
  e.is_dir = is_dir;
  if (!is_dir) e.hash = hash;
  e.shared_by = std::move(shared_by);
  e.perms = perms;
  return e;
}

TEST(PassStats, StartsZeroed) {
  // Declared without braces, so the zeros must come from the type's own initialisers; plain
  // integers would otherwise be indeterminate here.
  PassStats s;
  EXPECT_EQ(s, (PassStats{std::nullopt, 0, 0, 0, 0, 0, 0, false}));
}

TEST(RemoteViews, KeepOnlyWhatLiesStrictlyUnderTheServerRoot) {
  std::vector<Entry> tree = {entry("Docs", true), entry("Docs/a.txt"), entry("Docsx/b.txt"), entry("Docs/sub", true),
                             entry("Docs/sub/c.txt"), entry("Other/d.txt")};
  // "Docsx/b.txt" shares the letters of the root but not "Docs/", so a bare prefix test would
  // wrongly let it in. The root's own entry gives no folder either.
  RemoteViews v = build_remote_views(tree, "Docs", ExcludeRules{});
  std::vector<std::string> files;
  for (const auto& f : v.files) files.emplace_back(f.rel);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "sub/c.txt"}));
  EXPECT_EQ(v.folders, (std::set<std::string>{"sub"}));

  RemoteViews whole = build_remote_views(tree, "", ExcludeRules{});
  EXPECT_EQ(whole.files.size(), 4u);
  EXPECT_TRUE(whole.files.find("Docsx/b.txt"));
  // Folders come from directory entries alone: Docsx and Other hold files but have no entry of
  // their own, so they are absent.
  EXPECT_EQ(whole.folders, (std::set<std::string>{"Docs", "Docs/sub"}));
}

TEST(RemoteViews, LaterEntryWinsAndExcludedEntriesStayOut) {
  std::vector<Entry> tree = {entry("R/a.txt", false, {}, {}, "first"), entry("R/a.txt", false, {}, {}, "second"),
                             entry("R/node_modules", true), entry("R/node_modules/x.js"), entry("R/.DS_Store"),
                             entry("R/skip/y.txt")};
  // One file remains of six entries. R/.DS_Store is dropped though neither list names it, and
  // R/skip/y.txt is dropped through its parent, which has no entry in the listing.
  RemoteViews v = build_remote_views(tree, "R", make_exclude_rules(std::vector<std::string>{"node_modules"},
                                                                    std::vector<std::string>{"skip"}));
  ASSERT_EQ(v.files.size(), 1u);
  ASSERT_TRUE(v.files.find("a.txt"));
  EXPECT_EQ(v.files.find("a.txt")->hash, "second");
  EXPECT_TRUE(v.folders.empty());
}

TEST(RemoteViews, FilesOutOfOrderAreFoundInByteOrderWithTheLaterEntryOfAPath) {
  Entry later = entry("R/b.txt", false, {}, 4, "b2");
  later.mtime = 1'700'000'000'123;
  std::vector<Entry> tree = {entry("R/c.txt", false, {}, {}, "c"), entry("R/b.txt", false, {}, {}, "b1"),
                             entry("R/d/e.txt", false, {}, {}, "e"), entry("R/a.txt", false, {}, {}, "a"), later,
                             entry("R/b.txt.bak", false, {}, {}, "bak")};
  RemoteViews v = build_remote_views(tree, "R", ExcludeRules{});
  tree.clear();  // the views hold their own paths
  std::vector<std::string> files;
  for (const auto& f : v.files) files.emplace_back(f.rel);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt", "b.txt.bak", "c.txt", "d/e.txt"}));
  ASSERT_TRUE(v.files.find("b.txt"));
  // Hash, time and permissions must all come from the later entry; keeping "b1" or mixing fields
  // of the two would fail.
  EXPECT_EQ(*v.files.find("b.txt"), (RemoteFile{"b.txt", "b2", 1'700'000'000'123, 4}));
  EXPECT_FALSE(v.files.find("b"));
  EXPECT_FALSE(v.files.find("d"));
  // A lower bound on the folder name plus slash lands on the first file inside it, although
  // find("d") gives nothing.
  EXPECT_EQ(v.files.lower_bound("d/")->rel, "d/e.txt");
}

TEST(RemoteViews, SharesAtTheTopWithTheirWritePermission) {
  std::vector<Entry> tree = {
      entry("R/free", true, "bob"),          entry("R/rw", true, "bob", 6),  entry("R/ro", true, "bob", 1),
      entry("R/none", true, "bob", 0),       entry("R/file.txt", false, "eve", 4),
      entry("R/free/inner", true, "bob"),  // below the top: no share record
      entry("R/node_modules", true, "bob"),  // excluded
      entry("R/plain", true),
  };
  RemoteViews v = build_remote_views(tree, "R", make_exclude_rules(std::vector<std::string>{"node_modules"}, {}));
  // Records keep the listing's order. Missing permissions count as writable, as does 6, while 4, 1
  // and 0 do not. R/plain has no sharer and so no record.
  EXPECT_EQ(v.shares, (std::vector<ShareRecord>{{"free", true, true},
                                                 {"rw", true, true},
                                                 {"ro", true, false},
                                                 {"none", true, false},
                                                 {"file.txt", false, false}}));
  EXPECT_EQ(read_only_share_roots(v.shares), (std::vector<std::string>{"ro", "none", "file.txt"}));
}

TEST(PathSet, UnitesLocalRemoteAndBasesInByteOrder) {
  LocalFiles local = {{"b.txt", LocalFile{1, 1}}, {"\u00e9.txt", LocalFile{1, 1}}};
  RemoteFiles remote;
  for (const char* rel : {"b.txt", "a.txt"}) remote.add(RemoteFile{rel, "h", 0, std::nullopt});
  remote.finish();
  State state;
  state.files["gone/on/both.txt"] = Base{"h", 1, 1};
  state.files["Z.txt"] = Base{"h", 1, 1};
  std::vector<std::string> paths;
  for (PathSetWalk walk(local, remote, state); auto item = walk.next();) paths.emplace_back(item->path);
  // Bytes decide, not letters: "Z" (0x5A) precedes "a" (0x61), and the accented name starts with
  // 0xC3 in UTF-8, after all ASCII. b.txt is both local and remote but appears once.
  EXPECT_EQ(paths, (std::vector<std::string>{"Z.txt", "a.txt", "b.txt", "gone/on/both.txt", "\u00e9.txt"}));
}

TEST(PathSet, WalkGivesEveryPathOnceWhileTheVisitReplacesOrErasesTheBaseOfItsPath) {
  LocalFiles local = {{"b.txt", LocalFile{1, 1}}, {"c/d.txt", LocalFile{1, 1}}, {"e.txt", LocalFile{1, 1}}};
  RemoteFiles remote;
  for (const char* rel : {"a.txt", "c/d.txt", "z.txt"}) remote.add(RemoteFile{rel, "h", 0, std::nullopt});
  remote.finish();
  State state;
  for (const char* rel : {"a.txt", "c/d.txt", "gone.txt", "y.txt"}) state.files[rel] = Base{"h", 1, 1};

  std::vector<std::string> seen;
  std::vector<std::string> sides;
  // The loop ends when next() returns an empty item. Creating a base for b.txt inserts a key at
  // the walk's current place, and it must not come back as a second b.txt.
  for (PathSetWalk walk(local, remote, state); auto item = walk.next();) {
    const std::string path(item->path);  // copied before its base may go
    seen.push_back(path);
    // The sides are noted before the base changes, so b.txt reads "L--" even though this visit
    // then gives it a base.
    sides.push_back(std::string(item->local ? "L" : "-") + (item->remote ? "R" : "-") + (item->base ? "B" : "-"));
    // What a visit may do to its own path's base: erase it, replace it, or make a new one.
    if (state.files.contains(path) && path != "c/d.txt") state.files.erase(path);
    else state.files[path] = Base{"new", 2, 2};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt", "c/d.txt", "e.txt", "gone.txt", "y.txt", "z.txt"}));
  EXPECT_EQ(sides, (std::vector<std::string>{"-RB", "L--", "LRB", "L--", "--B", "--B", "-R-"}));
  EXPECT_EQ(state.files.size(), 4u);  // b, c/d, e and z now have bases; a, gone and y lost theirs
}

}  // namespace
}  // namespace tolvane::engine
