// The reload of the badge files of a real folder, and the badge of one item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "tolvane/finder/badge_file.hpp"
#include "tolvane/finder/badge_reader.hpp"

namespace tolvane::finder {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Level = LogLine::Level;

// Turns a change list into a map of full path to identifier, so that tests need not depend on the
// order of the list. The texts are copied, so the result stands without the list. A map would
// silently drop a second entry for one path, hence the check on each insertion.
std::map<std::string, std::string> as_map(const ChangeList& changes) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto [it, inserted] = out.emplace(changes[i].path, changes[i].identifier);
    EXPECT_TRUE(inserted) << "reported twice: " << changes[i].path;
  }
  return out;
}

// Gives a file the modification time of another, to the nanosecond.
void copy_mtime(const fs::path& from, const fs::path& to) {
  // The fatal assertions return from the function at once, which is why it returns nothing. A test
  // calling it goes on even so.
  struct stat st{};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  // The access time is left as it is; the modification time is passed on as a timespec, since a
  // coarser copy would look like a change to the reader.
  timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// Each test has a temporary folder and a reader of its own. The reader keeps what it has read from
// one reload to the next, so within a test the order of writes and reloads is what is being
// tested.
class BadgeReaderTest : public ::testing::Test {
 protected:
  // A folder inside the temporary one, so that tests can leave it absent, remove it or put a file
  // in its place, and can keep helper files where no reload lists them.
  fs::path dir() const { return tmp_.path() / "tolvane"; }
  std::string dir_text() const { return dir().string(); }
  // Replaces the file by a rename, so every write gives the name a new inode. A test that needs
  // the same inode must write through a stream instead.
  void write(const std::string& name, std::string_view text) { replace_file(dir() / name, text); }
  ReloadResult reload() { return reader_.reload(dir_text()); }

  TempDir tmp_;
  BadgeReader reader_;
};

TEST_F(BadgeReaderTest, ReadsOnlyBadgeFilesAndReportsEveryPathAtFirst) {
  write("badges.json", R"({"files":{"a":"synced","a/b.txt":"synced","c.txt":"error"},"root":"/r/un","updated_at":5})");
  write("badges-3f2a9c01d4e5.json", R"({"files":{"x":"conflict"},"root":"/r/deux/","updated_at":5})");
  // The content of this file and of the next would decode without error, so only their names keep
  // them out; if one were read, its root would appear below.
  write("badges.json.tmp", R"({"files":{"tmp":"synced"},"root":"/r/tmp"})");
  write("Badges.json", R"({"files":{"B":"synced"},"root":"/r/B"})");
  write("status.json", R"({"state":"up_to_date"})");

  auto result = reload();
  std::vector<std::string> names;
  for (const auto& [name, folder] : reader_.folders()) names.push_back(name);
  // The folders are kept by file name, in byte order: "-" comes before "." and so the suffixed
  // name is first.
  EXPECT_THAT(names, ElementsAre("badges-3f2a9c01d4e5.json", "badges.json"));
  // The root and the relative path are joined by one slash, also for "/r/deux/", which is written
  // with its own.
  EXPECT_THAT(as_map(result.changes), UnorderedElementsAre(std::pair{"/r/un/a", "synced"}, std::pair{"/r/un/a/b.txt", "synced"},
                                                           std::pair{"/r/un/c.txt", "error"}, std::pair{"/r/deux/x", "conflict"}));
  ASSERT_TRUE(result.roots);
  // The roots are sorted and lose their trailing slash, while the log lines below quote each root
  // as the file wrote it.
  EXPECT_THAT(*result.roots, ElementsAre("/r/deux", "/r/un"));
  EXPECT_THAT(result.log, UnorderedElementsAre(LogLine{Level::Default, "état chargé : 3 élément(s) sous /r/un"},
                                               LogLine{Level::Default, "état chargé : 1 élément(s) sous /r/deux/"}));
}

TEST_F(BadgeReaderTest, NothingNewCostsNothingAndChangesNothing) {
  write("badges.json", R"({"files":{"a":"synced"},"root":"/r"})");
  reload();
  // Several rounds, since a reader that forgot what it had read after an idle reload would pass
  // the first round and fail a later one.
  for (int i = 0; i < 3; ++i) {
    auto result = reload();
    EXPECT_TRUE(result.changes.empty());
    EXPECT_FALSE(result.roots) << "the watched folders are set only after a change";
    EXPECT_THAT(result.log, IsEmpty());
  }
}

TEST_F(BadgeReaderTest, OnlyChangedPathsAreReported) {
  write("badges.json", R"({"files":{"a":"syncing","a/b.txt":"syncing","a/c.txt":"synced","d.txt":"synced"},"root":"/r"})");
  reload();
  write("badges.json", R"({"files":{"a":"synced","a/b.txt":"synced","a/c.txt":"synced","e.txt":"conflict"},"root":"/r"})");
  auto result = reload();
  // "a/c.txt" has the same identifier in both versions and is left out. "d.txt" has gone from the
  // file, and is reported with an empty identifier so that whoever shows it takes its emblem away.
  EXPECT_THAT(as_map(result.changes), UnorderedElementsAre(std::pair{"/r/a", "synced"}, std::pair{"/r/a/b.txt", "synced"},
                                                           std::pair{"/r/d.txt", ""}, std::pair{"/r/e.txt", "conflict"}));
  EXPECT_TRUE(result.roots);
  // The line counts the entries of the new version, not the changes. Both are four here: two
  // altered, one gone and one new make the changes.
  EXPECT_THAT(result.log, ElementsAre(LogLine{Level::Default, "état chargé : 4 élément(s) sous /r"}));
  // The root is still known, so a path without an entry gives an empty text and not the absence of
  // a value, which means that no root covers the item.
  EXPECT_EQ(reader_.badge("/r/d.txt"), "");
  EXPECT_EQ(reader_.badge("/r/a/b.txt"), "synced");
}

TEST_F(BadgeReaderTest, AFileRewrittenInPlaceWithItsOldTimeIsNotReadAgain) {
  write("badges.json", R"({"files":{"a":"syncing"},"root":"/r"})");
  reload();
  // Same inode, same time to the nanosecond: the version read is taken as current.
  auto path = dir() / "badges.json";
  // The copy only serves to hold a time. Copying the content gives it a fresh one, so the original
  // time is set on it separately, before the file is rewritten.
  fs::copy_file(path, tmp_.path() / "time", fs::copy_options::overwrite_existing);
  copy_mtime(path, tmp_.path() / "time");
  {
    // Truncating keeps the inode, which write() would not. The new content is one byte shorter
    // than the old, so the test also shows that a change of size alone does not bring a new
    // reading.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << R"({"files":{"a":"synced"},"root":"/r"})";
  }
  // The stream must be closed by now: a later flush would set a new time and undo this one.
  copy_mtime(tmp_.path() / "time", path);
  auto result = reload();
  EXPECT_TRUE(result.changes.empty());
  EXPECT_EQ(reader_.badge("/r/a"), "syncing");
  // Its next change of time brings the new content in.
  timespec later[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), later, 0);
  // The content has been the same since the rewriting above; only its time has moved, and that is
  // enough.
  result = reload();
  EXPECT_THAT(as_map(result.changes), ElementsAre(std::pair{"/r/a", "synced"}));
}

