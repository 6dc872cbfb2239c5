/*
 * Runs a real FsWatcher on temporary folders and checks which changes reach its handler. The
 * watcher's thread delivers into a Collector, which stores events and errors under a mutex, while
 * the test's thread changes files and waits for the expected paths. Proving that something was not
 * reported takes a barrier: Fixture::sync writes a sentinel file and waits for its event, after
 * which earlier changes have been delivered. Folder counts are mostly read after such a barrier
 * too. What a test prepares before start() must not be reported as a change.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/engine/watcher.hpp"
#include "test_support.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parent folder must already exist. The temporary stream closes at the end of the statement,
// so the text is written when this returns.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Collects the watcher's notifications; waits are guarded only so that a broken watcher cannot
// hang the suite.
class Collector {
 public:
  explicit Collector(fs::path root) : root_(std::move(root)) {}

  // The handler keeps a pointer to this Collector, which must therefore outlive the watcher.
  FsEventHandler handler() {
    return [this](const FsNotification& n) {
      std::unique_lock lock(mutex_);
      // While the gate is closed the watcher's thread sleeps here. Waiting gives up the mutex, so
      // the test can still read the lists and call release().
      gate_cv_.wait(lock, [&] { return open_; });
      if (n) events_.push_back(*n);
      else errors_.push_back(n.error().render_full());
      cv_.notify_all();
    };
  }

  // Holds the watcher's thread inside the handler until release().
  void hold() { std::lock_guard lock(mutex_); open_ = false; }
  void release() {
    { std::lock_guard lock(mutex_); open_ = true; }
    gate_cv_.notify_all();
  }

  // pred runs with mutex_ held, so it has to use seen_locked: calling seen() from it would lock
  // the same mutex twice. Gives false if nothing fits within 20 seconds.
  bool wait_for(std::function<bool()> pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, pred);
  }
  // Waits until some event of `kind` names root/rel.
  bool wait_for_path(const std::string& rel, std::optional<FsEventKind> kind = std::nullopt) {
    return wait_for([&] { return seen_locked(rel, kind); });
  }
  bool seen(const std::string& rel, std::optional<FsEventKind> kind = std::nullopt) {
    std::lock_guard lock(mutex_);
    return seen_locked(rel, kind);
  }
  // Every path reported, relative to the root, in order.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // The relative path is worked out from the text alone, so it also works for files that no
    // longer exist.
    for (const auto& e : events_)
      for (const auto& p : e.paths) out.push_back(p.lexically_relative(root_).generic_string());
    return out;
  }
  std::vector<FsEvent> events() { std::lock_guard lock(mutex_); return events_; }
  std::vector<std::string> errors() { std::lock_guard lock(mutex_); return errors_; }
  void clear() { std::lock_guard lock(mutex_); events_.clear(); errors_.clear(); }

 private:
  // The caller must hold mutex_. Without a kind, an event of whatever kind naming the path counts.
  bool seen_locked(const std::string& rel, std::optional<FsEventKind> kind) const {
    // An empty rel means the root itself, as the rescan tests use it. Joining an empty path would
    // add a trailing separator, and the result would not equal root_.
    fs::path want = rel.empty() ? root_ : root_ / rel;
    for (const auto& e : events_)
      if (!kind || e.kind == *kind)
        for (const auto& p : e.paths)
          if (p == want) return true;
    return false;
  }

  fs::path root_;
  std::mutex mutex_;
  // cv_ wakes the test when something was delivered; gate_cv_ wakes the watcher's thread when the
  // gate opens.
  std::condition_variable cv_, gate_cv_;
  bool open_ = true;
  std::vector<FsEvent> events_;
  std::vector<std::string> errors_;
};

// The order of the members matters: they are destroyed in reverse, so the watcher stops first,
// while the Collector its handler uses and the watched folder still exist.
struct Fixture {
  TempDir dir;
  // Resolves links in the temporary path, so that expected paths are built on the folder's real
  // location.
  fs::path root = fs::canonical(dir.path());
  Collector got{root};
  std::unique_ptr<FsWatcher> watcher;

  // Called by the test and not by a constructor, so that files can be put in place first. A failed
  // ASSERT only leaves this method, with watcher still null.
  void start(FsWatcherOptions options = {}) {
    auto w = FsWatcher::start(root, got.handler(), std::move(options));
    ASSERT_TRUE(w) << w.error().render_full();
    watcher = std::move(*w);
  }
  // Since events of one watcher come in order, once the sentinel is seen every earlier change
  // has been reported.
  void sync(const std::string& name = "sentinel") {
    // A second call in the same test needs another name unless the events were cleared: the old
    // sentinel's event would end the wait at once.
    write_text(root / name, "x");
    ASSERT_TRUE(got.wait_for_path(name));
  }
};

TEST(FsWatcher, ReportsEachKindOfChangeWithItsAbsolutePath) {
  Fixture f;
  write_text(f.root / "old.txt", "a");
  fs::create_directory(f.root / "d");
  f.start();
  // The rows build on each other and must stay in this order: rename takes the old.txt that modify
  // changed, delete removes the renamed.txt it leaves, and chmod works on the new.txt of the first
  // row.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> act;
    FsEventKind kind;
    std::vector<std::string> paths;
  } cases[] = {
      {"create", [](const fs::path& r) { write_text(r / "new.txt", "n"); }, FsEventKind::Create, {"new.txt"}},
      {"modify", [](const fs::path& r) { std::ofstream(r / "old.txt", std::ios::app) << "more"; }, FsEventKind::Modify, {"old.txt"}},
      {"modify in sub-folder", [](const fs::path& r) { write_text(r / "d" / "in.txt", "i"); }, FsEventKind::Create, {"d/in.txt"}},
      {"rename", [](const fs::path& r) { fs::rename(r / "old.txt", r / "renamed.txt"); }, FsEventKind::Rename, {"old.txt", "renamed.txt"}},
      {"delete", [](const fs::path& r) { fs::remove(r / "renamed.txt"); }, FsEventKind::Remove, {"renamed.txt"}},
      {"chmod", [](const fs::path& r) { fs::permissions(r / "new.txt", fs::perms::owner_read, fs::perm_options::replace); }, FsEventKind::Modify, {"new.txt"}},
  };
  for (const auto& c : cases) {
    // Drops what has arrived so far, so that an earlier event on the same path is less able to
    // satisfy this row's wait.
    f.got.clear();
    c.act(f.root);
    // A rename has to name both its old and its new path in events of kind Rename; whether they
    // share one event is left open.
    for (const auto& p : c.paths) EXPECT_TRUE(f.got.wait_for_path(p, c.kind)) << c.what << ": " << p;
  }
  EXPECT_TRUE(f.got.errors().empty());
}

TEST(FsWatcher, ReportsOnlyChangesMadeFromTheStartAndNoPlainAccess) {
  Fixture f;
  write_text(f.root / "before.txt", "b");
  fs::create_directories(f.root / "sub" / "deep");
  write_text(f.root / "sub" / "deep" / "before2.txt", "b");
  f.start();
  // The root, sub and sub/deep.
  EXPECT_EQ(f.watcher->watched_folders(), 3u);
  {
    std::ifstream in(f.root / "before.txt");
    std::string s;
    in >> s;
  }
  // Opening and listing a folder, like reading the file above, must not count as a change.
  fs::directory_iterator{f.root / "sub"};
  // Without this barrier the loops below could pass merely because events had not arrived yet.
  f.sync();
  for (const auto& p : f.got.paths()) EXPECT_EQ(p, "sentinel");
  for (const auto& e : f.got.events()) EXPECT_NE(e.kind, FsEventKind::Access);
}

TEST(FsWatcher, WatchesNewNestedFoldersAndReportsWhatTheyAlreadyHold) {
  Fixture f;
  f.start();
  // Made faster than the watcher can follow: whatever it misses as events it finds by scanning.
  fs::create_directories(f.root / "a" / "b" / "c");
  write_text(f.root / "a" / "b" / "c" / "f.txt", "f");
  write_text(f.root / "a" / "top.txt", "t");
  // Kinds are left open, because a path may come from an event or from the scan.
  for (const char* p : {"a", "a/b", "a/b/c", "a/b/c/f.txt", "a/top.txt"}) EXPECT_TRUE(f.got.wait_for_path(p)) << p;
  f.sync();
  // The root, a, a/b and a/b/c: a folder found both by event and by scan must not count twice.
  EXPECT_EQ(f.watcher->watched_folders(), 4u);
  // Later changes deep down come as events of the new watches.
  write_text(f.root / "a" / "b" / "c" / "later.txt", "l");
  EXPECT_TRUE(f.got.wait_for_path("a/b/c/later.txt"));
}

TEST(FsWatcher, LeavesExcludedFoldersUnwatched) {
  Fixture f;
  fs::create_directories(f.root / "node_modules" / "x");
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  FsWatcherOptions options;
  // Asked with paths relative to the root. The lock is there because the watcher's thread may ask
  // while the test looks at the list.
  options.excluded = [&](std::string_view rel) {
    std::lock_guard lock(asked_mutex);
    asked.emplace_back(rel);
    return rel == "node_modules" || rel == "later/skip";
  };
  f.start(std::move(options));
  // Only the root: excluding node_modules also keeps the watcher out of node_modules/x, which the
  // predicate itself would not refuse.
  EXPECT_EQ(f.watcher->watched_folders(), 1u);
  write_text(f.root / "node_modules" / "x" / "f.js", "1");
  fs::create_directories(f.root / "later" / "skip");
  write_text(f.root / "later" / "skip" / "g", "1");
  EXPECT_TRUE(f.got.wait_for_path("later/skip"));  // the folder's own appearance is reported
  f.sync();
  // Written once later/skip has been dealt with, so this checks for a watch on it, where the write
  // of g checks that a scan does not look inside.
  write_text(f.root / "later" / "skip" / "h", "1");
  f.sync("sentinel2");
  for (const auto& p : f.got.paths()) {
    EXPECT_FALSE(p.starts_with("node_modules/")) << p;
    EXPECT_FALSE(p.starts_with("later/skip/")) << p;
  }
  EXPECT_EQ(f.watcher->watched_folders(), 2u);  // root and "later"
  std::lock_guard lock(asked_mutex);
  // The exclusion must also be consulted for folders made after the start.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "later/skip"), asked.end());
}

TEST(FsWatcher, DropsWatchesOfDeletedFoldersAndFollowsRenamedOnes) {
  Fixture f;
  fs::create_directories(f.root / "gone" / "inner");
  fs::create_directories(f.root / "moving" / "inner");
  f.start();
  // The root plus two folders with one inner folder each.
  EXPECT_EQ(f.watcher->watched_folders(), 5u);

  fs::remove_all(f.root / "gone");
  EXPECT_TRUE(f.got.wait_for_path("gone", FsEventKind::Remove));
  f.sync();
  // Both gone and gone/inner are dropped, leaving 5 - 2 = 3.
  EXPECT_EQ(f.watcher->watched_folders(), 3u);

  fs::rename(f.root / "moving", f.root / "moved");
  EXPECT_TRUE(f.got.wait_for_path("moved", FsEventKind::Rename));
  EXPECT_TRUE(f.got.wait_for_path("moved/inner", FsEventKind::Create));  // its content, found again
  f.sync("sentinel2");
  // The moved folder and its inner one are counted once each, under their new place, so the total
  // is unchanged.
  EXPECT_EQ(f.watcher->watched_folders(), 3u);
  write_text(f.root / "moved" / "inner" / "x.txt", "x");
  EXPECT_TRUE(f.got.wait_for_path("moved/inner/x.txt"));
  // A watch that kept its old path would report the change under moving/.
  EXPECT_FALSE(f.got.seen("moving/inner/x.txt"));

  // Moved out of the tree: no longer watched.
  TempDir outside;
  fs::rename(f.root / "moved", outside.path() / "moved");
  EXPECT_TRUE(f.got.wait_for_path("moved", FsEventKind::Rename));
  f.sync("sentinel3");
  // moved and moved/inner are both let go, leaving only the root.
  EXPECT_EQ(f.watcher->watched_folders(), 1u);
}

TEST(FsWatcher, ReachingTheWatchLimitIsToldOnceAndWatchingGoesOn) {
  Fixture f;
  for (const char* d : {"a", "b", "c"}) fs::create_directory(f.root / d);
  FsWatcherOptions options;
  // The root counts towards the limit, so just one of the three folders gets a watch.
  options.watch_limit = 2;
  f.start(std::move(options));
  EXPECT_EQ(f.watcher->watched_folders(), 2u);
  // Two more folders that can't be watched, on top of those refused at the start, must not add
  // further errors.
  fs::create_directory(f.root / "d");
  fs::create_directory(f.root / "e");
  f.sync();
  auto errors = f.got.errors();
  ASSERT_EQ(errors.size(), 1u);
  // Error 28 is ENOSPC on Linux, which inotify itself gives when no more watches are allowed.
  EXPECT_NE(errors[0].find("(os error 28)"), std::string::npos) << errors[0];
}

TEST(FsWatcher, FailsToStartWhenTheRootCannotBeWatched) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  // A plain file is refused as a root just as a missing path is, and the error has to name the
  // path.
  for (const fs::path& root : {dir.path() / "missing", dir.path() / "file"}) {
    auto w = FsWatcher::start(root, [](const FsNotification&) {});
    ASSERT_FALSE(w) << root;
    EXPECT_TRUE(w.error().system_error()) << w.error().render_full();
    EXPECT_NE(w.error().render_full().find(root.string()), std::string::npos);
  }
}

TEST(FsWatcher, LostEventsAreReportedAsARescan) {
  Fixture f;
  f.start();
  f.got.hold();
  write_text(f.root / "first", "1");  // the watcher's thread now waits in the handler
  // Far more events than the kernel queues for one watcher.
  int max_queued = 16384;
  // If the file can't be opened, the value set above stays in use.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued > 200000) GTEST_SKIP() << "queue too large to overflow quickly";
  // Each round causes at least a creation and a removal. With a queue of 16384 that is 8192 + 100
  // = 8292 rounds and at least 16584 events, more than fit.
  for (int i = 0; i < max_queued / 2 + 100; ++i) {
    fs::path p = f.root / std::string("t").append(std::to_string(i));
    write_text(p, "");
    fs::remove(p);
  }
  // Made while the queue is full, so no event of its own can be counted on; the rescan has to find
  // it.
  fs::create_directory(f.root / "made-during-overflow");
  f.got.release();
  // The empty path stands for the root, which is what a rescan names.
  EXPECT_TRUE(f.got.wait_for_path("", FsEventKind::Rescan));
  f.sync();
  // The watches were brought back in line: the folder made while events were lost is watched.
  write_text(f.root / "made-during-overflow" / "x", "x");
  EXPECT_TRUE(f.got.wait_for_path("made-during-overflow/x"));
}

TEST(FsWatcher, RemovingTheRootIsReportedAsARescan) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directory(root);
  Collector got(root);
  auto w = FsWatcher::start(root, got.handler());
  ASSERT_TRUE(w);
  fs::remove_all(root);
  // The loss of the root itself arrives as a Rescan naming it.
  EXPECT_TRUE(got.wait_for_path("", FsEventKind::Rescan));
}

TEST(FsWatcher, StopEndsDeliveryForGood) {
  Fixture f;
  f.start();
  f.sync();
  f.watcher->stop();
  // Read after stop() has returned, so the count must be final: neither the write below nor
  // destroying the watcher may add to it.
  auto before = f.got.events().size();
  write_text(f.root / "after", "x");
  f.watcher->stop();  // twice is harmless
  f.watcher.reset();
  EXPECT_EQ(f.got.events().size(), before);

  // A watcher held inside its handler stops as soon as the handler returns.
  Fixture g;
  g.start();
  g.got.hold();
  write_text(g.root / "a", "1");
  write_text(g.root / "b", "1");
  // The release has to come from another thread, since this one may be blocked in reset() until
  // the handler returns.
  std::jthread releaser([&] { g.got.release(); });
  g.watcher.reset();  // whether or not the handler was entered yet, this returns
}

}  // namespace
}  // namespace tolvane::engine
