/*
 * Checks how an engine's recorded state becomes one badge per path, and how these badges reach a
 * JSON file, with no sync pass run. The tests fill the engine's maps and lists by hand, then look
 * at the result of build_badge_map or at the file write_badges leaves. Synchronised files, paths
 * in progress, conflict pairs and error issues each mark a path and the folders above it, where
 * the most urgent state wins. A second, plain version of that rule is the reference for a
 * pseudo-random tree. Time comes from a manual clock, so the write throttle is tested without
 * waiting.
 */
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "test_support.hpp"
#include "engine/badges.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_text;
using testing_support::write_text;

using B = BadgeState;

Issue error_issue(std::string path) { return Issue{IssueKind::Error, std::move(path), std::nullopt, "m", "f"}; }

struct BadgeFixture : ::testing::Test {
  TempDir tmp;
  // Declared before `e`, which keeps its address, so it is destroyed after it. The start value is
  // what `updated_at` shows in the written documents.
  ManualClock clock{WallClock::time_point(std::chrono::seconds(1'700'000'000))};
  Engine e;
  // "conf" is not created here: the first write has to make it, and a test relies on its absence
  // to prove that nothing was written.
  fs::path badge = tmp.path() / "conf" / "badges.json";

  BadgeFixture() {
    e.id = "f";
    e.local_root = "/home/a/Sync";
    e.clock = &clock;
    e.badge_path = badge;
  }
  void synced(std::string path) { e.state.files[std::move(path)] = Base{"h", 1, 1}; }
};

TEST_F(BadgeFixture, EveryFolderAboveASyncedFileIsListed) {
  synced("a/b/c.txt");
  EXPECT_EQ(build_badge_map(e), (BadgeMap{{"a", B::Synced}, {"a/b", B::Synced}, {"a/b/c.txt", B::Synced}}));
}

TEST_F(BadgeFixture, FoldersTakeTheMostUrgentStateBelowThem) {
  synced("a/x.txt");
  synced("b/y.txt");
  synced("top.txt");
  // The key is the conflict copy, the value the original: both are marked, so a/x.txt rises from
  // Synced to Conflict and takes "a" with it.
  e.state.conflicts["a/x (conflit).txt"] = "a/x.txt";
  e.error_issues.push_back(error_issue("b/y.txt"));
  EXPECT_EQ(build_badge_map(e), (BadgeMap{{"a", B::Conflict},
                                          {"a/x (conflit).txt", B::Conflict},
                                          {"a/x.txt", B::Conflict},
                                          {"b", B::Error},
                                          {"b/y.txt", B::Error},
                                          {"top.txt", B::Synced}}));
}

TEST_F(BadgeFixture, PrioritiesHoldOnEveryLevelWhateverTheMarkingOrder) {
  struct Case {
    const char* name;
    BadgeState folder;
  } cases[] = {{"error+syncing", B::Error}, {"conflict+syncing", B::Conflict}, {"syncing+synced", B::Syncing}};
  // The urgent path lies one folder deeper than the busy one, so its state must climb past d/e/f,
  // already a folder of the busy file. In the third case nothing lies in d/e/f/g, which is why
  // that folder is not checked.
  for (const auto& c : cases) {
    Engine x;
    x.clock = &clock;
    x.state.files["d/e/synced.txt"] = Base{};
    x.in_progress.insert("d/e/f/busy.txt");
    std::string name = c.name;
    if (name.starts_with("error")) x.error_issues.push_back(error_issue("d/e/f/g/bad.txt"));
    if (name.starts_with("conflict")) x.state.conflicts["d/e/f/g/c (conflit).txt"] = "d/e/f/g/c.txt";
    auto map = build_badge_map(x);
    for (const char* folder : {"d", "d/e", "d/e/f"}) {
      auto it = std::find_if(map.begin(), map.end(), [&](const auto& p) { return p.first == folder; });
      ASSERT_NE(it, map.end()) << folder;
      EXPECT_EQ(it->second, c.folder) << c.name << " " << folder;
    }
    // Marks climb but never spread to siblings: the file keeps its own state beside a folder in
    // error.
    auto synced_it = std::find_if(map.begin(), map.end(), [](const auto& p) { return p.first == "d/e/synced.txt"; });
    EXPECT_EQ(synced_it->second, B::Synced);
  }
}

// The marking rule as written: every path and each folder above it, highest priority wins.
BadgeMap reference_marks(const Engine& e) {
  // A sorted map gives the entries in byte order, the order in which the result is compared.
  std::map<std::string, BadgeState> m;
  auto mark = [&](std::string key, BadgeState s) {
    // Cuts the key at its last slash on each turn: "a/b/c.txt", "a/b", "a", then stops, so the
    // root itself has no entry. The comparison needs BadgeState's values to be declared in rising
    // priority.
    for (;;) {
      auto [it, inserted] = m.try_emplace(key, s);
      if (!inserted && s > it->second) it->second = s;
      auto slash = key.rfind('/');
      if (slash == std::string::npos) return;
      key.resize(slash);
    }
  };
  for (const auto& [p, b] : e.state.files) mark(p, B::Synced);
  for (const auto& p : e.in_progress) mark(p, B::Syncing);
  for (const auto& [c, o] : e.state.conflicts) {
    mark(c, B::Conflict);
    mark(o, B::Conflict);
  }
  for (const auto& i : e.error_issues) mark(i.path, B::Error);
  return BadgeMap(m.begin(), m.end());
}

TEST_F(BadgeFixture, AgreesWithThePlainMarkingRuleOnAMixedTree) {
  // Names chosen so that folders and files interleave in byte order ("a!", "a.txt", "a/", "a0").
  const char* names[] = {"a", "a!", "a.txt", "a0", "b", "\u00e9", "a b"};
  // A fixed seed makes a failure repeatable. Unsigned overflow wraps by definition, and the high
  // bits are used because the low ones of such a generator repeat quickly. The first draw gives
  // 52332 % 7 = 0, the name "a".
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 7; };
  for (int i = 0; i < 400; ++i) {
    std::string path = names[next()];
    // Adds zero to three segments. With so few names, one path often serves both as a file and as
    // a folder of others, and may be marked from several sources.
    for (unsigned depth = next() % 4; depth > 0; --depth) path += std::string("/") + names[next()];
    switch (next() % 7) {
      case 0: e.in_progress.insert(path); break;
      case 1: e.state.conflicts[path + " (conflit)"] = path; break;
      case 2: e.error_issues.push_back(error_issue(path)); break;
      default: synced(path);
    }
  }
  EXPECT_EQ(build_badge_map(e), reference_marks(e));
}

// An error needs no matching synchronised file, and its path is split at slashes like any other:
// "new/folder" also marks "new".
TEST_F(BadgeFixture, ErrorPathsAreMarkedWhateverTheyName) {
  e.error_issues.push_back(error_issue("(dossiers)"));
  e.error_issues.push_back(error_issue("new/folder"));
  EXPECT_EQ(build_badge_map(e), (BadgeMap{{"(dossiers)", B::Error}, {"new", B::Error}, {"new/folder", B::Error}}));
}

TEST_F(BadgeFixture, KnownFoldersAloneHaveNoBadge) {
  e.state.dirs = {"empty", "known/deeper"};
  EXPECT_TRUE(build_badge_map(e).empty());
  // An empty map still gives a complete document, with an empty `files` object.
  EXPECT_EQ(badge_json(build_badge_map(e), "/home/a/Sync", 5), R"({"files":{},"root":"/home/a/Sync","updated_at":5})");
}

TEST_F(BadgeFixture, DocumentIsCompactWithKeysInOrder) {
  // The accented letter is written as it is and sorts after "new.txt", its first UTF-8 byte being
  // above ASCII; the quote and the backslash of the next name must be escaped.
  synced("a/\u00e9.txt");
  synced("b\"q\\.txt");
  e.in_progress.insert("a/new.txt");
  write_badges(e, true);
  EXPECT_EQ(read_text(badge),
            "{\"files\":{\"a\":\"syncing\",\"a/new.txt\":\"syncing\",\"a/\u00e9.txt\":\"synced\",\"b\\\"q\\\\.txt\":"
            "\"synced\"},\"root\":\"/home/a/Sync\",\"updated_at\":1700000000}");
  EXPECT_FALSE(fs::exists(tmp.path() / "conf" / "badges.json.tmp"));
}

TEST_F(BadgeFixture, UnforcedWritesAreThrottledForcedOnesAreNot) {
  synced("one.txt");
  write_badges(e, false);  // first write: nothing before it
  ASSERT_TRUE(fs::exists(badge));
  std::string first = read_text(badge);

  synced("two.txt");
  clock.advance(500ms);
  write_badges(e, false);  // 0.5 s later: skipped
  EXPECT_EQ(read_text(badge), first);

  clock.advance(299ms);
  write_badges(e, false);  // 0.799 s after the write: still skipped (the skipped call did not count)
  EXPECT_EQ(read_text(badge), first);

  clock.advance(1ms);
  write_badges(e, false);  // 0.8 s: due
  std::string second = read_text(badge);
  EXPECT_NE(second.find("two.txt"), std::string::npos);

  synced("three.txt");
  write_badges(e, true);  // forced right after a write
  EXPECT_NE(read_text(badge).find("three.txt"), std::string::npos);

  synced("four.txt");
  clock.advance(100ms);
  write_badges(e, false);  // the forced write restarted the interval
  EXPECT_EQ(read_text(badge).find("four.txt"), std::string::npos);
  // Still the time of the forced write, 100 ms ago: the skipped call did not move it.
  EXPECT_EQ(e.last_badge_write, clock.now() - 100ms);
}

// Measured on the wall clock, the hour's jump would far exceed the 0.8 s interval and let the
// second write through.
TEST_F(BadgeFixture, WallClockJumpsDoNotAffectTheThrottle) {
  synced("one.txt");
  write_badges(e, false);
  synced("two.txt");
  clock.advance_wall(3600s);  // the wall clock moves, the monotonic one does not
  write_badges(e, false);
  EXPECT_EQ(read_text(badge).find("two.txt"), std::string::npos);
}

TEST_F(BadgeFixture, AfterAPassNothingReadsSyncing) {
  synced("a/b.txt");
  e.in_progress.insert("a/c.txt");
  write_badges(e, false);
  EXPECT_NE(read_text(badge).find("syncing"), std::string::npos);
  e.in_progress.clear();  // what the pass does at its end, before its forced write
  // No time has passed since the first write, so an unforced call would be skipped and leave
  // "syncing" in the file.
  write_badges(e, true);
  EXPECT_EQ(read_text(badge).find("syncing"), std::string::npos);
}

TEST_F(BadgeFixture, WithoutABadgePathNothingIsWritten) {
  e.badge_path.reset();
  synced("x");
  write_badges(e, true);
  EXPECT_FALSE(fs::exists(badge.parent_path()));
  // The time of the last write stays unset too, even though the call was forced.
  EXPECT_FALSE(e.last_badge_write);
}

TEST_F(BadgeFixture, FailuresAreSilentAndLeaveThePreviousFile) {
  synced("x");
  write_badges(e, true);
  std::string before = read_text(badge);
  // A folder already holding the temporary name makes the write fail before the badge file is
  // replaced, so its old content stays whole.
  fs::create_directories(tmp.path() / "conf" / "badges.json.tmp");  // the temporary file cannot be made
  synced("y");
  write_badges(e, true);
  EXPECT_EQ(read_text(badge), before);

  // A regular file used as a parent folder makes creating the folder fail; the call must return
  // without throwing and leave that file in place.
  write_text(tmp.path() / "blocker", "x");
  e.badge_path = tmp.path() / "blocker" / "badges.json";  // its folder cannot be created
  write_badges(e, true);
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "blocker"));
}

TEST_F(BadgeFixture, InvalidUtf8IsReplacedNotFatal) {
  e.local_root = "/home/caf\xE9";
  e.error_issues.push_back(error_issue("caf\xE9/x.txt"));
  write_badges(e, true);
  EXPECT_EQ(read_text(badge),
            "{\"files\":{\"caf\uFFFD\":\"error\",\"caf\uFFFD/x.txt\":\"error\"},\"root\":\"/home/caf\uFFFD\","
            "\"updated_at\":1700000000}");
}

}  // namespace
}  // namespace tolvane::engine