TEST_F(BadgeReaderTest, TwoWritesWithinOneTickOfTheFileTimesAreBothRead) {
  // A quick pass writes "syncing" then "synced" with the same time: the rename gives the second
  // write a new inode, and that is enough.
  write("badges.json", R"({"files":{"a":"syncing"},"root":"/r"})");
  reload();
  auto path = dir() / "badges.json";
  // The time is saved before the second write, because afterwards the path names the new file.
  fs::copy_file(path, tmp_.path() / "time");
  write("badges.json", R"({"files":{"a":"synced"},"root":"/r"})");
  // From here the modification time no longer tells the two versions apart.
  copy_mtime(tmp_.path() / "time", path);
  auto result = reload();
  EXPECT_THAT(as_map(result.changes), ElementsAre(std::pair{"/r/a", "synced"}));
  EXPECT_EQ(reader_.badge("/r/a"), "synced");
}

TEST_F(BadgeReaderTest, ABadFileIsLoggedAtEveryReloadAndTheOldBadgesStay) {
  write("badges.json", R"({"files":{"a":"synced"},"root":"/r"})");
  reload();
  // Three kinds of failure: an object never closed, a missing member and an identifier that is not
  // a text. The last shows that one bad entry costs the whole file.
  for (const char* bad : {R"({"files":{"a":"synced"},"root":"/r")", R"({"root":"/r"})", R"({"root":"/r","files":{"a":null}})"}) {
    write("badges.json", bad);
    // The second round reloads an unchanged file. A good version would be passed over in silence,
    // but a failed one is tried and logged again.
    for (int i = 0; i < 2; ++i) {
      auto result = reload();
      ASSERT_EQ(result.log.size(), 1u) << bad;
      EXPECT_EQ(result.log[0].level, Level::Error);
      EXPECT_THAT(result.log[0].text, ::testing::StartsWith("état illisible (badges.json) : ")) << bad;
      EXPECT_TRUE(result.changes.empty());
      EXPECT_FALSE(result.roots);
      EXPECT_EQ(reader_.badge("/r/a"), "synced");
    }
  }
  write("badges.json", R"({"files":{"a":"error"},"root":"/r"})");
  auto result = reload();
  // The comparison is with the last version that could be decoded, "synced", whatever failed in
  // between.
  EXPECT_THAT(as_map(result.changes), ElementsAre(std::pair{"/r/a", "error"}));
}

