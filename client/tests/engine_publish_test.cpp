/*
 * Checks how an engine's errors, held deletions and conflicts become its list of issues, and how
 * publish_status hands the status to the engine's watch, to status.json and, when one is set, to a
 * map shared with other engines. The engines come from one fixture, whose manual clock makes
 * timestamps exact and whose temporary directory holds the file. build_issues has to run before
 * publish_status for new issues to be in what is published.
 */
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "test_support.hpp"
#include "engine/publish.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_text;
using testing_support::write_text;

// tmp has to stay declared before conf_dir, which is built from it. Engines keep a pointer to
// clock, so they must not outlive the fixture.
struct PublishFixture : ::testing::Test {
  TempDir tmp;
  fs::path conf_dir = tmp.path() / "conf";
  ManualClock clock{WallClock::time_point(std::chrono::seconds(1'700'000'000))};

  // conf_dir is just a path here: the fixture does not create it, so the tests that read
  // status.json back also rely on publishing to make the directory.
  Engine engine(std::string id, std::string local = "/home/a/Sync") {
    Engine e;
    e.id = id;
    e.local_root = local;
    e.config_dir = conf_dir;
    e.clock = &clock;
    e.status.folder = id;
    e.status.local = local;
    e.status.server = "http://127.0.0.1:9";
    return e;
  }
};

TEST_F(PublishFixture, RecordErrorCountsLogsAndKeepsTheIssue) {
  Engine e = engine("0123456789ab");
  PassStats stats;
  record_error(e, stats, "a/b.txt", "lecture : refusé");
  // Moves the wall clock by 5 s so that the two events get different timestamps, ending in 000 and
  // 005.
  clock.advance_wall(5s);
  record_error(e, stats, "c.txt", "envoi : non");
  EXPECT_EQ(stats.failures, 2u);
  EXPECT_EQ(stats.last_error, "c.txt : envoi : non");
  ASSERT_EQ(e.status.recent.size(), 2u);
  // Recent events come newest first, while error_issues below keeps the order of recording.
  EXPECT_EQ(e.status.recent[0], (RecentEvent{1'700'000'005, RecentKind::Error, "c.txt"}));
  EXPECT_EQ(e.status.recent[1], (RecentEvent{1'700'000'000, RecentKind::Error, "a/b.txt"}));
  EXPECT_EQ(e.error_issues,
            (std::vector<Issue>{{IssueKind::Error, "a/b.txt", std::nullopt, "lecture : refusé", "0123456789ab"},
                                {IssueKind::Error, "c.txt", std::nullopt, "envoi : non", "0123456789ab"}}));
  EXPECT_EQ(stats.up + stats.down + stats.del_local + stats.del_remote + stats.conflicts, 0u);
}

TEST_F(PublishFixture, IssuesAreMassDeleteThenErrorsThenConflicts) {
  Engine e = engine("f1");
  PassStats stats;
  // z.txt before a.txt shows that errors keep their recording order. The conflicts are added as m
  // then b but come out sorted by key, b first.
  record_error(e, stats, "z.txt", "un");
  record_error(e, stats, "a.txt", "deux");
  e.state.conflicts["m (conflit).txt"] = "m.txt";
  e.state.conflicts["b (conflit).txt"] = "b.txt";
  // Three held paths give one issue, with the count in its text and the local root as its path.
  e.held_deletions = {"x", "y", "w"};
  build_issues(e);
  ASSERT_EQ(e.status.issues.size(), 5u);
  EXPECT_EQ(e.status.issues[0],
            (Issue{IssueKind::MassDelete, "/home/a/Sync", std::nullopt,
                   "3 fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le serveur : rien "
                   "n'est supprimé tant que vous n'avez pas choisi.",
                   "f1"}));
  EXPECT_EQ(e.status.issues[1].path, "z.txt");
  EXPECT_EQ(e.status.issues[2].path, "a.txt");
  EXPECT_EQ(e.status.issues[3], (Issue{IssueKind::Conflict, "b (conflit).txt", "b.txt", "modifié sur ce poste et sur le serveur", "f1"}));
  EXPECT_EQ(e.status.issues[4].path, "m (conflit).txt");

  // Rebuilt as a whole: nothing held, nothing failed, no conflict left.
  e.held_deletions.clear();
  e.error_issues.clear();
  e.state.conflicts.clear();
  build_issues(e);
  EXPECT_TRUE(e.status.issues.empty());
}

TEST_F(PublishFixture, SingleFolderWritesItsOwnStatusAndFeedsTheWatch) {
  Engine e = engine("f1");
  auto [tx, rx] = Watch<Status>::create(Status{});
  e.status.state = SyncState::UpToDate;
  publish_status(e, tx);
  // publish_status stamps the engine's own status, so the comparisons with e.status below include
  // the new time.
  EXPECT_EQ(e.status.updated_at, 1'700'000'000);
  EXPECT_EQ(rx.borrow(), e.status);
  EXPECT_EQ(read_text(conf_dir / "status.json"), status_to_json(e.status));
  EXPECT_FALSE(fs::exists(conf_dir / "status.json.tmp"));
}

TEST_F(PublishFixture, TheWatchKeepsEveryPublicationEvenWithoutReceivers) {
  Engine e = engine("f1");
  // Kept as a pair so that the receiver can be moved out and destroyed while the sender lives on.
  auto pair = Watch<Status>::create(Status{});
  auto tx = pair.first;
  { auto drop = std::move(pair.second); }
  for (int i = 1; i <= 3; ++i) {
    e.status.pending = i;
    publish_status(e, tx);
    EXPECT_EQ(tx.version(), static_cast<std::uint64_t>(i));
    EXPECT_EQ(tx.borrow().pending, i);
  }
}

TEST_F(PublishFixture, SharedMapCombinesWhicheverEnginePublishesLast) {
  auto map = std::make_shared<StatusMap>();
  Engine a = engine("aaaaaaaaaaaa", "/a"), b = engine("bbbbbbbbbbbb", "/b");
  // Both engines share the map and the configuration directory, so they write the same
  // status.json.
  a.status_map = b.status_map = map;
  auto [ta, ra] = Watch<Status>::create(Status{});
  auto [tb, rb] = Watch<Status>::create(Status{});
  a.status.state = SyncState::UpToDate;
  a.status.pending = 1;
  b.status.state = SyncState::Blocked;
  b.status.pending = 2;
  b.status.last_error = "x : y";
  // With a not yet in the map, the combination is b's status unchanged.
  publish_status(b, tb);
  EXPECT_EQ(read_text(conf_dir / "status.json"), status_to_json(b.status));
  clock.advance(1s);
  publish_status(a, ta);
  // Blocked wins over UpToDate, pending adds up (1 + 2 = 3) and the later of the two stamps is
  // kept. The file matches this order although b published first.
  Status combined = aggregate_status(std::vector<Status>{a.status, b.status});
  EXPECT_EQ(combined.state, SyncState::Blocked);
  EXPECT_EQ(combined.pending, 3);
  EXPECT_EQ(combined.local, "/a");
  EXPECT_EQ(combined.updated_at, 1'700'000'001);
  EXPECT_EQ(read_text(conf_dir / "status.json"), status_to_json(combined));
  // Each watch holds its own folder's status, not the combination.
  EXPECT_EQ(ra.borrow(), a.status);
  EXPECT_EQ(rb.borrow(), b.status);
  EXPECT_EQ(map->snapshot().size(), 2u);
}

TEST_F(PublishFixture, ClockBefore1970GivesZero) {
  Engine e = engine("f1");
  // 100 s before the epoch would be -100; both the status and the recent event must hold 0
  // instead.
  clock.set_wall(WallClock::time_point(std::chrono::seconds(-100)));
  auto [tx, rx] = Watch<Status>::create(Status{});
  publish_status(e, tx);
  EXPECT_EQ(e.status.updated_at, 0);
  PassStats stats;
  record_error(e, stats, "p", "m");
  EXPECT_EQ(e.status.recent.front().ts, 0);
}

TEST_F(PublishFixture, NoConfigurationFolderStillPublishes) {
  write_text(tmp.path() / "plain-file", "x");
  Engine e = engine("f1");
  // A directory cannot be made under a plain file, so status.json cannot be written; the watch and
  // the map must get the status all the same.
  e.config_dir = tmp.path() / "plain-file" / "conf";
  auto [tx, rx] = Watch<Status>::create(Status{});
  e.status_map = std::make_shared<StatusMap>();
  e.status.pending = 4;
  publish_status(e, tx);
  EXPECT_EQ(rx.borrow().pending, 4);
  EXPECT_EQ(e.status_map->combined().pending, 4);
}

TEST_F(PublishFixture, InvalidUtf8NeverStopsTheStatusFile) {
  // A lone E9 byte at the end of the text is not valid UTF-8. Invalid bytes must come out as
  // U+FFFD in the JSON rather than make the writing fail.
  Engine e = engine("f1", "/home/caf\xE9");
  PassStats stats;
  record_error(e, stats, "caf\xE9.txt", "lecture : x\xFF");
  build_issues(e);
  e.status.last_error = stats.last_error;
  auto [tx, rx] = Watch<Status>::create(Status{});
  publish_status(e, tx);
  std::string text = read_text(conf_dir / "status.json");
  EXPECT_NE(text.find("\"local\": \"/home/caf\uFFFD\""), std::string::npos);
  EXPECT_NE(text.find("\"path\": \"caf\uFFFD.txt\""), std::string::npos);
  EXPECT_NE(text.find("\"last_error\": \"caf\uFFFD.txt : lecture : x\uFFFD\""), std::string::npos);
}

}  // namespace
}  // namespace tolvane::engine
