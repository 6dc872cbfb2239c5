#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "test_support.hpp"
#include "engine/folder_phase.hpp"
#include "engine/local/scan.hpp"
#include "engine/local/walk.hpp"
#include "tolvane/engine/paths.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::run_unprivileged;
using testing_support::set_mtime;
using testing_support::write_text;

std::set<std::string> keys_of(const LocalScan& scan) {
  std::set<std::string> out;
  for (const auto& item : scan.files) out.emplace(item.key());
  return out;
}

LocalScan scan_ok(const fs::path& root, const ExcludeRules& rules = {}) {
  auto r = scan_local_tree(root, rules);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : LocalScan{};
}

TEST(ExcludeRules, BuiltInNamesAreExactAndCaseSensitive) {
  struct Case {
    std::string name;
    bool ignored;
  } cases[] = {
      {"Icon\r", true},           {".DS_Store", true},         {"Thumbs.db", true},
      {".localized", true},       {"desktop.ini", true},       {"~$Rapport.docx", true},
      {".~lock.tableur.ods#", true}, {"photo.jpg.tolvane-part", true}, {"notes.tmp", true},
      {".tmp", true},             {"~$", true},
      {"Icon", false},            {"icon\r", false},           {"NOTES.TMP", false},
      {".ds_store", false},       {"thumbs.db", false},        {"Desktop.ini", false},
      {"notes.tmp.txt", false},   {"~Rapport.docx", false},    {".~lockx", false},
      {"a.TOLVANE-PART", false},  {"Icon\r\r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_ignored(c.name), c.ignored) << ::testing::PrintToString(c.name);
}

TEST(ExcludeRules, BuiltInNamesAreIgnoredAnywhereInThePath) {
  ExcludeRules none;
  for (std::string p : {"Icon\r", "a/.DS_Store", "x/~$Rapport.docx/y", "deep/er/.~lock.tableur.ods#",
                        "photos/photo.jpg.tolvane-part", "notes.tmp/inner.txt"})
    EXPECT_TRUE(is_excluded(none, p)) << p;
  for (std::string p : {"a/Icon", "a/icon\r", "NOTES.TMP", "a/b/c.txt"}) EXPECT_FALSE(is_excluded(none, p)) << p;
}

TEST(ExcludeRules, CollectPatternsTrimsSpaceThenSlashes) {
  std::vector<std::string> in = {"  /build/  ", "", "   ", "///", "node_modules", "\u00A0x/\u3000", "a/b", " / c / "};
  EXPECT_EQ(collect_patterns(in), (std::vector<std::string>{"build", "node_modules", "x", "a/b", " c "}));
}

TEST(ExcludeRules, GlobMatchesWholeComponents) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"a*b", "ab", true},         {"a*b", "axxb", true},       {"a*b", "a*b", true},
      {"a*b", "abc", false},       {"a*b", "xab", false},       {"?.txt", "\u00e9.txt", true},
      {"?.txt", "ab.txt", false},  {"?.txt", ".txt", false},    {"??.txt", "\u00e9\u00e9.txt", true},
      {"*", "anything", true},     {"*", "*starts", true},      {"*", "", true},
      {"", "", true},              {"", "a", false},            {"*.swp", ".b.swp", true},
      {"*.swp", ".b.swpx", false}, {"*.TMP", "a.tmp", false},   {"*ab*cd", "xabyabzcd", true},
      {"a*a*a", "aaa", true},      {"a*a*a", "aa", false},      {"**", "x", true},
      {"a?c", "ac", false},        {"a?c", "a\xF0\x9F\x98\x80" "c", true},
      {"node_modules", "node_modules", true}, {"node_modules", "Node_modules", false},
      {"[ab]", "a", false},        {"[ab]", "[ab]", true},      {"\\*", "\\x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << ::testing::PrintToString(c.name);
}

TEST(ExcludeRules, PatternsApplyToEachComponentOnly) {
  ExcludeRules rules = make_exclude_rules(std::vector<std::string>{"node_modules", "*.swp", " /build/ ", "build/out"}, {});
  struct Case {
    std::string path;
    bool excluded;
  } cases[] = {
      {"app/node_modules/x/index.js", true}, {"node_modules", true}, {"a/.b.swp", true},
      {"build", true}, {"src/build/x.o", true}, {"build/out", true},  // "build" matches the first component
      {"b/build2", false}, {"app/node_modules2/x", false}, {"a/b.swp.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(rules, c.path), c.excluded) << c.path;

  // A pattern holding "/" never matches anything.
  ExcludeRules slash = make_exclude_rules(std::vector<std::string>{"build/out"}, {});
  EXPECT_FALSE(is_excluded(slash, "build/out"));
  EXPECT_FALSE(is_excluded(slash, "build/out/x"));
}

TEST(ExcludeRules, UnsyncedPathsCoverThemselvesAndWhatIsBelow) {
  ExcludeRules rules = make_exclude_rules({}, std::vector<std::string>{" /Photos/2023/ "});
  EXPECT_EQ(rules.unsynced_paths, std::vector<std::string>{"Photos/2023"});
  struct Case {
    std::string path;
    bool excluded;
  } cases[] = {
      {"Photos/2023", true}, {"Photos/2023/a.jpg", true}, {"Photos/2023/x/y", true},
      {"Photos/2023-old/a.jpg", false}, {"Photos", false}, {"Photos/202", false}, {"x/Photos/2023", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(rules, c.path), c.excluded) << c.path;
}

TEST(RelativeKey, StripsRootComponentsAndKeepsBackslashes) {
  EXPECT_EQ(relative_key("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(relative_key("/a/b/", "/a/b/c"), "c");
  EXPECT_EQ(relative_key("/a/b", "/a/b"), "");
  EXPECT_EQ(relative_key("/a/b", "/a/bc/d"), std::nullopt);
  EXPECT_EQ(relative_key("/a/b", "/a"), std::nullopt);
  EXPECT_EQ(relative_key("/a/b", "/a/b/x\\y/z"), "x\\y/z");
  EXPECT_EQ(relative_key("/a", "/a/\xFF.txt"), "\uFFFD.txt");
}

TEST(UnixMillis, TruncatesAndGivesZeroBefore1970) {
  EXPECT_EQ(unix_millis(timespec{1, 999'999'999}), 1999);
  EXPECT_EQ(unix_millis(timespec{1'700'000'000, 123'456'789}), 1'700'000'000'123);
  EXPECT_EQ(unix_millis(timespec{0, 0}), 0);
  EXPECT_EQ(unix_millis(timespec{-1, 500'000'000}), 0);
  EXPECT_EQ(unix_millis(timespec{-86400, 0}), 0);
  EXPECT_EQ(unix_millis(std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                std::chrono::milliseconds(1'234'567)))),
            1'234'567);
  EXPECT_EQ(unix_millis(std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(
                std::chrono::seconds(-5)))),
            0);
}

TEST(ScanLocalTree, ListsRegularFilesWithSizeAndTime) {
  TempDir tmp;
  write_text(tmp.path() / "a.txt", "hello");
  write_text(tmp.path() / "d/e/f.bin", std::string(1000, 'x'));
  set_mtime(tmp.path() / "a.txt", 1'600'000'000, 987'654'321);
  fs::create_directories(tmp.path() / "empty");
  LocalScan scan = scan_ok(tmp.path());
  EXPECT_EQ(keys_of(scan), (std::set<std::string>{"a.txt", "d/e/f.bin"}));
  EXPECT_EQ(scan.files.at("a.txt"), (LocalFile{5, 1'600'000'000'987}));
  EXPECT_EQ(scan.disk_path("a.txt"), tmp.path() / "a.txt");
  EXPECT_EQ(scan.files.at("d/e/f.bin").size, 1000u);
  EXPECT_EQ(scan.disk_path("d/e/f.bin"), tmp.path() / "d/e/f.bin");
  EXPECT_TRUE(scan.unreadable.empty());
}

TEST(ScanLocalTree, EmptyFolderGivesEmptyMap) {
  TempDir tmp;
  LocalScan scan = scan_ok(tmp.path());
  EXPECT_TRUE(scan.files.empty());
  EXPECT_TRUE(scan.unreadable.empty());
}

TEST(ScanLocalTree, FileBefore1970GetsTimeZero) {
  TempDir tmp;
  write_text(tmp.path() / "old.txt", "x");
  set_mtime(tmp.path() / "old.txt", -365LL * 86400, 500'000'000);
  EXPECT_EQ(scan_ok(tmp.path()).files.at("old.txt").mtime_ms, 0);
}

TEST(ScanLocalTree, LinksAndSpecialFilesAreLeftOutHardLinksKept) {
  TempDir tmp;
  write_text(tmp.path() / "real.txt", "x");
  write_text(tmp.path() / "dir/inside.txt", "y");
  fs::create_symlink(tmp.path() / "real.txt", tmp.path() / "link.txt");
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "dirlink");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  fs::create_hard_link(tmp.path() / "real.txt", tmp.path() / "hard.txt");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(keys_of(scan_ok(tmp.path())), (std::set<std::string>{"real.txt", "hard.txt", "dir/inside.txt"}));
}

TEST(ScanLocalTree, RootReachedThroughALinkIsOpened) {
  TempDir tmp;
  write_text(tmp.path() / "target/a.txt", "x");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "root");
  LocalScan scan = scan_ok(tmp.path() / "root");
  EXPECT_EQ(keys_of(scan), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(scan.disk_path("a.txt"), tmp.path() / "root/a.txt");
}

TEST(ScanLocalTree, ExcludedFoldersAreNotEntered) {
  TempDir tmp;
  write_text(tmp.path() / "app/node_modules/x/index.js", "x");
  write_text(tmp.path() / "app/main.js", "x");
  write_text(tmp.path() / "a/.b.swp", "x");
  write_text(tmp.path() / "a/.DS_Store", "x");
  write_text(tmp.path() / "Icon\r", "x");
  write_text(tmp.path() / "Icon", "x");
  write_text(tmp.path() / "Photos/2023/a.jpg", "x");
  write_text(tmp.path() / "Photos/2023-old/a.jpg", "x");
  write_text(tmp.path() / "dl/photo.jpg.tolvane-part", "x");
  // Proof that node_modules is pruned, not filtered afterwards: what lies in it cannot even be
  // read, and yet nothing is reported unreadable.
  fs::create_directories(tmp.path() / "app/node_modules/locked");
  fs::permissions(tmp.path() / "app/node_modules/locked", fs::perms::none);
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  ExcludeRules rules = make_exclude_rules(std::vector<std::string>{"node_modules", "*.swp"},
                                          std::vector<std::string>{"Photos/2023"});
  std::string out = run_unprivileged([&] {
    auto scan = scan_local_tree(tmp.path(), rules);
    std::string s;
    for (const auto& k : keys_of(*scan)) s += k + "\n";
    s += "unreadable:" + std::to_string(scan->unreadable.size());
    return s;
  });
  EXPECT_EQ(out, "Icon\nPhotos/2023-old/a.jpg\napp/main.js\nunreadable:0");
}

TEST(ScanLocalTree, ScanAgreesWithIsExcludedOnEveryPath) {
  TempDir tmp;
  std::vector<std::string> paths = {"a/b/c.txt", "a/target/x", "target", "x/.git/config", "venv/lib/y.py",
                                    "keep/venv2/y.py", "s/u/v.txt", "s/u2/v.txt", "m/n.part", "m/n.partial",
                                    "brouillon-1/z.txt", "abc/d.txt", "a\u00e9c/e.txt", "q/rapport.final.doc"};
  for (const auto& p : paths) write_text(tmp.path() / p, "x");
  std::vector<std::vector<std::string>> pattern_sets = {
      {"node_modules", ".git", "venv", "target", "*.part"},  // names and suffixes
      {"brouillon*", "a?c", "*.final.*"},                    // prefix and general shapes
      {"*"},                                                 // everything
      {"**", "?"},
      {},
  };
  for (const auto& patterns : pattern_sets) {
    ExcludeRules rules = make_exclude_rules(patterns, std::vector<std::string>{"s/u"});
    auto keys = keys_of(scan_ok(tmp.path(), rules));
    for (const auto& p : paths) EXPECT_EQ(keys.count(p) == 0, is_excluded(rules, p)) << p << " with " << patterns.size();
  }
}

// "\" is an ordinary character in a file name here: "a\b.txt" and "a/b.txt" are two files.
TEST(ScanLocalTree, BackslashInNamesStaysLiteral) {
  TempDir tmp;
  write_text(tmp.path() / "a\\b.txt", "one");
  write_text(tmp.path() / "a/b.txt", "two!");
  write_text(tmp.path() / "c\\d/e.txt", "three");
  LocalScan scan = scan_ok(tmp.path());
  EXPECT_EQ(keys_of(scan), (std::set<std::string>{"a\\b.txt", "a/b.txt", "c\\d/e.txt"}));
  EXPECT_EQ(scan.files.at("a\\b.txt").size, 3u);
  EXPECT_EQ(scan.files.at("a/b.txt").size, 4u);
  EXPECT_EQ(scan.disk_path("c\\d/e.txt"), tmp.path() / "c\\d" / "e.txt");
}

TEST(ScanLocalTree, InvalidUtf8NamesAreReplacedInKeysOnly) {
  TempDir tmp;
  write_text(tmp.path() / "caf\xE9.txt", "x");
  LocalScan scan = scan_ok(tmp.path());
  ASSERT_EQ(keys_of(scan), (std::set<std::string>{"caf\uFFFD.txt"}));
  EXPECT_EQ(scan.disk_path("caf\uFFFD.txt"), tmp.path() / "caf\xE9.txt");
  EXPECT_TRUE(fs::exists(scan.disk_path("caf\uFFFD.txt")));
}

// Only the files whose bytes on disk are not their key are listed apart, with their whole path
// below the root (a folder's name counts too); every other file lies at its key.
TEST(ScanLocalTree, OnlyNamesThatAreNotUtf8KeepTheirBytesApart) {
  TempDir tmp;
  write_text(tmp.path() / "caf\xE9.txt", "x");
  write_text(tmp.path() / "d\xFF/sous/f.txt", "x");
  write_text(tmp.path() / "plain.txt", "x");
  write_text(tmp.path() / "\u00e9t\u00e9/g.txt", "x");
  write_text(tmp.path() / "x\uFFFD.txt", "x");  // U+FFFD itself is valid text
  LocalScan scan = scan_ok(tmp.path());
  EXPECT_EQ(scan.on_disk_paths, (std::map<std::string, std::string, std::less<>>{
                                    {"caf\uFFFD.txt", "caf\xE9.txt"}, {"d\uFFFD/sous/f.txt", "d\xFF/sous/f.txt"}}));
  for (const char* key : {"plain.txt", "\u00e9t\u00e9/g.txt", "x\uFFFD.txt", "not/scanned.txt"})
    EXPECT_EQ(scan.on_disk(key), key) << key;
  EXPECT_EQ(scan.on_disk("d\uFFFD/sous/f.txt"), "d\xFF/sous/f.txt");
  for (const auto& item : scan.files) EXPECT_TRUE(fs::is_regular_file(scan.disk_path(item.key()))) << item.key();
}

// A folder that cannot be read is unknown, not empty: it is reported beside the files found, so
// that the pass does not take its files for deleted ones.
TEST(ScanLocalTree, ReportsUnreadableFoldersAndEntries) {
  TempDir tmp;
  write_text(tmp.path() / "ok/a.txt", "x");
  write_text(tmp.path() / "locked/secret.txt", "x");
  write_text(tmp.path() / "deep/er/locked/z.txt", "x");
  write_text(tmp.path() / "nostat/b.txt", "x");  // listable, but its entries cannot be examined
  auto open_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(tmp.path(), open_perms);
  for (auto d : {"ok", "deep", "deep/er", "locked", "nostat"}) fs::permissions(tmp.path() / d, open_perms);
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  fs::permissions(tmp.path() / "deep/er/locked", fs::perms::owner_all);
  fs::permissions(tmp.path() / "nostat", fs::perms::owner_all | fs::perms::others_read);
  std::string out = run_unprivileged([&] {
    auto scan = scan_local_tree(tmp.path(), ExcludeRules{});
    std::string s;
    for (const auto& k : keys_of(*scan)) s += k + "\n";
    auto u = scan->unreadable;
    std::sort(u.begin(), u.end());
    for (const auto& k : u) s += "? " + k + "\n";
    s += is_unreadable(*scan, "locked/secret.txt") ? "covered" : "not covered";
    s += is_unreadable(*scan, "lockedx/a") ? " wrong" : " ok";
    return s;
  });
  EXPECT_EQ(out, "ok/a.txt\n? deep/er/locked\n? locked\n? nostat/b.txt\ncovered ok");
}

// The scan's files in key order whatever order they come in, found by key, and copied whole.
TEST(LocalFiles, SortedByKeyFoundByKeyCopiedWhole) {
  const std::string long_key = std::string(70'000, 'z') + "/fin.txt";  // longer than a block
  LocalFiles files = {{"b", LocalFile{1, 10}}, {"a/c", LocalFile{2, 20}}, {long_key, LocalFile{3, 30}},
                      {"\u00e9", LocalFile{4, 40}}, {"a", LocalFile{5, 50}}, {"b", LocalFile{6, 60}}};
  const LocalFiles copy = files;
  files = LocalFiles{};
  std::vector<std::string> keys;
  for (const auto& item : copy) keys.emplace_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/c", "b", long_key, "\u00e9"}));
  EXPECT_EQ(copy.at("b"), (LocalFile{6, 60}));  // the later of two with one key
  EXPECT_EQ(copy.at(long_key), (LocalFile{3, 30}));
  ASSERT_NE(copy.find("a/c"), nullptr);
  EXPECT_EQ(copy.find("a/c")->size, 2u);
  for (const char* absent : {"", "a/", "a/b", "c", "\u00e9\u00e9"}) EXPECT_EQ(copy.find(absent), nullptr) << absent;
  EXPECT_THROW((void)copy.at("c"), std::out_of_range);
  EXPECT_TRUE(files.empty());
}

TEST(ScanLocalTree, MissingRootIsUnreadableNotEmpty) {
  TempDir tmp;
  LocalScan scan = scan_ok(tmp.path() / "gone");
  EXPECT_TRUE(scan.files.empty());
  EXPECT_EQ(scan.unreadable, std::vector<std::string>{""});
  EXPECT_TRUE(is_unreadable(scan, "anything/at/all"));
}

TEST(ScanLocalTree, StopsWhenAsked) {
  TempDir tmp;
  write_text(tmp.path() / "a/b.txt", "x");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(scan_local_tree(tmp.path(), ExcludeRules{}, stop.get_token()).has_value());
}

// ---- Large trees, walked on several threads ----------------------------------------------

// A tree of a few thousand files in a few hundred folders, at several depths, with what a walk
// must leave out or report: excluded and unsynced folders, links, an empty folder, folders that
// the user "nobody" cannot open or whose entries it cannot examine, and names that differ only
// in invalid UTF-8 (so that two files get one key). Always the same tree.
struct BigTree {
  std::size_t files = 0, folders = 0;

  explicit BigTree(const fs::path& root) {
    std::mt19937 rng(20240611);
    fill(root, 0, rng);
    fs::create_directories(root / "empty");
    write_text(root / "projets/archives/vieux.txt", "x");  // unsynced
    write_text(root / "projets/archives2/neuf.txt", "x");
    write_text(root / "app/node_modules/lib/index.js", "x");  // excluded
    fs::create_directory_symlink(root / "projets", root / "lien-dossier");
    fs::create_symlink(root / "projets/archives2/neuf.txt", root / "lien-fichier");
    // Three names with one key "x\uFFFD.txt" (one of them holds U+FFFD itself), and two folders
    // with one key holding a file each.
    write_text(root / "mix/x\xFE.txt", "1");
    write_text(root / "mix/x\xFF.txt", "22");
    write_text(root / "mix/x\uFFFD.txt", "333");
    write_text(root / "mix/d\xFE/meme.txt", "1");
    write_text(root / "mix/d\xFF/meme.txt", "22");
    write_text(root / "locked/secret.txt", "x");
    write_text(root / "b/deep/er/locked/z.txt", "x");
    write_text(root / "nostat/a.txt", "x");
    fs::create_directories(root / "nostat/sous");
    auto open_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(root, open_perms);
    fs::permissions(root / "locked", fs::perms::owner_all);
    fs::permissions(root / "b/deep/er/locked", fs::perms::owner_all);
    fs::permissions(root / "nostat", fs::perms::owner_all | fs::perms::others_read);
  }

  void fill(const fs::path& dir, int depth, std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int n_files = pick(16);
    for (int i = 0; i < n_files; ++i) {
      std::string name = pick(12) == 0 ? "n" + std::to_string(i) + ".swp" : "f" + std::to_string(i) + ".txt";
      write_text(dir / name, std::string(static_cast<std::size_t>(pick(100)), 'x'));
      ++files;
    }
    if (pick(20) == 0) write_text(dir / ".DS_Store", "x");
    if (depth == 5) return;
    int n_dirs = depth < 2 ? 4 + pick(4) : pick(5);
    for (int i = 0; i < n_dirs; ++i) {
      std::string name = (pick(25) == 0 ? "brouillon-" : "d") + std::to_string(i);
      fs::create_directory(dir / name);
      ++folders;
      fill(dir / name, depth + 1, rng);
    }
  }
};

ExcludeRules big_tree_rules() {
  return make_exclude_rules(std::vector<std::string>{"node_modules", "*.swp", "brouillon*"},
                            std::vector<std::string>{"projets/archives", "d1/d2"});
}

// What a scan gives, as a plain one-thread walk by path makes it.
struct ReferenceScan {
  struct File {
    std::string path;  // absolute, as on disk
    LocalFile file;
  };
  std::map<std::string, File> files;
  std::set<std::string> dirs;
  std::vector<std::string> unreadable;
};

// std::filesystem's listing, lstat of each entry, the rules applied to each key.
ReferenceScan reference_scan(const fs::path& root, const ExcludeRules& rules) {
  ReferenceScan out;
  auto walk = [&](auto& self, const fs::path& dir, const std::string& prefix) -> void {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      std::string key = prefix + utf8_lossy(path.filename().native());
      if (is_excluded(rules, key)) continue;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) out.unreadable.push_back(key);
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        out.files.insert_or_assign(
            key, ReferenceScan::File{path.string(), LocalFile{static_cast<std::uint64_t>(st.st_size), unix_millis(st.st_mtim)}});
      } else if (S_ISDIR(st.st_mode)) {
        std::error_code open_ec;
        fs::directory_iterator probe(path, open_ec);
        if (open_ec) {
          out.unreadable.push_back(key);
          continue;
        }
        out.dirs.insert(key);
        self(self, path, key + "/");
      }
    }
  };
  walk(walk, root, "");
  return out;
}

// Each part of a scan as lines of text, in a fixed order except `unreadable`, kept as it is.
std::string describe(const ReferenceScan& scan) {
  std::string out;
  for (const auto& [k, f] : scan.files)
    out += "file " + k + " " + f.path + " " + std::to_string(f.file.size) + " " + std::to_string(f.file.mtime_ms) + "\n";
  for (const auto& d : scan.dirs) out += "dir " + d + "\n";
  for (const auto& u : scan.unreadable) out += "unreadable " + u + "\n";
  return out;
}

std::string describe(const LocalScan& scan) {
  ReferenceScan as_reference{{}, scan.dirs, scan.unreadable};
  for (const auto& item : scan.files)
    as_reference.files.emplace(item.key(), ReferenceScan::File{scan.disk_path(item.key()).string(), item.file});
  return describe(as_reference);
}

// "" when both texts are equal, else their first differing lines.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t line = 0, i = 0;
  while (i < a.size() && i < b.size()) {
    std::size_t ea = a.find('\n', i), eb = b.find('\n', i);
    std::string la = a.substr(i, ea - i), lb = b.substr(i, eb - i);
    if (la != lb) return "line " + std::to_string(line) + ": \"" + la + "\" vs \"" + lb + "\"";
    i = ea + 1;
    ++line;
  }
  return "one ends at line " + std::to_string(line);
}

// Several threads walk the tree; the result must be the one-thread walk's, to the order of the
// unreadable paths and the choice between files with one key.
TEST(ScanLocalTree, LargeTreeGivesWhatAOneThreadWalkGives) {
  TempDir tmp;
  BigTree tree(tmp.path());
  ASSERT_GT(tree.files, 2000u);
  ASSERT_GT(tree.folders, 200u);
  const ExcludeRules rules = big_tree_rules();
  // Lines: the first difference met over several scans ("same" if none), then the reference's
  // file and folder counts and its unreadable paths, sorted.
  std::string out = run_unprivileged([&] {
    const ReferenceScan reference = reference_scan(tmp.path(), rules);
    const std::string expected = describe(reference);
    std::string difference;
    for (int round = 0; round < 10 && difference.empty(); ++round) {
      auto scan = scan_local_tree(tmp.path(), rules);
      difference = scan ? first_difference(describe(*scan), expected) : "scan failed";
      // The pass walks the files side by side with other sorted lists: byte order of the keys.
      if (scan && difference.empty() &&
          !std::is_sorted(scan->files.begin(), scan->files.end(),
                          [](const auto& a, const auto& b) { return a.key() < b.key(); }))
        difference = "files not in key order";
    }
    auto unreadable = reference.unreadable;
    std::sort(unreadable.begin(), unreadable.end());
    std::string report = (difference.empty() ? "same" : difference) + "\n";
    report += std::to_string(reference.files.size()) + "\n" + std::to_string(reference.dirs.size()) + "\n";
    for (const auto& u : unreadable) report += u + ";";
    return report;
  });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i <= out.size();) {
    std::size_t e = std::min(out.find('\n', i), out.size());
    lines.push_back(out.substr(i, e - i));
    i = e + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "same");
  EXPECT_GT(std::stoul(lines[1]), 1500u);  // what the rules keep
  EXPECT_GT(std::stoul(lines[2]), 150u);
  EXPECT_EQ(lines[3], "b/deep/er/locked;locked;nostat/a.txt;nostat/sous;");
}

// Entries of a folder of /proc/self: open descriptors ("fd") or threads ("task"), the one opened
// to count them left out.
std::size_t count_in_proc_self(const char* what) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path("/proc/self") / what, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return std::string_view(what) == "fd" ? n - 1 : n;
}

// A stop asked for while the walk is under way (its folders are open) ends it with the stop's
// error, and leaves no descriptor open and no thread running.
TEST(ScanLocalTree, StopMidWalkLeavesNothingBehind) {
  TempDir tmp;
  BigTree tree(tmp.path());
  // One whole scan first, so that what the process sets up once (a sanitizer's own thread) is
  // there before counting.
  ASSERT_TRUE(scan_local_tree(tmp.path(), big_tree_rules()).has_value());
  const std::size_t fds = count_in_proc_self("fd"), threads = count_in_proc_self("task");
  int stopped = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      // The stopper's own descriptor to /proc/self/fd is not counted.
      while (!done.load()) {
        if (count_in_proc_self("fd") > fds) {
          stop.request_stop();
          return;
        }
      }
    });
    auto scan = scan_local_tree(tmp.path(), big_tree_rules(), stop.get_token());
    done.store(true);
    stopper.join();
    if (!scan) {
      ++stopped;
      EXPECT_EQ(scan.error().render_full(), "analyse locale interrompue");
    }
    EXPECT_EQ(count_in_proc_self("fd"), fds) << attempt;
    // A joined thread may still be listed for a moment while the system reaps it.
    for (int i = 0; i < 200 && count_in_proc_self("task") > threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_in_proc_self("task"), threads) << attempt;
  }
  EXPECT_GT(stopped, 0);
}