TEST_F(BadgeReaderTest, ADeletedFileClearsItsPathsAndItsRoot) {
  write("badges-un.json", R"({"files":{"a":"synced","a/b":"error"},"root":"/r/un"})");
  write("badges-deux.json", R"({"files":{"x":"synced"},"root":"/r/deux"})");
  reload();
  fs::remove(dir() / "badges-un.json");
  auto result = reload();
  // Every path of the vanished file is cleared, though no text is left to compare with: the reader
  // works from the entries it kept.
  EXPECT_THAT(as_map(result.changes), UnorderedElementsAre(std::pair{"/r/un/a", ""}, std::pair{"/r/un/a/b", ""}));
  ASSERT_TRUE(result.roots);
  EXPECT_THAT(*result.roots, ElementsAre("/r/deux"));
  EXPECT_THAT(result.log, IsEmpty());
  // No root covers the path any more, so there is no value, unlike a path without status under a
  // known root.
  EXPECT_EQ(reader_.badge("/r/un/a"), std::nullopt);
  EXPECT_EQ(reader_.folders().size(), 1u);

  fs::remove(dir() / "badges-deux.json");
  result = reload();
  ASSERT_TRUE(result.roots);
  // A list that is present but empty: the last root has gone and the watched folders must be
  // emptied. No list at all would mean that nothing changed.
  EXPECT_THAT(*result.roots, IsEmpty());
}

TEST_F(BadgeReaderTest, AFileThatNamesANewRootClearsTheOldRootsBadges) {
  write("badges.json", R"({"files":{"a":"synced","b":"synced"},"root":"/ancien"})");
  reload();
  write("badges.json", R"({"files":{"a":"synced"},"root":"/nouveau"})");
  auto result = reload();
  // Changes are compared by full path, so "a" is both cleared under the old root and set under the
  // new one, although its relative path and identifier are the same.
  EXPECT_THAT(as_map(result.changes), UnorderedElementsAre(std::pair{"/ancien/a", ""}, std::pair{"/ancien/b", ""},
                                                           std::pair{"/nouveau/a", "synced"}));
  ASSERT_TRUE(result.roots);
  EXPECT_THAT(*result.roots, ElementsAre("/nouveau"));
}

