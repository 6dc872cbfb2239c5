// The engine's run loop: its timers, kicks, commands and stops, driven by a manual clock.
//
// The loop's timing is observed through the pass and heartbeats it calls, which these tests
// replace by recorders; the loop is idle when it sits in its one wait on the clock, which the
// tests wait for before looking (nothing sleeps for real).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#if TOLVANE_HAVE_TEST_SERVER
#include "sync_harness.hpp"
#include "tolvane/engine/heartbeat.hpp"
#include "tolvane/engine/realtime.hpp"
#endif
#include "test_support.hpp"
#include "engine/publish.hpp"
#include "tolvane/engine/run_loop.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::write_text;

// Log lines of the engine's logger ("info synchro de ..."), for the life of the object.
class LogCapture {
 public:
  // The sink keeps the latest 1000 lines, so a capture has to be created before the code whose
  // lines it checks. It sits beside the logger's other sinks and takes nothing away from them.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    // Level first, then the bare message, with no time or thread: this is why the expected lines
    // begin with "info ", "warning " or "error " and can be compared as whole strings.
    sink_->set_pattern("%l %v");
    logger("engine")->sinks().push_back(sink_);
  }
  // Takes out this object's own sink, found by pointer, and leaves the others in place. Without
  // this the logger, which outlives the test, would go on feeding the sinks of finished tests.
  ~LogCapture() {
    auto& sinks = logger("engine")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Counts exact matches, not substrings. spdlog ends each formatted line with a line break, so a
  // line is accepted with or without it; callers write the text alone.
  std::size_t count(const std::string& line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l == line || l == line + "\n";
    }));
  }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The code counts as much as the status: a 401 with "unauthorized" ends the loop with needs_login,
// while OtherHeartbeatFailuresAtATickDoNotStop sends a 401 with "invalid_credentials" and the loop
// goes on.
Error refused_login() { return Error::api(ApiError{401, "unauthorized", "session expirée"}); }

// What the loop called, when, and what the engine looked like then.
struct Call {
  std::string what;  // "pass", "heartbeat", "heartbeat_limited"
  Duration at;       // since the loop started
  SyncState state;
  bool locked;
  bool stop_requested;  // the token the call was given (none for the limited heartbeat)
};

// One engine on a temporary folder, its loop on a thread of its own, the pass, heartbeats and
// listener replaced by recorders.
class LoopTest : public ::testing::Test {
 protected:
  // Fills in engine_ on the test's thread. Tests that need another state path, held deletions or
  // conflicts change engine_ after this and before start(), which moves it away.
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    engine_.id = "f1";
    engine_.local_root = root_;
    engine_.remote_root = "Docs";
    engine_.config_dir = conf_dir_.path();
    engine_.state_path = conf_dir_.path() / "state-test.json";
    engine_.client = *new_api_client("http://127.0.0.1:9", std::nullopt);
    engine_.clock = &clock_;
    engine_.badge_path = conf_dir_.path() / "badges.json";
  }

  // Ends the loop while the fixture is still whole. The jthread's own stop token is not the one
  // run_engine gets, so its destructor alone would not stop the loop; and the mutex, the recorded
  // calls and the scripts are declared after thread_, so they would be destroyed before it was
  // joined.
  void TearDown() override {
    if (thread_.joinable()) {
      cancel_.request_stop();
      thread_.join();
    }
  }

  // Builds the replacements for the loop's outside work. Each takes its scripted result from the
  // front of a queue, and an empty queue means success with no further work, so a test scripts
  // just the calls it cares about.
  LoopOperations recorders() {
    LoopOperations ops;
    ops.run_pass = [this](Engine& e, WatchSender<Status>& w, std::stop_token stop) -> Result<bool> {
      // Recorded before the scripted callback runs, so the time of a pass is its start even when
      // the callback moves the clock: a pass from 10 s to 17 s shows as 10 s.
      record("pass", e, stop.stop_requested());
      std::function<void(Engine&, std::stop_token)> during;
      Result<bool> result = false;
      {
        // The lock covers just taking the result and copying the callback. The callback runs after
        // the lock is gone, because test callbacks call calls() or raw_kick(), which lock the same
        // non-recursive mutex and would deadlock.
        std::lock_guard lock(mutex_);
        if (!pass_results_.empty()) {
          result = std::move(pass_results_.front());
          pass_results_.pop_front();
        }
        during = during_pass_;
      }
      if (during) during(e, stop);
      e.status.state = SyncState::UpToDate;
      // A failed pass is not published here, so whatever the status then shows, such as
      // needs_login or the last error, was published by the loop itself.
      if (result) publish_status(e, w);
      return result;
    };
    ops.send_heartbeat = [this](Engine& e, WatchSender<Status>& w, std::stop_token stop) -> Result<void> {
      // Published before the callback can block, so a test sees the status that goes with a
      // heartbeat while that heartbeat is still held up.
      publish_status(e, w);
      record("heartbeat", e, stop.stop_requested());
      std::function<void(std::stop_token)> during;
      Result<void> result;
      {
        std::lock_guard lock(mutex_);
        if (!heartbeat_results_.empty()) {
          result = std::move(heartbeat_results_.front());
          heartbeat_results_.pop_front();
        }
        during = during_heartbeat_;
      }
      if (during) during(stop);
      return result;
    };
    ops.send_heartbeat_limited = [this](Engine& e, WatchSender<Status>& w) {
      publish_status(e, w);
      record("heartbeat_limited", e, false);
    };
    // Stands in for the realtime listener. It hands both senders to the fixture, so tests can play
    // the part of the connection, then stays until it is told to stop.
    ops.listen = [this](Sender<bool> connected, Sender<Kick> kick, std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        connected_ = std::move(connected);
        kick_ = std::move(kick);
        listening_ = true;
      }
      cv_.notify_all();
      std::unique_lock lock(mutex_);
      // The predicate is constantly false, so neither the notify above nor a spurious wake-up ends
      // this wait; the stop token does. The lock is held again on return, which covers the writes
      // that follow.
      cv_.wait(lock, stop, [] { return false; });
      listener_ended_ = true;
      connected_.reset();
    };
    return ops;
  }

  // Hands the engine over to the loop's thread. From here on tests must not use engine_, which has
  // been moved from; they look through status_, the recorded calls and the files in the
  // configuration folder.
  void start(Duration full_interval = 300s) {
    RunEngineOptions options;
    options.abort = abort_.get_token();
    options.watch_limit = watch_limit_;
    options.operations = ops_ ? *ops_ : recorders();
    auto [cmd_tx, cmd_rx] = Channel<EngineCmd>::create();
    commands_ = std::move(cmd_tx);
    // The watch must be created before the thread, since it starts from engine_.status and engine_
    // is moved as soon as the thread runs.
    auto [status_tx, status_rx] = Watch<Status>::create(engine_.status);
    status_ = std::move(status_rx);
    // The zero of all recorded times. It comes from the manual clock, so a time such as 45 s
    // depends on the test's advances and not on how fast the machine is.
    started_at_ = clock_.now();
    thread_ = std::jthread([this, full_interval, options = std::move(options), cmd_rx = std::move(cmd_rx),
                            status_tx = std::move(status_tx)]() mutable {
      run_engine(std::move(engine_), full_interval, std::move(status_tx), cancel_, std::move(cmd_rx),
                 std::move(options));
      // Set once run_engine has returned. Tests read it without joining, to show that the loop is
      // still alive after a failure it should survive.
      ended_ = true;
    });
  }

  // Starts the loop and waits for its first pass and the listener.
  void start_idle(Duration full_interval = 300s) {
    // An idle loop does not prove that the listener has run, as that is signalled separately. Both
    // are awaited, because connected_ and kick_ are empty until the listener has handed them over.
    start(full_interval);
    idle();
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return listening_; }));
  }

  // Waits until the loop sits in its wait with nothing to do.
  void idle() { ASSERT_TRUE(clock_.wait_for_waiters(1, kRunLoopWaitTag)) << "the loop never became idle"; }
  // Moves the clock and returns once the loop is waiting again, so that the work that fell due is
  // done and can be checked at once. Where the loop is expected to end, tests call
  // clock_.advance() and then join(), because idle() would fail.
  void advance(Duration d) {
    clock_.advance(d);
    idle();
  }
  // A kick from the listener; kick() also waits for the loop to have taken it.
  void raw_kick() {
    // The sender is copied under the lock and used outside it. There is no wait here, so a
    // callback running on the loop's own thread can call this; kick() there would wait for a loop
    // that is busy running the callback.
    Sender<Kick> k;
    {
      std::lock_guard lock(mutex_);
      k = kick_;
    }
    ASSERT_TRUE(k.send(Kick{}));
  }
  void kick() {
    raw_kick();
    idle();
  }
  // For commands after which the loop goes back to waiting. Commands that end the loop, and
  // commands sent while a pass is held up, go straight to commands_.
  void send(EngineCmd cmd) {
    ASSERT_TRUE(commands_.send(std::move(cmd)));
    idle();
  }
  // Waits for the loop's thread to end.
  void join() {
    ASSERT_TRUE(thread_.joinable());
    thread_.join();
  }

  // Copies what matters out of the engine at the moment of the call. The engine belongs to the
  // loop's thread, so tests look at these copies and not at the engine.
  void record(const std::string& what, const Engine& e, bool stop_requested) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{what, clock_.now() - started_at_, e.status.state, e.screen_locked, stop_requested});
  }
  std::vector<Call> calls(const std::string& what) {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.what == what) out.push_back(c);
    return out;
  }
  std::vector<Duration> times(const std::string& what) {
    std::vector<Duration> out;
    for (const auto& c : calls(what)) out.push_back(c.at);
    return out;
  }
  // Results are used in the order they are added, one per pass, and the first pass of start_idle()
  // counts: a result added before it goes to the pass at 0 s.
  void script_pass(Result<bool> r) {
    std::lock_guard lock(mutex_);
    pass_results_.push_back(std::move(r));
  }
  void script_heartbeat(Result<void> r) {
    std::lock_guard lock(mutex_);
    heartbeat_results_.push_back(std::move(r));
  }
  void during_pass(std::function<void(Engine&, std::stop_token)> f) {
    std::lock_guard lock(mutex_);
    during_pass_ = std::move(f);
  }
  void during_heartbeat(std::function<void(std::stop_token)> f) {
    std::lock_guard lock(mutex_);
    during_heartbeat_ = std::move(f);
  }
  Sender<bool> connected_sender() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  TempDir root_dir_;
  TempDir conf_dir_;
  fs::path root_;
  ManualClock clock_;
  Engine engine_;
  std::size_t watch_limit_ = 0;
  // When empty, start() uses recorders().
  std::optional<LoopOperations> ops_;
  std::stop_source cancel_;
  std::stop_source abort_;
  Sender<EngineCmd> commands_;
  WatchReceiver<Status> status_;
  SteadyTime started_at_;
  std::jthread thread_;
  // Atomic because the loop's thread writes it while the test may be reading it.
  std::atomic<bool> ended_ = false;

  // Guards the members below it, which the test, the loop and the listener share. Tests may read
  // the plain flags without it once join() has returned.
  std::mutex mutex_;
  // The _any variant is needed for its wait that takes a stop token; std::condition_variable has
  // none.
  std::condition_variable_any cv_;
  std::vector<Call> calls_;
  std::deque<Result<bool>> pass_results_;
  std::deque<Result<void>> heartbeat_results_;
  std::function<void(Engine&, std::stop_token)> during_pass_;
  std::function<void(std::stop_token)> during_heartbeat_;
  Sender<bool> connected_;
  Sender<Kick> kick_;
  bool listening_ = false;
  bool listener_ended_ = false;
};