// Folders waiting for a walker hold their descriptors: there must never be many of them, even in
// a folder of hundreds of sub-folders, nor with a low limit on open descriptors.
TEST(ScanLocalTree, WideTreeNeedsFewDescriptors) {
  TempDir tmp;
  // Each sub-folder takes longer to walk than to find: folders would pile up in a long queue.
  for (int i = 0; i < 500; ++i) {
    fs::path d = tmp.path() / "large" / std::string("d").append(std::to_string(i));
    write_text(d / "sous/a.txt", "x");
    for (int j = 0; j < 8; ++j) write_text(d / std::string("b").append(std::to_string(j)).append(".txt"), "x");
  }
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto scan = scan_local_tree(tmp.path(), ExcludeRules{});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->files.size(), 4500u);
  EXPECT_EQ(scan->dirs.size(), 1001u);
  EXPECT_TRUE(scan->unreadable.empty()) << scan->unreadable.front();
}

TEST(Walk, YieldsFoldersBeforeTheirContentWithoutFollowingLinks) {
  TempDir tmp;
  write_text(tmp.path() / "a/b/c.txt", "x");
  write_text(tmp.path() / "node_modules/d/e.txt", "x");
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
  std::vector<std::string> seen;
  Walk walk(tmp.path());
  while (auto item = walk.next()) {
    ASSERT_TRUE(item->has_value());
    seen.push_back(relative_key(tmp.path(), (*item)->path).value() + ":" + std::to_string((*item)->depth));
  }
  auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(pos(":0"), 0);
  EXPECT_LT(pos("a:1"), pos("a/b:2"));
  EXPECT_LT(pos("a/b:2"), pos("a/b/c.txt:3"));
  EXPECT_LT(pos("link:1"), static_cast<long>(seen.size()));
}

