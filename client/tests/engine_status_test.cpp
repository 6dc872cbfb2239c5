/*
 * Checks how the statuses of single folders are filled in, merged into one and written as JSON.
 * Most cases build a Status with folder_status and pass one or several to aggregate_status, to a
 * StatusMap or to status_to_json. The order of the merged statuses matters, because the first one
 * supplies the identifying texts and goes first on ties. The JSON layout cases compare whole
 * texts, so a moved field or changed indentation fails them. The cases that touch the disk read
 * status.json back from a TempDir and compare it with status_to_json.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "test_support.hpp"
#include "tolvane/engine/status.hpp"

namespace tolvane::engine {
namespace {

using testing_support::read_text;

Status folder_status(std::string folder, SyncState state) {
  Status s;
  s.state = state;
  s.folder = folder;
  s.server = "https://srv-" + folder;
  s.login = "login-" + folder;
  s.local = "/local/" + folder;
  s.remote = "remote-" + folder;
  return s;
}

// The weights rank the states for aggregate_status, where the heavier one wins: sleeping 6,
// blocked 5, syncing 4, paused 3, up_to_date 2, stopped 0. Changing a weight can therefore change
// merged results as well as this table.
TEST(SyncState, TextsAndWeights) {
  struct Case {
    SyncState state;
    const char* text;
    int weight;
  } cases[] = {
      {SyncState::UpToDate, "up_to_date", 2}, {SyncState::Syncing, "syncing", 4}, {SyncState::Blocked, "blocked", 5},
      {SyncState::Sleeping, "sleeping", 6},   {SyncState::Stopped, "stopped", 0}, {SyncState::Paused, "paused", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_state_text(c.state), c.text);
    EXPECT_EQ(sync_state_weight(c.state), c.weight);
    EXPECT_EQ(parse_sync_state(c.text), c.state);
  }
  // Parsing is case-sensitive, and an unknown text gives no state instead of falling back to a
  // default one.
  EXPECT_EQ(parse_sync_state("UP_TO_DATE"), std::nullopt);
  // A fresh Status says syncing, so this is also the state that merging no folders at all reports.
  EXPECT_EQ(Status{}.state, SyncState::Syncing);
}

TEST(PushRecent, NewestFirstAndAtMostThirty) {
  Status s;
  // One push more than the list holds: times run from 100 to 130, so f0 at 100 drops off the end,
  // leaving f30 in front and f1 at 101 last.
  for (int i = 0; i < 31; ++i) push_recent(s, RecentKind::Up, std::string("f").append(std::to_string(i)), 100 + i);
  ASSERT_EQ(s.recent.size(), kRecentCapacity);
  EXPECT_EQ(s.recent.front(), (RecentEvent{130, RecentKind::Up, "f30"}));
  EXPECT_EQ(s.recent.back(), (RecentEvent{101, RecentKind::Up, "f1"}));
  // Without an explicit time the current one is used, in Unix time. It can't be predicted exactly,
  // so only a lower bound is checked.
  push_recent(s, RecentKind::Down, "now");
  EXPECT_EQ(s.recent.size(), kRecentCapacity);
  EXPECT_EQ(s.recent.front().kind, RecentKind::Down);
  EXPECT_GT(s.recent.front().ts, 1'600'000'000);
}

TEST(AggregateStatus, NoneGivesTheDefaultAndOneIsUnchanged) {
  EXPECT_EQ(aggregate_status(std::vector<Status>{}), Status{});
  // With a single folder the merge must be lossless: the whole Status is compared, including its
  // recent events, issues and identifying texts.
  Status one = folder_status("a", SyncState::Blocked);
  one.pending = 3;
  one.last_error = "x : y";
  push_recent(one, RecentKind::Error, "x", 5);
  one.issues.push_back(Issue{IssueKind::Error, "x", std::nullopt, "y", "a"});
  EXPECT_EQ(aggregate_status(std::vector<Status>{one}), one);
}

TEST(AggregateStatus, MostUrgentStateWins) {
  struct Case {
    SyncState a, b, combined;
  } cases[] = {
      {SyncState::Sleeping, SyncState::Blocked, SyncState::Sleeping},
      {SyncState::Blocked, SyncState::Sleeping, SyncState::Sleeping},
      {SyncState::Syncing, SyncState::Paused, SyncState::Syncing},
      {SyncState::Paused, SyncState::Blocked, SyncState::Blocked},
      {SyncState::Stopped, SyncState::UpToDate, SyncState::UpToDate},
      {SyncState::UpToDate, SyncState::Paused, SyncState::Paused},
      {SyncState::Stopped, SyncState::Stopped, SyncState::Stopped},
      {SyncState::UpToDate, SyncState::Syncing, SyncState::Syncing},
  };
  for (const auto& c : cases) {
    auto r = aggregate_status(std::vector<Status>{folder_status("a", c.a), folder_status("b", c.b)});
    EXPECT_EQ(r.state, c.combined) << sync_state_text(c.a) << "+" << sync_state_text(c.b);
  }
}

TEST(AggregateStatus, CombinesCountersFlagsAndTexts) {
  Status a = folder_status("a", SyncState::UpToDate), b = folder_status("b", SyncState::UpToDate),
         c = folder_status("c", SyncState::UpToDate);
  // Pending counts add up: 1 + 2 + 4 = 7.
  a.pending = 1, b.pending = 2, c.pending = 4;
  // The oldest success is the one reported, here 100 from b, so the merged time never claims more
  // than the folder furthest behind.
  a.last_sync_ok_at = 300, b.last_sync_ok_at = 100, c.last_sync_ok_at = 200;
  // The first error in folder order is kept: a has none, so b's is taken and c's is dropped.
  b.last_error = "b : err", c.last_error = "c : err";
  a.realtime = b.realtime = c.realtime = true;
  // One folder in need of a login is enough to raise the merged flag, whereas realtime must hold
  // for each folder.
  b.needs_login = true;
  // Unlike last_sync_ok_at, updated_at takes the latest value, here 30 from b.
  a.updated_at = 10, b.updated_at = 30, c.updated_at = 20;
  // Issues are joined in folder order, without sorting: a's "1", then c's "2" and "3".
  a.issues = {Issue{IssueKind::Error, "1", std::nullopt, "m", "a"}};
  c.issues = {Issue{IssueKind::Conflict, "2", "o", "m", "c"}, Issue{IssueKind::Error, "3", std::nullopt, "m", "c"}};
  Status r = aggregate_status(std::vector<Status>{a, b, c});
  EXPECT_EQ(r.pending, 7);
  EXPECT_EQ(r.last_sync_ok_at, 100);
  EXPECT_EQ(r.last_error, "b : err");
  EXPECT_TRUE(r.realtime);
  EXPECT_TRUE(r.needs_login);
  EXPECT_EQ(r.updated_at, 30);
  EXPECT_EQ(r.server, a.server);
  EXPECT_EQ(r.login, a.login);
  EXPECT_EQ(r.local, a.local);
  EXPECT_EQ(r.remote, a.remote);
  EXPECT_EQ(r.folder, "a");
  ASSERT_EQ(r.issues.size(), 3u);
  EXPECT_EQ(r.issues[0].path, "1");
  EXPECT_EQ(r.issues[1].path, "2");
  EXPECT_EQ(r.issues[2].path, "3");

  // One folder without a successful pass, or one without realtime, decides for all.
  b.last_sync_ok_at.reset();
  c.realtime = false;
  r = aggregate_status(std::vector<Status>{a, b, c});
  EXPECT_EQ(r.last_sync_ok_at, std::nullopt);
  EXPECT_FALSE(r.realtime);
  // Only b asked for a login, so leaving it out clears the flag.
  EXPECT_FALSE(aggregate_status(std::vector<Status>{a, c}).needs_login);
  EXPECT_EQ(aggregate_status(std::vector<Status>{a, a}).last_error, std::nullopt);
}

TEST(AggregateStatus, RecentActivityMergesNewestFirstKeepingFolderOrderOnTies) {
  Status a = folder_status("a", SyncState::UpToDate), b = folder_status("b", SyncState::UpToDate);
  // a gets the even times 1000 to 1038 and b the odd ones 1001 to 1039, so the 40 events
  // interleave. The newest 30 span 1010 to 1039, and 1010 is 1000 + 2 * 5, hence a5 at the end.
  for (int i = 0; i < 20; ++i) push_recent(a, RecentKind::Up, "a" + std::to_string(i), 1000 + 2 * i);
  for (int i = 0; i < 20; ++i) push_recent(b, RecentKind::Down, std::string("b").append(std::to_string(i)), 1000 + 2 * i + 1);
  Status r = aggregate_status(std::vector<Status>{a, b});
  ASSERT_EQ(r.recent.size(), 30u);
  EXPECT_EQ(r.recent.front(), (RecentEvent{1039, RecentKind::Down, "b19"}));
  EXPECT_EQ(r.recent.back(), (RecentEvent{1010, RecentKind::Up, "a5"}));
  for (std::size_t i = 1; i < r.recent.size(); ++i) EXPECT_GE(r.recent[i - 1].ts, r.recent[i].ts);

  Status x = folder_status("x", SyncState::UpToDate), y = folder_status("y", SyncState::UpToDate);
  // Three events share time 50, so time alone can't order them. Each folder's list is already
  // newest first, which puts x2 before x1, and x comes before y in the vector; the merge has to be
  // stable to keep this.
  push_recent(x, RecentKind::Up, "x1", 50);
  push_recent(x, RecentKind::Up, "x2", 50);
  push_recent(y, RecentKind::Down, "y1", 50);
  r = aggregate_status(std::vector<Status>{x, y});
  ASSERT_EQ(r.recent.size(), 3u);
  EXPECT_EQ(r.recent[0].path, "x2");
  EXPECT_EQ(r.recent[1].path, "x1");
  EXPECT_EQ(r.recent[2].path, "y1");
}

TEST(StatusMap, CombinesInAscendingFolderOrder) {
  StatusMap map;
  Status b = folder_status("b", SyncState::UpToDate), a = folder_status("a", SyncState::Blocked);
  b.last_error = "from b";
  a.last_error = "from a";
  // b is stored first on purpose: the result must still lead with a, which shows that the map goes
  // by key and not by order of insertion.
  map.store_and_combine("b", b);
  Status r = map.store_and_combine("a", a);
  EXPECT_EQ(r.folder, "a");
  EXPECT_EQ(r.last_error, "from a");
  EXPECT_EQ(r.state, SyncState::Blocked);
  // Storing under a known key replaces the entry, so a's earlier Blocked no longer counts and the
  // map still holds two statuses.
  a.state = SyncState::UpToDate;
  EXPECT_EQ(map.store_and_combine("a", a).state, SyncState::UpToDate);
  EXPECT_EQ(map.snapshot().size(), 2u);
  EXPECT_EQ(map.combined(), aggregate_status(map.snapshot()));
}

// Engines stopping together each publish their last status at once: whichever order their writes
// take, the file must end with the combination that holds every engine's last word.
TEST(StatusMap, ConcurrentPublicationsLeaveTheNewestCombinationOnDisk) {
  TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    StatusMap map;
    std::vector<std::jthread> engines;
    for (int e = 0; e < 6; ++e)
      engines.emplace_back([&map, &tmp, e] {
        const std::string id = "f" + std::to_string(e);
        for (int i = 0; i < 30; ++i) {
          // Only the last of an engine's 30 rounds says Stopped, with pending 30 - 29 - 1 = 0. An
          // older combination left on disk would thus show some folder still syncing with work
          // pending.
          Status s = folder_status(id, i + 1 < 30 ? SyncState::Syncing : SyncState::Stopped);
          s.pending = 30 - i - 1;
          ASSERT_TRUE(map.store_and_write(id, std::move(s), tmp.path()).has_value());
        }
      });
    // Destroying the jthreads joins them, so every write is over before the file and the map are
    // compared.
    engines.clear();
    ASSERT_EQ(read_text(tmp.path() / "status.json"), status_to_json(map.combined())) << "round " << round;
  }
}

TEST(StatusJson, EmptyListsAndAbsentValues) {
  Status s = folder_status("0123456789ab", SyncState::UpToDate);
  s.updated_at = 1700000000;
  // Absent optional values are written as null instead of being left out, and empty lists stay on
  // one line as [].
  EXPECT_EQ(status_to_json(s), R"({
  "state": "up_to_date",
  "pending": 0,
  "last_sync_ok_at": null,
  "last_error": null,
  "realtime": false,
  "needs_login": false,
  "server": "https://srv-0123456789ab",
  "login": "login-0123456789ab",
  "local": "/local/0123456789ab",
  "remote": "remote-0123456789ab",
  "recent": [],
  "issues": [],
  "updated_at": 1700000000,
  "folder": "0123456789ab"
})");
}

TEST(StatusJson, FullStatusInFieldOrder) {
  Status s = folder_status("f", SyncState::Blocked);
  // A negative count is written as it is, without being clamped to zero.
  s.pending = -2;
  s.last_sync_ok_at = 12;
  // Non-ASCII letters come out as raw UTF-8, not as escapes; only the quotes are escaped.
  s.last_error = "a/\u00e9.txt : \"non\"";
  s.realtime = true;
  s.needs_login = true;
  // b is pushed last, with the later time, so it comes first in the JSON list.
  push_recent(s, RecentKind::Up, "a", 5);
  push_recent(s, RecentKind::Error, "b", 6);
  s.issues = {Issue{IssueKind::MassDelete, "/local/f", std::nullopt, "m", "f"}, Issue{IssueKind::Conflict, "c", "o", "n", "f"}};
  // Zero is a real value here and must be written as 0, not as null.
  s.updated_at = 0;
  EXPECT_EQ(status_to_json(s), R"({
  "state": "blocked",
  "pending": -2,
  "last_sync_ok_at": 12,
  "last_error": "a/é.txt : \"non\"",
  "realtime": true,
  "needs_login": true,
  "server": "https://srv-f",
  "login": "login-f",
  "local": "/local/f",
  "remote": "remote-f",
  "recent": [
    {
      "ts": 6,
      "kind": "error",
      "path": "b"
    },
    {
      "ts": 5,
      "kind": "up",
      "path": "a"
    }
  ],
  "issues": [
    {
      "kind": "mass_delete",
      "path": "/local/f",
      "original": null,
      "message": "m",
      "folder": "f"
    },
    {
      "kind": "conflict",
      "path": "c",
      "original": "o",
      "message": "n",
      "folder": "f"
    }
  ],
  "updated_at": 0,
  "folder": "f"
})");
}

// A folder name that is not UTF-8 must not make the status unwritable.
TEST(StatusJson, InvalidUtf8IsReplacedNotFatal) {
  Status s = folder_status("f", SyncState::Blocked);
  // A lone E9 byte is not valid UTF-8. Below, FF can't occur in UTF-8 at all and C3 starts a
  // two-byte sequence that is cut short.
  s.local = "/home/caf\xE9";
  s.last_error = "caf\xE9.txt : lecture";
  push_recent(s, RecentKind::Error, "caf\xE9.txt", 1);
  s.issues = {Issue{IssueKind::Error, "caf\xE9.txt", std::string("x\xFF"), "m\xC3", "f"}};
  std::string text = status_to_json(s);
  // Each bad byte becomes U+FFFD while the text around it is kept, so the path stays recognisable.
  EXPECT_NE(text.find("\"local\": \"/home/caf\uFFFD\""), std::string::npos);
  EXPECT_NE(text.find("\"last_error\": \"caf\uFFFD.txt : lecture\""), std::string::npos);
  EXPECT_NE(text.find("\"original\": \"x\uFFFD\""), std::string::npos);
  TempDir tmp;
  // The file must hold the same replaced text as status_to_json gives, with no status.json.tmp
  // left beside it.
  ASSERT_TRUE(write_status_file(tmp.path(), s).has_value());
  EXPECT_EQ(read_text(tmp.path() / "status.json"), text);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "status.json.tmp"));
}

}  // namespace
}  // namespace tolvane::engine