using Times = std::vector<Duration>;

// ---- start -------------------------------------------------------------------------------

TEST_F(LoopTest, FirstPassRunsAtOnceAndTheTimersStartAfterIt) {
  LogCapture log;
  during_pass([&](Engine&, std::stop_token) {
    // The first pass lasts 5 s: the tick and the full timer count from its end.
    if (calls("pass").size() == 1) clock_.advance(5s);
  });
  start_idle(40s);
  EXPECT_EQ(times("pass"), Times{0s});
  EXPECT_TRUE(times("heartbeat").empty());
  // The clock already stands at 5 s, so this reaches 34 s, one second before the first tick at 5 +
  // 30 = 35 s. The full pass is due at 5 + 40 = 45 s. Timers counted from the start would have
  // fired at 30 s and 40 s.
  advance(29s);
  EXPECT_TRUE(times("heartbeat").empty());
  advance(1s);
  EXPECT_EQ(times("heartbeat"), Times{35s});
  advance(10s);
  EXPECT_EQ(times("pass"), (Times{0s, 45s}));
  EXPECT_EQ(log.count("info synchro de " + root_.string() + " ⇄ /Docs (passage complet toutes les 40 s)"), 1u);
}

// Asked for 1 s, the loop still makes no pass at 9 s and makes one at 10 s: the lower bound
// replaces the value given.
TEST_F(LoopTest, FullIntervalBelowTenSecondsIsRaisedToTen) {
  start_idle(1s);
  advance(9s);
  EXPECT_EQ(times("pass"), Times{0s});
  advance(1s);
  EXPECT_EQ(times("pass"), (Times{0s, 10s}));
}

// The largest duration added to the current time would overflow. The loop has to treat it as
// having no full timer, while the 30 s tick goes on as usual.
TEST_F(LoopTest, FullIntervalBeyondTheClockMeansNoFullPass) {
  start_idle(Duration::max());
  advance(30s);
  EXPECT_EQ(times("heartbeat"), Times{30s});
  EXPECT_EQ(times("pass"), Times{0s});
}

// ---- kicks and the deadline --------------------------------------------------------------

struct KickCase {
  const char* name;
  std::vector<Duration> kicks;  // since the first pass
  // The latest kick plus the 2 s delay: kicks at 1, 2 and 3 s give one pass at 5 s, since each
  // kick moves the deadline.
  Duration pass_at;             // the one pass that follows
};
// GoogleTest finds this function by argument lookup and prints the case's name in its messages in
// place of the raw bytes of the struct.
void PrintTo(const KickCase& c, std::ostream* os) { *os << c.name; }


class KickDebounceTest : public LoopTest, public ::testing::WithParamInterface<KickCase> {};