TEST_F(BadgeReaderTest, AListingFailureIsLoggedOncePerDistinctText) {
  // No folder yet.
  auto result = reload();
  ASSERT_EQ(result.log.size(), 1u);
  EXPECT_EQ(result.log[0].level, Level::Error);
  EXPECT_THAT(result.log[0].text, ::testing::StartsWith("lecture impossible : "));
  EXPECT_THAT(result.log[0].text, ::testing::EndsWith(dir_text()));
  // The same failure gives the same text, and a text already logged is not repeated at each
  // reload.
  EXPECT_THAT(reload().log, IsEmpty());

  // Recovered, then the same failure again: not logged again.
  write("badges.json", R"({"files":{"a":"synced"},"root":"/r"})");
  reload();
  // The whole folder goes, not only the file. A file missing from a folder that can be listed
  // would clear its badges; a folder that cannot be listed says nothing about them.
  fs::remove_all(dir());
  result = reload();
  EXPECT_THAT(result.log, IsEmpty());
  EXPECT_TRUE(result.changes.empty()) << "a failed listing touches no badge";
  EXPECT_FALSE(result.roots);
  EXPECT_EQ(reader_.badge("/r/a"), "synced");

  // Another failure: the folder is a file.
  replace_file(dir(), "pas un dossier");
  result = reload();
  // The system's reason differs from that of a missing folder, so the text is new and is logged.
  ASSERT_EQ(result.log.size(), 1u);
  EXPECT_THAT(result.log[0].text, ::testing::StartsWith("lecture impossible : "));
}

TEST_F(BadgeReaderTest, APipeOrAnOversizedFileIsRefusedWithoutWaiting) {
  fs::create_directories(dir());
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait for ever and
  // hang the test.
  ASSERT_EQ(::mkfifo((dir() / "badges-pipe.json").c_str(), 0600), 0);
  {
    // Sparse: no disk is used.
    std::ofstream out(dir() / "badges-gros.json");
  }
  // 256 × 1048576 is 268435456 bytes; one more puts the file just past the bound.
  fs::resize_file(dir() / "badges-gros.json", (std::uintmax_t{256} << 20) + 1);
  auto start = std::chrono::steady_clock::now();
  auto result = reload();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(result.log, UnorderedElementsAre(
                              LogLine{Level::Error, "état illisible (badges-pipe.json) : ce n'est pas un fichier ordinaire"},
                              LogLine{Level::Error, "état illisible (badges-gros.json) : fichier trop volumineux (plus de 256 Mio)"}));
}