TEST(ListDirs, GivesTheKeptFoldersOfAFilteredWalk) {
  TempDir tmp;
  write_text(tmp.path() / "a/b/c.txt", "x");
  write_text(tmp.path() / "node_modules/d/e.txt", "x");
  write_text(tmp.path() / "s/u/v.txt", "x");
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
  ExcludeRules rules = make_exclude_rules(std::vector<std::string>{"node_modules"}, std::vector<std::string>{"s/u"});
  for (bool dirs_only : {false, true}) {
    Walk walk = Walk::of_folder(tmp.path(), rules, WalkOptions{.min_depth = 1, .dirs_only = dirs_only});
    std::set<std::string> dirs;
    while (auto d = list_dirs(walk)) dirs.insert(relative_key(tmp.path(), *d).value());
    EXPECT_EQ(dirs, (std::set<std::string>{"a", "a/b", "s"})) << dirs_only;
  }
  Walk only_dirs(tmp.path(), WalkOptions{.dirs_only = true});
  std::size_t n = 0;
  while (auto item = only_dirs.next()) {
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->kind, EntryKind::Dir);
    ++n;
  }
  EXPECT_EQ(n, 7u);  // the root, a, a/b, node_modules, node_modules/d, s, s/u
}

// The folder phase of a pass that changed nothing here takes the scan's folders instead of
// walking the tree again: both must give the same list.
TEST(ScanLocalTree, ListsTheSameFoldersAsTheFolderWalk) {
  TempDir tmp;
  write_text(tmp.path() / "a/b/c.txt", "x");
  fs::create_directories(tmp.path() / "empty/deeper");
  fs::create_directories(tmp.path() / "caf\xE9/sous");
  write_text(tmp.path() / "node_modules/d/e.txt", "x");
  write_text(tmp.path() / "keep/node_modules/f.txt", "x");
  write_text(tmp.path() / "s/u/v.txt", "x");
  write_text(tmp.path() / "s/u2/w.txt", "x");
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
  ExcludeRules rules = make_exclude_rules(std::vector<std::string>{"node_modules"}, std::vector<std::string>{"s/u"});
  LocalScan scan = scan_ok(tmp.path(), rules);
  EXPECT_EQ(scan.dirs, (std::set<std::string>{"a", "a/b", "caf\uFFFD", "caf\uFFFD/sous", "empty", "empty/deeper",
                                              "keep", "s", "s/u2"}));
  EXPECT_EQ(scan.dirs, list_dirs_task(tmp.path(), rules).value());
}