TEST_P(KickDebounceTest, OnePassTwoSecondsAfterTheLatestKick) {
  const KickCase& c = GetParam();
  start_idle();
  Duration now = 0s;
  for (Duration at : c.kicks) {
    advance(at - now);
    now = at;
    kick();
  }
  // Stops 1 ms short of the expected pass. For kicks at 1, 2 and 3 s this is 5 s - 3 s - 1 ms =
  // 1999 ms, so a delay counted from the first kick, due at 3 s, would already show.
  advance(c.pass_at - now - 1ms);
  EXPECT_EQ(times("pass"), Times{0s}) << "no pass before " << c.pass_at.count();
  advance(1ms);
  EXPECT_EQ(times("pass"), (Times{0s, c.pass_at}));
  // The extra 20 s would reveal a second pass left over from an earlier kick. Even the latest case
  // ends at 6 + 20 = 26 s, before the first tick at 30 s.
  advance(20s);
  EXPECT_EQ(times("pass").size(), 2u) << "one pass for the whole burst";
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Bursts, KickDebounceTest,
    ::testing::Values(KickCase{"one_kick", {0s}, 2s},
                      KickCase{"three_saves_one_second_apart", {1s, 2s, 3s}, 5s},
                      KickCase{"realtime_message_after_a_local_change", {0s, 1500ms}, 3500ms},
                      KickCase{"many_kicks_at_once", {4s, 4s, 4s, 4s}, 6s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, KickDuringAPassGivesThePassTwoSecondsAfterItEnds) {
  start_idle();
  // The callback runs on the loop's thread, inside the second pass. Moving the clock here makes
  // the pass last from 2 s to 7 s, and the kick, taken once the pass has ended, puts the next pass
  // at 7 + 2 = 9 s.
  during_pass([&](Engine&, std::stop_token) {
    if (calls("pass").size() != 2) return;
    clock_.advance(5s);  // the pass takes 5 s, and something changes meanwhile
    raw_kick();
  });
  script_pass(false);  // first pass
  script_pass(true);   // the second reports more work: the kick's deadline replaces the 1 s one
  kick();
  advance(2s);  // second pass at 2 s, ends at 7 s
  EXPECT_EQ(times("pass"), (Times{0s, 2s}));
  advance(1s);
  EXPECT_EQ(times("pass"), (Times{0s, 2s})) << "the follow-up was replaced by the kick";
  advance(1s);
  EXPECT_EQ(times("pass"), (Times{0s, 2s, 9s}));
}

TEST_F(LoopTest, SyncNowDuringAPassGivesASecondPassAtOnce) {
  start_idle();
  during_pass([&](Engine&, std::stop_token) {
    // The first pass was over before this callback was set, so the pass numbered 2 is the one the
    // command below starts. Without this test the third pass would send a command too, and passes
    // would follow one another without end.
    if (calls("pass").size() != 2) return;
    clock_.advance(3s);
    ASSERT_TRUE(commands_.send(EngineCmd::SyncNow{}));
  });
  send(EngineCmd::SyncNow{});
  // The second pass starts at 0 s and ends at 3 s. The command that arrived meanwhile is kept in
  // the channel and starts the third at 3 s, with no 2 s delay as for a kick.
  EXPECT_EQ(times("pass"), (Times{0s, 0s, 3s}));
}

// The scripted results are used at 0, 1 and 2 s: each true asks for another pass 1 s after it, and
// the false at 2 s ends the chain, so the last 10 s bring nothing more.
TEST_F(LoopTest, PassWithMoreWorkIsFollowedOneSecondLater) {
  script_pass(true);
  script_pass(true);
  script_pass(false);
  start_idle();
  advance(999ms);
  EXPECT_EQ(times("pass"), Times{0s});
  advance(1ms);
  EXPECT_EQ(times("pass"), (Times{0s, 1s}));
  advance(1s);
  EXPECT_EQ(times("pass"), (Times{0s, 1s, 2s}));
  advance(10s);
  EXPECT_EQ(times("pass").size(), 3u);
}

// Three messages, one of them a repeat, raise the version by exactly 3. Waiting for idle after
// each keeps the loop from being checked before it has taken the message.
TEST_F(LoopTest, ConnectionChangesArePublishedEachTime) {
  start_idle();
  std::uint64_t before = status_.version();
  for (bool flag : {true, true, false}) {
    ASSERT_TRUE(connected_sender().send(flag));
    idle();
    EXPECT_EQ(status_.borrow().realtime, flag);
  }
  EXPECT_EQ(status_.version(), before + 3) << "published also when the flag did not change";
}

// ---- ticks and wake detection ------------------------------------------------------------

TEST_F(LoopTest, TicksKeepTheirRhythmWhateverPassesHappen) {
  start_idle();
  during_pass([&](Engine&, std::stop_token) {
    if (calls("pass").size() == 2) clock_.advance(7s);  // a pass from 10 s to 17 s
  });
  // At 10 s the command starts a pass that ends at 17 s; 13 s more make 30 s, when the tick fires.
  // Had the pass restarted the tick, the heartbeat would come at 47 s.
  advance(10s);
  send(EngineCmd::SyncNow{});
  advance(13s);  // 30 s
  send(EngineCmd::SyncNow{});
  advance(30s);  // 60 s
  EXPECT_EQ(times("heartbeat"), (Times{30s, 60s}));
  EXPECT_EQ(times("pass"), (Times{0s, 10s, 30s}));
}

TEST_F(LoopTest, TicksMissedDuringALongPassAreAllDeliveredAndTheFirstSeesAWake) {
  LogCapture log;
  start_idle();
  during_pass([&](Engine&, std::stop_token) {
    if (calls("pass").size() == 2) clock_.advance(100s);  // from 10 s to 110 s
  });
  advance(10s);
  send(EngineCmd::SyncNow{});
  // Ticks of 30, 60 and 90 s come one after another at 110 s; the first sees 110 s of wall
  // clock since the first pass, a wake: a pass follows at once.
  EXPECT_EQ(times("heartbeat"), (Times{110s, 110s, 110s}));
  EXPECT_EQ(times("pass"), (Times{0s, 10s, 110s}));
  // One line for three ticks: the first one sets the wall-clock reference to 110 s, so the two
  // after it, at the same instant, see a gap of 0 s and report no wake.
  EXPECT_EQ(log.count("info réveil détecté (pause de 110 s) : synchro immédiate"), 1u);
  // The next tick comes at 120 s, the fourth multiple of 30 s, and not 30 s after the late ones:
  // catching up does not shift the rhythm.
  advance(10s);
  EXPECT_EQ(times("heartbeat"), (Times{110s, 110s, 110s, 120s}));
}

struct WakeCase {
  const char* name;
  // Added to the wall clock alone, which leaves the loop's timers where they are. The gap seen at
  // the first tick is this plus the tick's own 30 s.
  Duration wall_extra;  // wall clock moved beside the 30 s of the tick
  bool wake;
  const char* line;
};
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }


class WakeGapTest : public LoopTest, public ::testing::WithParamInterface<WakeCase> {};

// A wake needs a gap above 90 s, not equal to it. 61 + 30 = 91 s is one, 60 + 30 = 90 s is not,
// and 90.001 s is, though its line shows whole seconds and reads 90. A clock set back gives no gap
// at all.
TEST_P(WakeGapTest, TickDecidesFromTheWallClockGap) {
  const WakeCase& c = GetParam();
  LogCapture log;
  start_idle();
  clock_.advance_wall(c.wall_extra);
  advance(30s);
  EXPECT_EQ(times("heartbeat"), Times{30s});
  if (c.wake) {
    EXPECT_EQ(times("pass"), (Times{0s, 30s}));
    EXPECT_EQ(log.count(c.line), 1u);
  } else {
    EXPECT_EQ(times("pass"), Times{0s});
    EXPECT_FALSE(log.has_prefix("info réveil détecté"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, WakeGapTest,
    ::testing::Values(WakeCase{"gap_of_91_s_is_a_wake", 61s, true, "info réveil détecté (pause de 91 s) : synchro immédiate"},
                      WakeCase{"gap_of_exactly_90_s_is_not", 60s, false, ""},
                      WakeCase{"gap_of_90_s_and_a_bit_is", 60s + 1ms, true,
                               "info réveil détecté (pause de 90 s) : synchro immédiate"},
                      WakeCase{"clock_set_backwards_is_no_gap", -3600s, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, WallClockSetBackwardsCountsFromTheNewTimeAtTheNextTick) {
  start_idle();
  // The first tick finds the wall clock 3570 s behind the start and takes that as its new
  // reference. The second then measures 61 + 30 = 91 s from there, a wake. Had the old reference
  // been kept, the gap would stay negative for almost an hour.
  clock_.advance_wall(-3600s);
  advance(30s);  // gap 0, reference now the earlier time
  clock_.advance_wall(61s);
  advance(30s);  // 91 s since that tick
  EXPECT_EQ(times("pass"), (Times{0s, 60s}));
}

TEST_F(LoopTest, RefusedLoginAtATickStopsWithNeedsLogin) {
  LogCapture log;
  start_idle();
  script_heartbeat(fail(refused_login()));
  // The loop ends on this tick, so the clock is moved directly and join() follows; advance() would
  // wait for an idle loop that no longer exists.
  clock_.advance(30s);
  join();
  Status s = status_.borrow();
  EXPECT_TRUE(s.needs_login);
  EXPECT_EQ(s.state, SyncState::Stopped);
  EXPECT_EQ(s.last_error, "session expirée (unauthorized, HTTP 401)");
  EXPECT_EQ(times("heartbeat"), Times{30s}) << "no heartbeat after a refused login";
  EXPECT_EQ(log.count("warning session refusée par le serveur : reconnexion nécessaire"), 1u);
  EXPECT_FALSE(log.has_prefix("info arrêt propre"));
  EXPECT_TRUE(listener_ended_) << "the loop cancels the listener when it stops by itself";
  // The loop requests a stop on the shell's own source, which is how the listener and any other
  // holder of the token learn that the engine has stopped by itself.
  EXPECT_TRUE(cancel_.stop_requested());
}

TEST_F(LoopTest, OtherHeartbeatFailuresAtATickDoNotStop) {
  start_idle();
  script_heartbeat(fail(Error::api(ApiError{401, "invalid_credentials", "identifiants invalides"})));
  advance(30s);
  advance(30s);
  EXPECT_EQ(times("heartbeat"), (Times{30s, 60s}));
  EXPECT_FALSE(ended_);
}

TEST_F(LoopTest, RefusedLoginAtTheFirstPassStops) {
  LogCapture log;
  script_pass(fail(refused_login()));
  // Not start_idle(): the refusal comes with the first pass, so the loop ends without ever sitting
  // in its wait.
  start();
  join();
  Status s = status_.borrow();
  EXPECT_TRUE(s.needs_login);
  EXPECT_EQ(s.state, SyncState::Stopped);
  EXPECT_TRUE(times("heartbeat").empty());
  EXPECT_EQ(log.count("warning session refusée par le serveur : reconnexion nécessaire"), 1u);
  EXPECT_TRUE(listener_ended_);
}

TEST_F(LoopTest, RefusedLoginAtALaterPassStops) {
  script_pass(false);
  script_pass(fail(refused_login()));
  start_idle();
  ASSERT_TRUE(commands_.send(EngineCmd::SyncNow{}));
  join();
  EXPECT_TRUE(status_.borrow().needs_login);
  EXPECT_EQ(times("pass"), (Times{0s, 0s}));
}

// ---- commands ------------------------------------------------------------------------------

TEST_F(LoopTest, WakeRunsAPassAtOnce) {
  start_idle();
  advance(5s);
  send(EngineCmd::Wake{});
  EXPECT_EQ(times("pass"), (Times{0s, 5s}));
}

// The loop compares the new value with the one it has. The repeated true and the repeated false
// send nothing, so four commands give two heartbeats.
TEST_F(LoopTest, LockedSendsOneHeartbeatPerChange) {
  start_idle();
  send(EngineCmd::Locked{true});
  send(EngineCmd::Locked{true});
  auto limited = calls("heartbeat_limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_TRUE(limited[0].locked);
  send(EngineCmd::Locked{false});
  limited = calls("heartbeat_limited");
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_FALSE(limited[1].locked);
  send(EngineCmd::Locked{false});
  EXPECT_EQ(calls("heartbeat_limited").size(), 2u);
  EXPECT_TRUE(times("pass").size() == 1u) << "no pass for a screen lock";
}

TEST_F(LoopTest, SleepAnnouncesSleepingAndAnswersTheReply) {
  LogCapture log;
  start_idle();
  auto [reply_tx, reply_rx] = Channel<std::monostate>::create();
  // The command gets a copy of the sender, so reply_tx can serve again below. The reply is already
  // in the channel when the loop is idle, which is why try_recv() is enough to see it.
  send(EngineCmd::Sleep{reply_tx});
  auto limited = calls("heartbeat_limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].state, SyncState::Sleeping);
  EXPECT_EQ(status_.borrow().state, SyncState::Sleeping);
  EXPECT_TRUE(reply_rx.try_recv().has_value());
  EXPECT_EQ(log.count("info mise en veille : annoncée au serveur"), 1u);
  // A reply nobody waits for any more, and no reply handle at all, are both fine.
  reply_rx.reset();
  send(EngineCmd::Sleep{reply_tx});
  send(EngineCmd::Sleep{std::nullopt});
  EXPECT_EQ(calls("heartbeat_limited").size(), 3u);
  EXPECT_EQ(status_.borrow().state, SyncState::Sleeping) << "sleeping until the next pass";
  send(EngineCmd::Wake{});
  EXPECT_EQ(status_.borrow().state, SyncState::UpToDate);
}

TEST_F(LoopTest, MassDeleteFalseGivesTheHeldFilesTheirBasesBackAndRunsAPass) {
  for (const char* p : {"a.txt", "b.txt", "c.txt", "keep.txt"}) engine_.state.files[p] = Base{"h", 1, 1};
  engine_.held_deletions = {"a.txt", "b.txt", "c.txt", "gone.txt"};
  // The first pass fills this with the four held paths. It is empty at the end because the second
  // pass saw an engine whose held list had already been cleared.
  std::vector<std::string> held_at_pass;
  during_pass([&](Engine& e, std::stop_token) { held_at_pass = e.held_deletions; });
  start_idle();
  advance(4s);
  send(EngineCmd::MassDelete{false});
  EXPECT_EQ(times("pass"), (Times{0s, 4s}));
  EXPECT_TRUE(held_at_pass.empty());
  State saved = load_state(conf_dir_.path() / "state-test.json");
  // The three held files lose their base and keep.txt stays. "gone.txt" is held but has no base,
  // and must be passed over without an error. Reading the file back shows that the change was
  // saved, not just made in memory.
  EXPECT_EQ(saved.files.size(), 1u);
  EXPECT_TRUE(saved.files.contains("keep.txt"));
}

TEST_F(LoopTest, MassDeleteTrueConfirmsForTheNextPass) {
  std::optional<bool> confirmed;
  during_pass([&](Engine& e, std::stop_token) { confirmed = e.mass_delete_confirmed; });
  start_idle();
  // Drops what the first pass saw, so the value checked below can come from the pass that the
  // command starts.
  confirmed.reset();
  send(EngineCmd::MassDelete{true});
  EXPECT_EQ(times("pass"), (Times{0s, 0s}));
  EXPECT_EQ(confirmed, true);
}

TEST_F(LoopTest, ConflictResolvedSavesRebuildsIssuesWritesBadgesAndPublishes) {
  engine_.state.conflicts["a (conflit).txt"] = "a.txt";
  engine_.state.conflicts["b (conflit).txt"] = "b.txt";
  start_idle();
  // The second name is not a known conflict: nothing is removed, yet the state stays valid on
  // disk, the badges are written and the status is published just as for the first.
  for (const char* copy : {"a (conflit).txt", "not-a-copy.txt"}) {
    std::uint64_t before = status_.version();
    // Removed before each command, so finding the file afterwards proves that this command wrote
    // it.
    fs::remove(conf_dir_.path() / "badges.json");
    send(EngineCmd::ConflictResolved{copy});
    EXPECT_EQ(status_.version(), before + 1) << copy;
    EXPECT_TRUE(fs::exists(conf_dir_.path() / "badges.json")) << copy;
    State saved = load_state(conf_dir_.path() / "state-test.json");
    EXPECT_EQ(saved.conflicts.size(), 1u) << copy;
    EXPECT_TRUE(saved.conflicts.contains("b (conflit).txt")) << copy;
    auto issues = status_.borrow().issues;
    ASSERT_EQ(issues.size(), 1u) << copy;
    EXPECT_EQ(issues[0].kind, IssueKind::Conflict);
    EXPECT_EQ(issues[0].path, "b (conflit).txt");
  }
  EXPECT_EQ(times("pass").size(), 1u);
}

struct SaveFailureCase {
  const char* name;
  EngineCmd cmd;
};
void PrintTo(const SaveFailureCase& c, std::ostream* os) { *os << c.name; }


class SaveFailureTest : public LoopTest, public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(SaveFailureTest, StateThatCannotBeSavedEndsTheEngineAndShowsTheError) {
  LogCapture log;
  // The parent folder does not exist, so saving the state fails. The recorded pass saves nothing,
  // which lets the engine get through its first pass and fail at the command.
  engine_.state_path = conf_dir_.path() / "missing" / "state.json";
  engine_.held_deletions = {"a.txt"};
  start_idle();
  ASSERT_TRUE(commands_.send(GetParam().cmd));
  join();
  Status s = status_.borrow();
  EXPECT_EQ(s.state, SyncState::Blocked);
  ASSERT_TRUE(s.last_error.has_value());
  EXPECT_TRUE(log.count("error moteur arrêté : " + *s.last_error) == 1u) << *s.last_error;
  EXPECT_FALSE(log.has_prefix("info arrêt propre"));
  EXPECT_TRUE(times("heartbeat").empty());
  EXPECT_TRUE(listener_ended_);
}

INSTANTIATE_TEST_SUITE_P(Commands, SaveFailureTest,
                         ::testing::Values(SaveFailureCase{"conflict_resolved", EngineCmd::ConflictResolved{"x"}},
                                           SaveFailureCase{"mass_delete_refused", EngineCmd::MassDelete{false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, ClosedCommandChannelLeavesTheLoopRunning) {
  start_idle();
  // A closed channel is ready to be read at every moment. The loop has to leave it out of its
  // wait, or it would spin and never become idle; ticks and kicks must still work, here at 30 s
  // and at 30 + 2 = 32 s.
  commands_.reset();
  idle();
  advance(30s);
  EXPECT_EQ(times("heartbeat"), Times{30s});
  kick();
  advance(2s);
  EXPECT_EQ(times("pass"), (Times{0s, 32s}));
}

// ---- stopping ------------------------------------------------------------------------------

TEST_F(LoopTest, CleanStopSendsStoppedAfterTheListenerEnded) {
  LogCapture log;
  start_idle();
  // Turned on first, so that the false checked at the end is the work of the stop and not just the
  // starting value.
  ASSERT_TRUE(connected_sender().send(true));
  idle();
  bool listener_gone_at_heartbeat = false;
  during_heartbeat([&](std::stop_token) {
    std::lock_guard lock(mutex_);
    listener_gone_at_heartbeat = listener_ended_;
  });
  cancel_.request_stop();
  join();
  auto hb = calls("heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].state, SyncState::Stopped);
  // The cancellation token is already set at this point. The last heartbeat must be given another
  // one, or it would be cut off before the server heard of the stop.
  EXPECT_FALSE(hb[0].stop_requested) << "the last heartbeat is not cut short by the cancellation";
  EXPECT_TRUE(listener_gone_at_heartbeat);
  Status s = status_.borrow();
  EXPECT_EQ(s.state, SyncState::Stopped);
  EXPECT_FALSE(s.realtime);
  EXPECT_EQ(log.count("info arrêt propre signalé au serveur"), 1u);
}

TEST_F(LoopTest, CleanStopIsLoggedAlsoWhenTheHeartbeatFails) {
  LogCapture log;
  start_idle();
  script_heartbeat(fail(refused_login()));
  cancel_.request_stop();
  join();
  EXPECT_EQ(log.count("info arrêt propre signalé au serveur"), 1u);
  // A refusal at the final heartbeat changes nothing any more: the engine is stopping on request,
  // and the user is not asked to log in again.
  EXPECT_FALSE(status_.borrow().needs_login);
}

TEST_F(LoopTest, CancellationWinsOverEverythingReady) {
  start_idle();
  // The two latches hold the second pass open, so everything can be made ready before the loop
  // looks again. They serve one pass: counting one down twice is not allowed, and the stop makes
  // sure that no third pass comes.
  std::latch in_pass(1), release(1);
  during_pass([&](Engine&, std::stop_token) {
    in_pass.count_down();
    release.wait();
  });
  ASSERT_TRUE(commands_.send(EngineCmd::SyncNow{}));
  in_pass.wait();
  // While the pass runs, everything falls due: a kick's deadline, ticks, the full timer, a
  // command, a connection change; then the shell cancels.
  raw_kick();
  // 400 s is past the kick's 2 s, past thirteen ticks and past the full timer at 300 s. The pass
  // is still recorded at 0 s, as its time was taken before this.
  clock_.advance(400s);
  ASSERT_TRUE(commands_.send(EngineCmd::SyncNow{}));
  ASSERT_TRUE(connected_sender().send(true));
  cancel_.request_stop();
  release.count_down();
  join();
  EXPECT_EQ(times("pass"), (Times{0s, 0s}));
  EXPECT_EQ(calls("heartbeat").size(), 1u) << "only the clean stop's";
}

TEST_F(LoopTest, CancellationInterruptsAPassInProgress) {
  start_idle();
  std::atomic<bool> interrupted = false;
  during_pass([&](Engine&, std::stop_token stop) {
    // A transfer that only ends when told to.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nobody notifies this local condition variable, so the pass ends because the stop token
    // reached it. If the loop did not pass its token on, join() would hang.
    cv.wait(lock, stop, [] { return false; });
    interrupted = stop.stop_requested();
  });
  ASSERT_TRUE(commands_.send(EngineCmd::SyncNow{}));
  while (calls("pass").size() < 2) std::this_thread::yield();  // the pass has begun
  cancel_.request_stop();
  join();
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(status_.borrow().state, SyncState::Stopped);
}

TEST_F(LoopTest, AbortCutsTheCleanStopHeartbeatShort) {
  start_idle();
  std::atomic<bool> in_heartbeat = false;
  during_heartbeat([&](std::stop_token stop) {
    // A server that never answers.
    in_heartbeat = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  });
  // The order matters: the cancellation brings the loop to its final heartbeat, and the abort may
  // come once that heartbeat is under way, otherwise the test would not show a running one being
  // cut short.
  cancel_.request_stop();
  while (!in_heartbeat) std::this_thread::yield();
  abort_.request_stop();
  join();
  EXPECT_TRUE(ended_);
}

TEST_F(LoopTest, AbortAloneStopsTheEngine) {
  start_idle();
  abort_.request_stop();
  join();
  // An abort also requests the ordinary stop, so whoever watches the shell's token sees the engine
  // end.
  EXPECT_TRUE(cancel_.stop_requested());
  EXPECT_EQ(status_.borrow().state, SyncState::Stopped);
}

// ---- the watch ----------------------------------------------------------------------------

TEST_F(LoopTest, WatchThatCannotBeSetUpEndsTheEngineAndShowsTheError) {
  LogCapture log;
  engine_.local_root = root_ / "missing";
  start();
  join();
  EXPECT_TRUE(calls("pass").empty());
  Status s = status_.borrow();
  EXPECT_EQ(s.state, SyncState::Blocked);
  ASSERT_TRUE(s.last_error.has_value());
  EXPECT_NE(s.last_error->find("(os error 2)"), std::string::npos) << *s.last_error;
  EXPECT_EQ(log.count("error moteur arrêté : " + *s.last_error), 1u);
  // Unlike a refused login, this failure comes before the listener exists, and the loop leaves the
  // token as it found it.
  EXPECT_FALSE(cancel_.stop_requested()) << "the token stays the shell's";
  EXPECT_FALSE(listening_) << "no listener was started";
  // The status reached "status.json" too.
  EXPECT_NE(testing_support::read_text(conf_dir_.path() / "status.json").find("\"blocked\""), std::string::npos);
}

TEST_F(LoopTest, WatchLimitOnSubFoldersDoesNotEndTheEngine) {
  LogCapture log;
  // Six sub-folders in all, against a limit of 2. The watch is then incomplete, which is logged as
  // a warning; passes and ticks do not depend on it and go on.
  for (const char* d : {"a", "b", "c"}) fs::create_directories(root_ / d / "x");
  watch_limit_ = 2;
  start_idle();
  advance(30s);
  EXPECT_EQ(times("heartbeat"), Times{30s});
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(log.has_prefix("warning limite de surveillance atteinte"));
}

TEST_F(LoopTest, LocalChangeSeenByTheWatcherKicks) {
  start_idle();
  write_text(root_ / "a.txt", "bonjour");
  // The watcher's thread delivers when it delivers: wait for a kick's deadline to show.
  const SteadyTime expected = clock_.now() + kKickDelaySecs;
  for (int i = 0; i < 20000 && clock_.earliest_deadline(kRunLoopWaitTag) != expected; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock_.earliest_deadline(kRunLoopWaitTag), expected);
  // One save is several events, which may come in more than one read: each pushes the pass.
  for (int round = 0; round < 10 && times("pass").size() < 2; ++round) advance(2s);
  ASSERT_EQ(times("pass").size(), 2u);
  // Not exactly 2 s: events of the same save that come late move the deadline, so the pass may
  // come some rounds later.
  EXPECT_GE(times("pass")[1], 2s);
}

// ---- on_fs_event ----------------------------------------------------------------------------

struct FsEventCase {
  const char* name;
  FsNotification notification;
  // Kicks expected in the channel, 0 or 1: an event with two kept paths still gives a single kick.
  std::size_t kicks;
};
void PrintTo(const FsEventCase& c, std::ostream* os) { *os << c.name; }


// Wraps an event in the type that can also carry a watcher error, so the table below reads as
// plain events beside its one error case.
FsNotification event(FsEventKind kind, std::vector<fs::path> paths) { return FsEvent{kind, std::move(paths)}; }

const fs::path kRoot = "/home/u/Tolvane";

class FsEventTest : public ::testing::TestWithParam<FsEventCase> {};

TEST_P(FsEventTest, KicksOnlyForPathsTheRulesKeep) {
  ExcludeRules rules;
  rules.patterns = {"node_modules", "*.tmp"};
  rules.unsynced_paths = {"Archives"};
  auto [tx, rx] = Channel<Kick>::create();
  on_fs_event(GetParam().notification, kRoot, rules, tx);
  EXPECT_EQ(rx.size(), GetParam().kicks);
}

// One kept path is enough for a kick, even next to an excluded one; an event without a path gives
// none. "/home/u/Tolvane2" begins with the root's text but is another folder, and is treated like
// any path outside the root, which kicks.
INSTANTIATE_TEST_SUITE_P(
    Events, FsEventTest,
    ::testing::Values(
        FsEventCase{"watcher_error", FsNotification(std::unexpected(Error::message("limite"))), 0},
        FsEventCase{"access", event(FsEventKind::Access, {kRoot / "a.txt"}), 0},
        FsEventCase{"modify", event(FsEventKind::Modify, {kRoot / "a.txt"}), 1},
        FsEventCase{"create_in_sub_folder", event(FsEventKind::Create, {kRoot / "d/e/f.txt"}), 1},
        FsEventCase{"remove", event(FsEventKind::Remove, {kRoot / "a.txt"}), 1},
        FsEventCase{"rename_both_paths", event(FsEventKind::Rename, {kRoot / "a.txt", kRoot / "b.txt"}), 1},
        FsEventCase{"rescan_of_the_root", event(FsEventKind::Rescan, {kRoot}), 1},
        FsEventCase{"outside_the_root", event(FsEventKind::Modify, {"/tmp/elsewhere.txt"}), 1},
        FsEventCase{"sibling_with_the_root_as_prefix", event(FsEventKind::Modify, {"/home/u/Tolvane2/a.txt"}), 1},
        FsEventCase{"ds_store", event(FsEventKind::Modify, {kRoot / ".DS_Store"}), 0},
        FsEventCase{"ds_store_and_a_normal_path", event(FsEventKind::Modify, {kRoot / ".DS_Store", kRoot / "a.txt"}), 1},
        FsEventCase{"pattern_on_a_folder", event(FsEventKind::Create, {kRoot / "web/node_modules/x.js"}), 0},
        FsEventCase{"pattern_on_a_name", event(FsEventKind::Modify, {kRoot / "doc.tmp"}), 0},
        FsEventCase{"unsynced_path", event(FsEventKind::Modify, {kRoot / "Archives/2020/a.pdf"}), 0},
        FsEventCase{"all_excluded", event(FsEventKind::Rename, {kRoot / "x.tmp", kRoot / ".DS_Store"}), 0},
        FsEventCase{"no_path", event(FsEventKind::Modify, {}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The receiver is gone, as it may be while the engine stops and the watcher still reports. The
// call has to return normally; there is nothing else to check.
TEST(OnFsEvent, KickThatCannotBeSentIsIgnored) {
  auto [tx, rx] = Channel<Kick>::create();
  rx.reset();
  on_fs_event(event(FsEventKind::Modify, {kRoot / "a.txt"}), kRoot, ExcludeRules{}, tx);
  SUCCEED();
}

}  // namespace
}  // namespace tolvane::engine

#if TOLVANE_HAVE_TEST_SERVER
// ---- against the local test server, with the real pass and heartbeats --------------------------

namespace tolvane::engine {
namespace {

using testing::Fault;

// One engine opened from a real configuration against the local server, its loop on a thread of
// its own, time on a manual clock.
class LoopServerTest : public ::testing::Test {
 protected:
  // Both tokens are needed: the cancellation starts a clean stop, whose heartbeat could wait on a
  // stalled server for good, and the abort cuts that short so that join() returns.
  void TearDown() override {
    if (thread_.joinable()) {
      cancel_.request_stop();
      abort_.request_stop();  // a test that left a stalled request behind
      thread_.join();
    }
  }

  // Moves the engine out of h_.dev. Anything a test needs from it, such as its state path, client
  // or device id, has to be copied before this call. Operations left unset in the options are the
  // real ones.
  void start(RunEngineOptions options = {}) {
    h_.dev.engine->clock = &clock_;
    options.abort = abort_.get_token();
    auto [cmd_tx, cmd_rx] = Channel<EngineCmd>::create();
    commands_ = std::move(cmd_tx);
    auto [status_tx, status_rx] = Watch<Status>::create(h_.dev.engine->status);
    status_ = std::move(status_rx);
    thread_ = std::jthread([this, options = std::move(options), cmd_rx = std::move(cmd_rx),
                            status_tx = std::move(status_tx)]() mutable {
      run_engine(std::move(*h_.dev.engine), 300s, std::move(status_tx), cancel_, std::move(cmd_rx), std::move(options));
      ended_ = true;
    });
  }
  // Starts the loop, waits for its first pass, for the listener's connection and the pass that
  // its kick brings, and for the loop to have nothing near to do.
  void start_idle(RunEngineOptions options = {}) {
    start(std::move(options));
    idle();
    // The first pass alone would not do: the kick sent on connecting brings another one a little
    // later, and a test that began in between would take its requests for the effect of its own
    // action.
    ASSERT_TRUE(run_until([&] { return status_.borrow().realtime && tree_fetches() >= 2; }));
    settle();
  }
  void idle() { ASSERT_TRUE(clock_.wait_for_waiters(1, kRunLoopWaitTag)) << "the loop never became idle"; }
  // The loop waits with no pass due within the kick delay.
  bool quiet() const {
    // Anything other than one waiter means that the loop is still working. The comparison below
    // mirrors run_until(): a deadline exactly 2 s away still counts as near, so it is run and not
    // left over.
    if (clock_.idle_waiters(kRunLoopWaitTag) != 1) return false;
    auto next = clock_.earliest_deadline(kRunLoopWaitTag);
    return !next || *next - clock_.now() > kKickDelaySecs;
  }
  void settle() { ASSERT_TRUE(run_until([&] { return quiet(); })); }
  std::size_t tree_fetches() const { return h_.server->requests("GET", "/api/tree*").size(); }
  void join() {
    ASSERT_TRUE(thread_.joinable());
    thread_.join();
  }

  // Lets the loop run its near passes (kicks, follow-ups, passes due at once) on the manual clock
  // until `done` holds; ticks and full passes are not reached. The real-time guard only keeps a
  // broken test from hanging.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds guard = 20s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
      // Checked before the clock is moved, so time goes no further than the condition needs.
      if (done()) return true;
      // The clock moves just while the loop is waiting. During a pass it stands still, so real
      // network and disk work does not use up the loop's timers.
      if (clock_.idle_waiters(kRunLoopWaitTag) == 1) {
        auto next = clock_.earliest_deadline(kRunLoopWaitTag);
        if (next && *next - clock_.now() <= kKickDelaySecs) {
          // Jumps straight to the deadline, however short, so a follow-up at 1 s and a kick at 2 s
          // each run at their own time. A later deadline is left alone and the helper sleeps 1 ms
          // of real time for the server or the watcher to act.
          clock_.advance_to(*next);
          continue;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  std::vector<testing::HeartbeatRecord> heartbeats() const { return h_.server->heartbeats(h_.dev.session.device_id); }
  bool server_has(std::string_view rel, std::string_view content) const { return h_.space().read(rel) == content; }
  bool local_has(std::string_view rel, std::string_view content) const { return h_.folder().read(rel) == content; }

  sync_test::OneDevice h_{"Docs"};
  ManualClock clock_;
  std::stop_source cancel_;
  std::stop_source abort_;
  Sender<EngineCmd> commands_;
  WatchReceiver<Status> status_;
  std::jthread thread_;
  std::atomic<bool> ended_ = false;
};

TEST_F(LoopServerTest, LocalSaveReachesTheServer) {
  start_idle();
  h_.folder().write("notes/a.txt", "bonjour");
  EXPECT_TRUE(run_until([&] { return server_has("notes/a.txt", "bonjour"); }));
  // The second save changes a file that both sides already know, so it goes through the update
  // path and not the creation path.
  h_.folder().write("notes/a.txt", "bonjour encore");
  EXPECT_TRUE(run_until([&] { return server_has("notes/a.txt", "bonjour encore"); }));
}

TEST_F(LoopServerTest, FirstPassRunsAtOnceAndReportsUpToDate) {
  ASSERT_TRUE(h_.space().write("b.txt", "du serveur"));
  start_idle();
  EXPECT_TRUE(local_has("b.txt", "du serveur"));
  auto beats = heartbeats();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().state, "up_to_date");
}

TEST_F(LoopServerTest, TickSendsTheHeartbeat) {
  start_idle();
  const std::size_t before = heartbeats().size();
  clock_.advance(30s);
  ASSERT_TRUE(h_.server->wait_for_heartbeats(h_.dev.session.device_id, before + 1));
  // Waiting for the loop after the server has the heartbeat gives a second one, sent by mistake,
  // the time to arrive before the exact count below.
  idle();
  EXPECT_EQ(heartbeats().size(), before + 1);
}

TEST_F(LoopServerTest, LockedTwiceSendsOneHeartbeat) {
  start_idle();
  const std::size_t before = heartbeats().size();
  // Sent back to back without a wait, so the loop may find both in the channel. The count before
  // them is also the index of the first new heartbeat in the list below.
  ASSERT_TRUE(commands_.send(EngineCmd::Locked{true}));
  ASSERT_TRUE(commands_.send(EngineCmd::Locked{true}));
  ASSERT_TRUE(h_.server->wait_for_heartbeats(h_.dev.session.device_id, before + 1));
  idle();
  ASSERT_TRUE(commands_.send(EngineCmd::Locked{false}));
  ASSERT_TRUE(h_.server->wait_for_heartbeats(h_.dev.session.device_id, before + 2));
  idle();
  auto beats = heartbeats();
  ASSERT_EQ(beats.size(), before + 2);
  EXPECT_TRUE(beats[before].locked);
  EXPECT_FALSE(beats[before + 1].locked);
}

TEST_F(LoopServerTest, SleepWithAServerThatDoesNotAnswerAnswersAfterThreeSeconds) {
  start_idle();
  h_.server->inject(Fault::on("POST", "/api/devices/heartbeat").stall());
  const std::size_t before = h_.server->requests("POST", "/api/devices/heartbeat").size();
  auto [reply_tx, reply_rx] = Channel<std::monostate>::create();
  ASSERT_TRUE(commands_.send(EngineCmd::Sleep{reply_tx}));
  ASSERT_TRUE(h_.server->wait_for_requests("POST", "/api/devices/heartbeat", before + 1));
  // The time limit has to be waiting on the clock before the clock moves. Otherwise the limit
  // would be counted from the later time and the reply would not come.
  ASSERT_TRUE(clock_.wait_for_waiters(1, "heartbeat-limit"));
  EXPECT_EQ(status_.borrow().state, SyncState::Sleeping) << "published before the request";
  EXPECT_FALSE(reply_rx.try_recv());
  clock_.advance(kCommandHeartbeatSecs);
  // This wait is in real time and is just a guard: the manual clock has already passed the limit,
  // and the reply needs only the threads to get there.
  EXPECT_TRUE(reply_rx.recv_until(SteadyClock::now() + 20s)) << "the reply comes once the limit is reached";
  idle();
  EXPECT_EQ(status_.borrow().state, SyncState::Sleeping);
  EXPECT_FALSE(ended_);
}

TEST_F(LoopServerTest, RefusedLoginAtATickStopsWithNeedsLogin) {
  LogCapture log;
  start_idle();
  const std::size_t before = h_.server->requests("POST", "/api/devices/heartbeat").size();
  h_.server->revoke_token(h_.dev.session.token);
  clock_.advance(30s);
  join();
  Status s = status_.borrow();
  EXPECT_TRUE(s.needs_login);
  EXPECT_EQ(s.state, SyncState::Stopped);
  ASSERT_TRUE(s.last_error);
  EXPECT_NE(s.last_error->find("HTTP 401)"), std::string::npos) << *s.last_error;
  // The one request added is the refused one at the tick. A stop caused by a refused login sends
  // no "stopped", which the server would refuse as well.
  EXPECT_EQ(h_.server->requests("POST", "/api/devices/heartbeat").size(), before + 1) << "no heartbeat at the stop";
  EXPECT_EQ(log.count("warning session refusée par le serveur : reconnexion nécessaire"), 1u);
}

TEST_F(LoopServerTest, RefusedLoginAtTheFirstPassStops) {
  h_.server->revoke_token(h_.dev.session.token);
  start();
  join();
  EXPECT_TRUE(status_.borrow().needs_login);
  EXPECT_TRUE(h_.server->requests("POST", "/api/devices/heartbeat").empty());
}

TEST_F(LoopServerTest, CleanStopSendsStopped) {
  LogCapture log;
  start_idle();
  cancel_.request_stop();
  join();
  auto beats = heartbeats();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().state, "stopped");
  EXPECT_EQ(log.count("info arrêt propre signalé au serveur"), 1u);
  EXPECT_EQ(status_.borrow().state, SyncState::Stopped);
}

TEST_F(LoopServerTest, CancellationInterruptsAPassWaitingOnTheServer) {
  start_idle();
  h_.server->inject(Fault::on("GET", "/api/tree*").stall());
  const std::size_t before = h_.server->requests("GET", "/api/tree*").size();
  ASSERT_TRUE(commands_.send(EngineCmd::SyncNow{}));
  // The stop must find the pass inside its request. Without this wait it could arrive first and
  // the test would not show a request being interrupted.
  ASSERT_TRUE(h_.server->wait_for_requests("GET", "/api/tree*", before + 1));
  cancel_.request_stop();
  join();
  EXPECT_EQ(status_.borrow().state, SyncState::Stopped);
}

// A stop that interrupts a pass is a clean stop: no error shown, sent or logged, and the upload
// the pass made before it is in the state file.
TEST_F(LoopServerTest, StopDuringAPassIsCleanAndKeepsWhatThePassDid) {
  LogCapture log;
  // Copied now because start() moves the engine away, and the file is read after the loop has
  // ended.
  const fs::path state_path = h_.dev.engine->state_path;
  h_.folder().write("a.txt", "a");
  h_.folder().write("b.txt", "b");
  // The upload of b.txt hangs while that of a.txt goes through, so the stop falls in the middle of
  // a pass with part of its work done.
  h_.server->inject(Fault::on("PUT", "/api/files/Docs/b.txt").stall());
  start();
  ASSERT_TRUE(h_.server->wait_for_requests("PUT", "/api/files/Docs/b.txt", 1));
  cancel_.request_stop();
  join();
  const Status last = status_.borrow();
  EXPECT_EQ(last.state, SyncState::Stopped);
  EXPECT_FALSE(last.last_error);
  EXPECT_FALSE(last.last_sync_ok_at);
  auto beats = heartbeats();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().state, "stopped");
  EXPECT_FALSE(beats.back().last_error);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("error")) << line;
  EXPECT_EQ(log.count("info arrêt propre signalé au serveur"), 1u);
  const State saved = load_state(state_path);
  // The base of a.txt is saved though the pass did not finish, so the next start knows that file
  // as synced. b.txt was not confirmed by the server and must have no base.
  EXPECT_TRUE(saved.files.contains("a.txt"));
  EXPECT_FALSE(saved.files.contains("b.txt"));
}

TEST_F(LoopServerTest, AbortEndsAStopWhoseHeartbeatGetsNoAnswer) {
  start_idle();
  h_.server->inject(Fault::on("POST", "/api/devices/heartbeat").stall());
  const std::size_t before = h_.server->requests("POST", "/api/devices/heartbeat").size();
  cancel_.request_stop();
  ASSERT_TRUE(h_.server->wait_for_requests("POST", "/api/devices/heartbeat", before + 1));
  // The engine is still held by its final heartbeat: the cancellation alone does not end it, which
  // makes the abort below the cause of the end.
  EXPECT_FALSE(ended_);
  abort_.request_stop();
  join();
  EXPECT_TRUE(ended_);
}

TEST_F(LoopServerTest, ChangeFromAnotherDeviceReachesTheDisk) {
  start_idle();
  auto other = h_.server->add_device("alice", "Autre poste");
  ASSERT_TRUE(other);
  ASSERT_TRUE(h_.server->as_device("alice", *other).put("Docs/r.txt", "d'ailleurs"));
  EXPECT_TRUE(run_until([&] { return local_has("r.txt", "d'ailleurs"); }));
  ASSERT_TRUE(h_.space().write("w.txt", "du web"));
  EXPECT_TRUE(run_until([&] { return local_has("w.txt", "du web"); }));
}

TEST_F(LoopServerTest, ListenerReconnectsAfterTheServerDropsTheSocket) {
  start_idle();
  ASSERT_EQ(h_.server->websocket_count(), 1u);
  h_.server->close_websockets();
  // The listener tells the loop, then waits 2 s on the engine's clock before trying again.
  ASSERT_TRUE(run_until([&] { return !status_.borrow().realtime; }));
  // The listener's wait must be registered before the clock moves, or its 2 s would start from the
  // later time and it would not try again.
  ASSERT_TRUE(clock_.wait_for_waiters(1, kRealtimeWaitTag));
  clock_.advance(kWsBackoffStart);
  ASSERT_TRUE(run_until([&] { return status_.borrow().realtime; }));
  EXPECT_TRUE(h_.server->wait_for_websockets(1));
  auto other = h_.server->add_device("alice", "Autre poste");
  ASSERT_TRUE(other);
  ASSERT_TRUE(h_.server->as_device("alice", *other).put("Docs/after.txt", "après"));
  EXPECT_TRUE(run_until([&] { return local_has("after.txt", "après"); }));
}

TEST_F(LoopServerTest, ChangeMadeByThisDeviceDoesNotEcho) {
  // The real listener, with the kicks it sends counted on their way to the loop.
  std::atomic<int> listener_kicks = 0;
  RunEngineOptions options;
  // The client and the device id are captured by value here, while the engine is still in h_.dev;
  // when the listener runs, start() has already moved it.
  options.operations.listen = [&, client = h_.dev.engine->client, device = h_.dev.engine->device_id](
                                  Sender<bool> connected, Sender<Kick> kick, std::stop_token stop) {
    auto [tx, rx] = Channel<Kick>::create();
    // Runs beside the listener and passes each kick on after counting it. When run_realtime
    // returns, its sender is gone, recv() gives nothing and the thread ends, so the jthread's
    // destructor can join it.
    std::jthread forward([&, rx = std::move(rx), kick]() mutable {
      while (rx.recv()) {
        ++listener_kicks;
        (void)kick.send(Kick{});
      }
    });
    RealtimeOptions realtime;
    realtime.clock = &clock_;
    run_realtime(client, device, std::move(connected), std::move(tx), stop, realtime);
  };
  start_idle(std::move(options));
  EXPECT_EQ(listener_kicks, 1) << "the connection's kick";
  h_.folder().write("mine.txt", "de ce poste");
  ASSERT_TRUE(run_until([&] { return server_has("mine.txt", "de ce poste"); }));
  // A change from elsewhere comes after the upload's own message on the same connection: once
  // its kick is in, the upload's message was read and gave none.
  auto other = h_.server->add_device("alice", "Autre poste");
  ASSERT_TRUE(other);
  ASSERT_TRUE(h_.server->as_device("alice", *other).put("Docs/theirs.txt", "d'ailleurs"));
  ASSERT_TRUE(run_until([&] { return listener_kicks >= 2; }));
  EXPECT_TRUE(run_until([&] { return local_has("theirs.txt", "d'ailleurs"); }));
  settle();
  // One kick for the connection and one for the other device's change. A third would mean that the
  // device had reacted to its own upload.
  EXPECT_EQ(listener_kicks, 2);
}

TEST_F(LoopServerTest, MassDeleteFalseBringsTheHeldFilesBack) {
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(h_.space().write(fmt::format("f{:02}.txt", i), fmt::format("n{}", i)));
  start_idle();
  auto all_local = [&] {
    for (int i = 0; i < kFiles; ++i)
      if (!local_has(fmt::format("f{:02}.txt", i), fmt::format("n{}", i))) return false;
    return true;
  };
  ASSERT_TRUE(run_until(all_local));
  for (int i = 0; i < kFiles; ++i) fs::remove(h_.dev.local(fmt::format("f{:02}.txt", i)));
  // The pass holds the deletions and reports them as an issue. The test must see that before it
  // answers, since the command gives back files that are already held.
  auto held = [&] {
    auto issues = status_.borrow().issues;
    return !issues.empty() && issues.front().kind == IssueKind::MassDelete;
  };
  ASSERT_TRUE(run_until(held));
  ASSERT_TRUE(commands_.send(EngineCmd::MassDelete{false}));
  // With their bases dropped, the twenty files look new on the server's side and are downloaded
  // again, with the same content as before.
  EXPECT_TRUE(run_until(all_local));
  EXPECT_TRUE(h_.server->requests("DELETE", "*").empty()) << "nothing deleted on the server";
  EXPECT_TRUE(run_until([&] { return status_.borrow().issues.empty(); }));
}

}  // namespace
}  // namespace tolvane::engine
#endif  // TOLVANE_HAVE_TEST_SERVER