TEST_F(BadgeReaderTest, MapsBeyondTheReloadsBoundAreRefusedAndTheOldBadgesStay) {
  // A reader of its own, with 1048576 bytes for decoded maps and the usual limit for a file, so
  // that only the first bound can be met.
  BadgeReader reader(ReloadLimits{.file_bytes = kMaxBadgeFileBytes, .decoded_bytes = std::size_t{1} << 20});
  write("badges.json", R"({"files":{"a":"synced"},"root":"/r"})");
  reader.reload(dir_text());
  // About 1.3 MiB of paths: more than the bound, far less than the file limit.
  std::string files;
  // Each path is 60 letters and its number, so that none repeats: 1288890 bytes of paths in all.
  for (int i = 0; i < 20'000; ++i) files += (i ? ",\"" : "\"") + std::string(60, 'x') + std::to_string(i) + "\":\"synced\"";
  write("badges.json", "{\"files\":{" + files + "},\"root\":\"/r\"}");
  auto result = reader.reload(dir_text());
  EXPECT_THAT(result.log, ElementsAre(LogLine{Level::Error, "état illisible (badges.json) : fichier trop volumineux (plus de 1 Mio une fois décodé)"}));
  EXPECT_TRUE(result.changes.empty());
  EXPECT_EQ(reader.badge("/r/a"), "synced");

  // Two files of one reload share the bound: the second one that would pass it is refused.
  std::string half;
  // Each half has 510890 bytes of paths and fits alone. The two make 1021780, close to the bound
  // before anything else a map stores is counted.
  for (int i = 0; i < 8'000; ++i) half += (i ? ",\"" : "\"") + std::string(60, 'y') + std::to_string(i) + "\":\"synced\"";
  write("badges-un.json", "{\"files\":{" + half + "},\"root\":\"/un\"}");
  write("badges-deux.json", "{\"files\":{" + half + "},\"root\":\"/deux\"}");
  result = reader.reload(dir_text());
  std::size_t refused = 0;
  // Each comparison adds 0 or 1, so this counts the refusals, whichever of the two halves was read
  // first.
  for (const LogLine& line : result.log) refused += line.text.ends_with("une fois décodé)");
  EXPECT_EQ(refused, 2u) << "badges.json and the second of the two halves";
}

TEST_F(BadgeReaderTest, AReloadAskedToStopGivesUpAndChangesNothing) {
  std::string files;
  for (int i = 0; i < 50'000; ++i) files += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
  write("badges.json", "{\"files\":{" + files + "},\"root\":\"/r\"}");
  std::stop_source stop;
  // The request is made before the reload begins, so the outcome does not depend on how fast the
  // machine is.
  stop.request_stop();
  // The two steps of a reload are called apart, as the Nautilus module does: prepare() on its
  // worker thread, apply() on the main loop.
  auto plan = reader_.prepare(dir_text(), stop.get_token());
  EXPECT_TRUE(plan.stopped);
  // A plan that was stopped can still be applied, and must then leave the reader as it was.
  auto result = reader_.apply(std::move(plan));
  EXPECT_TRUE(result.log.empty());
  EXPECT_TRUE(reader_.folders().empty());
  // The next reload reads the file.
  result = reload();
  // The abandoned reload did not record the file as read; otherwise this one would find nothing
  // new and the badges would never come.
  EXPECT_THAT(result.log, ElementsAre(LogLine{Level::Default, "état chargé : 50000 élément(s) sous /r"}));
  EXPECT_EQ(reader_.badge("/r/49999"), "v49999");
}

TEST_F(BadgeReaderTest, ARootBehindASymbolicLinkMatchesAsBrowsedAndAsResolved) {
  // ~/Tolvane -> /data/Tolvane: the engine writes the resolved root, the file manager gives the
  // path as browsed; a root written through the link is met by the resolved path as well.
  auto data = tmp_.path() / "data/Tolvane";
  fs::create_directories(data / "Docs");
  auto link = tmp_.path() / "Tolvane";
  fs::create_symlink(data, link);
  auto other = tmp_.path() / "data/Autre";
  fs::create_directories(other);
  fs::create_symlink(other, tmp_.path() / "Autre");
  // This root is written resolved; the one below is written through its link, so both directions
  // are covered.
  write("badges-a.json", R"({"files":{"Docs":"syncing","Docs/a.txt":"syncing"},"root":")" + data.string() + R"("})");
  write("badges-b.json", R"({"files":{"b.txt":"conflict"},"root":")" + (tmp_.path() / "Autre").string() + R"("})");
  auto result = reload();
  struct Case {
    fs::path browsed, resolved;
    std::optional<std::string_view> badge;
  };
  // The path under the link does not begin with the resolved root, so "syncing" is found by the
  // second path alone. For "Autre" it is the reader that must resolve the root as written, or the
  // item browsed at its real place would find nothing.
  for (const Case& c : std::vector<Case>{
           {data / "Docs/a.txt", data / "Docs/a.txt", "syncing"},
           {link / "Docs/a.txt", data / "Docs/a.txt", "syncing"},
           {link / "Docs", data / "Docs", "syncing"},
           {link, data, std::nullopt},  // the root itself
           {link / "Docs/a.txt", "", std::nullopt},  // without its resolved path: another folder
           {other / "b.txt", other / "b.txt", "conflict"},
           {tmp_.path() / "Autre/b.txt", other / "b.txt", "conflict"},
       })
    EXPECT_EQ(reader_.badge(c.browsed.string(), c.resolved.string()), c.badge) << c.browsed;
  // The changes name the items under the root as written and as resolved.
  std::map<std::string, std::string> resolved;
  // The path is written into the caller's string. These resolved names are the ones by which the
  // Nautilus module keeps its items, so a link left in one would miss the item to refresh.
  for (std::size_t i = 0; i < result.changes.size(); ++i) {
    std::string path;
    result.changes.resolved_path(i, path);
    resolved.emplace(path, result.changes[i].identifier);
  }
  EXPECT_THAT(resolved, UnorderedElementsAre(std::pair{(data / "Docs").string(), "syncing"},
                                             std::pair{(data / "Docs/a.txt").string(), "syncing"},
                                             std::pair{(other / "b.txt").string(), "conflict"}));
  EXPECT_EQ(resolve_links((link / "Docs").string()), (data / "Docs").string());
  // A path that does not exist cannot be resolved and comes back unchanged, its link included.
  EXPECT_EQ(resolve_links((link / "absent").string()), (link / "absent").string());
}

TEST_F(BadgeReaderTest, LookupTakesTheLongestRootAtOrAboveTheItem) {
  write("badges-ext.json", R"({"files":{"Interne":"syncing","Interne/x.txt":"synced","a.txt":"error"},"root":"/x/Tolvane"})");
  write("badges-int.json", R"({"files":{"x.txt":"conflict"},"root":"/x/Tolvane/Interne"})");
  write("badges-voisin.json", R"({"files":{"y.txt":"synced"},"root":"/x/Tolvane2/"})");
  reload();
  struct Case {
    const char* path;
    std::optional<std::string_view> badge;
  };
  // Three answers are told apart: an identifier, an empty text for an item under a root without
  // status, and no value for a root itself or an item outside all roots. Segments are resolved
  // before the root is chosen: "/x/Tolvane/.." is "/x", outside.
  for (const Case& c : std::vector<Case>{
           {"/x/Tolvane/a.txt", "error"},
           {"/x/Tolvane/Interne", std::nullopt},       // the inner root is a root, whatever the outer file says
           {"/x/Tolvane/Interne/x.txt", "conflict"},   // the inner root wins
           {"/x/Tolvane2/y.txt", "synced"},            // not under "/x/Tolvane"
           {"/x/Tolvane2/a.txt", ""},
           {"/x/Tolvane/absent.txt", ""},              // under a root, no status
           {"/x/Tolvane", std::nullopt},               // a root itself
           {"/x/Tolvane/", std::nullopt},
           {"/x/Tolvane2", std::nullopt},
           {"/x", std::nullopt},                       // outside every root
           {"/x/Tolvan", std::nullopt},
           {"/y/a.txt", std::nullopt},
           {"/x/Tolvane/./a.txt", "error"},            // "." and ".." segments are resolved
           {"/x/Tolvane//a.txt", "error"},
           {"/x/Tolvane/Interne/../a.txt", "error"},
           {"/x/Tolvane2/../Tolvane/Interne/./x.txt/", "conflict"},
           {"/x/Tolvane/..", std::nullopt},
       }) {
    EXPECT_EQ(reader_.badge(c.path), c.badge) << c.path;
  }
  auto match = reader_.lookup("/x/Tolvane/Interne/x.txt");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->folder->root, "/x/Tolvane/Interne");
  EXPECT_EQ(match->relative, "x.txt");
  // lookup() does find a root itself, with an empty relative path, where badge() gives no value.
  // The Nautilus module relies on it to offer its menu item on the root folder too.
  match = reader_.lookup("/x/Tolvane");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->relative, "");
}

TEST_F(BadgeReaderTest, TwoFilesNamingOneRootGiveItOnce) {
  write("badges-a.json", R"({"files":{"a":"synced"},"root":"/r"})");
  write("badges-b.json", R"({"files":{"a":"error"},"root":"/r/"})");
  auto result = reload();
  ASSERT_TRUE(result.roots);
  // "/r" and "/r/" are the same root once the trailing slash is dropped, so the list names it
  // once.
  EXPECT_THAT(*result.roots, ElementsAre("/r"));
  // The first file by name keeps its place.
  EXPECT_EQ(reader_.badge("/r/a"), "synced");
}

TEST_F(BadgeReaderTest, ARootThatIsNotAnAbsolutePathMatchesNothing) {
  write("badges.json", R"({"files":{"a":"synced"},"root":""})");
  write("badges-rel.json", R"({"files":{"a":"synced"},"root":"relatif"})");
  reload();
  EXPECT_EQ(reader_.badge("/a"), std::nullopt);
  // Asked with a leading slash, to show that a relative root is not quietly read as one under "/".
  EXPECT_EQ(reader_.badge("/relatif/a"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::finder