TEST(IsExcludedEntry, KeepsRootAndAppliesRulesToTheRest) {
  ExcludeRules rules = make_exclude_rules(std::vector<std::string>{"*.swp"}, std::vector<std::string>{"x/y"});
  fs::path root = "/r";
  EXPECT_TRUE(is_excluded_entry(rules, root, WalkEntry{"/r", 0, EntryKind::Dir}));
  EXPECT_TRUE(is_excluded_entry(rules, root, WalkEntry{"/r/a.txt", 1, EntryKind::File}));
  EXPECT_FALSE(is_excluded_entry(rules, root, WalkEntry{"/r/a.swp", 1, EntryKind::File}));
  EXPECT_FALSE(is_excluded_entry(rules, root, WalkEntry{"/r/x/y", 2, EntryKind::Dir}));
  EXPECT_TRUE(is_excluded_entry(rules, root, WalkEntry{"/r/x/yz", 2, EntryKind::Dir}));
  EXPECT_FALSE(is_excluded_entry(rules, root, WalkEntry{"/r/.DS_Store", 1, EntryKind::File}));
  // Outside the root the unsynced paths do not apply.
  EXPECT_TRUE(is_excluded_entry(rules, root, WalkEntry{"/elsewhere/x/y", 2, EntryKind::Dir}));
}

}  // namespace
}  // namespace tolvane::engine
