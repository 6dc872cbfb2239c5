/*
 * These tests pin down how channels, watches, clocks and intervals behave when threads block on
 * them. Most put a thread into a wait on a ManualClock, use wait_for_waiters() to know it is
 * really blocked, and then send, stop or advance the clock, so the order of events does not depend
 * on real time. Results written by a thread are read after join(). The last test combines a
 * channel, a shared waker and an interval into one event loop.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/util/channel.hpp"
#include "tolvane/util/clock.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- Channel

TEST(Channel, DeliversInOrderThenClosesWhenLastSenderGoes) {
  // The channel stays open while one sender is left, so tx2 can still send after tx is reset.
  // Values queued before the last sender goes are read first, and then Closed is reported.
  auto [tx, rx] = Channel<int>::create();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_TRUE(tx2.send(3));
  tx2.reset();
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

// Empty and Closed are distinct answers: here the sender is alive, so a value may still come.
TEST(Channel, TryRecvOnEmptyOpenChannelSaysEmpty) {
  auto [tx, rx] = Channel<int>::create();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  EXPECT_FALSE(rx.is_closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
  auto [tx, rx] = Channel<std::string>::create();
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(rx.try_recv(), "a");  // queued before the close: still readable
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));

  // Destroying the receiver has the same effect on senders as close(): the moved-to object dies at
  // the end of its block.
  auto [tx2, rx2] = Channel<std::string>::create();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send("c"));
  EXPECT_FALSE(Sender<int>().send(1));  // an empty sender
}

// Each value encodes its sender: 4001 / 2000 = 2, so it is the second value (i = 1) of sender 2.
TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  auto [tx, rx] = Channel<int>::create();
  constexpr int kThreads = 4, kEach = 2000;
  {
    // Leaving this block joins the threads, so all 8000 values are queued before the first is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, s = tx] {
        for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
      });
    // Without this reset the original sender would keep the channel open, and the reading loop
    // below would never get Closed and end.
    tx.reset();
  }
  std::set<int> got;
  // Starting at -1 lets the value 0, the first from sender 0, pass the greater-than check.
  std::vector<int> last(kThreads, -1);
  while (auto v = rx.recv()) {
    int t = *v / kEach;
    EXPECT_GT(*v, last[t]);  // each sender's order is kept
    last[t] = *v;
    got.insert(*v);
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Channel, BlockedRecvWakesOnSendOnLastSenderAndOnStop) {
  ManualClock clock;
  enum Ending { kSend, kDropSenders, kStop };
  for (Ending ending : {kSend, kDropSenders, kStop}) {
    auto [tx, rx] = Channel<int>::create();
    std::stop_source stop;
    // Empty is a placeholder that none of the three endings should give, so a result that was
    // never written shows up.
    std::expected<int, RecvError> got = std::unexpected(RecvError::Empty);
    std::jthread t([&] { got = rx.recv(stop.get_token(), clock); });
    // The receiver must be blocked before the ending is triggered; otherwise recv() could find it
    // already there and no wake-up would be tested.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    if (ending == kSend) tx.send(7);
    if (ending == kDropSenders) tx.reset();
    if (ending == kStop) stop.request_stop();
    t.join();
    std::expected<int, RecvError> want = 7;
    if (ending == kDropSenders) want = std::unexpected(RecvError::Closed);
    if (ending == kStop) want = std::unexpected(RecvError::Stopped);
    EXPECT_EQ(got, want) << ending;
  }
}

TEST(Channel, RecvUntilTimesOutOnlyWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  auto [tx, rx] = Channel<int>::create();
  std::expected<int, RecvError> got = std::unexpected(RecvError::Empty);
  SteadyTime deadline = clock.now() + 3s;
  std::jthread t([&] { got = rx.recv_until(deadline, {}, clock, "reply"); });
  ASSERT_TRUE(clock.wait_for_waiters(1, "reply"));
  EXPECT_EQ(clock.earliest_deadline("reply"), deadline);
  // One millisecond short of the 3 s deadline: the receiver must go on waiting.
  clock.advance(2999ms);
  ASSERT_TRUE(clock.wait_for_waiters(1, "reply"));  // still waiting
  clock.advance(1ms);
  t.join();
  EXPECT_EQ(got, std::unexpected(RecvError::Timeout));

  // A value queued at the deadline wins over the timeout.
  tx.send(5);
  EXPECT_EQ(rx.recv_until(clock.now(), {}, clock), 5);
  // A stop already requested wins over a queued value.
  tx.send(6);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(rx.recv_until(kNoDeadline, stop.get_token(), clock), std::unexpected(RecvError::Stopped));
  // The stopped call left the 6 in the queue.
  EXPECT_EQ(rx.try_recv(), 6);
}

TEST(Channel, ReceiversSharingAWakerAreWaitedOnTogether) {
  ManualClock clock;
  auto [ta, ra] = Channel<int>::create();
  auto [tb, rb] = Channel<std::string>::create();
  auto waker = std::make_shared<Waker>();
  ra.set_waker(waker);
  rb.set_waker(waker);

  std::vector<std::string> seen;
  std::jthread t([&] {
    while (seen.size() < 2) {
      // The epoch is read before both queues are tried. A send that lands between the tries and
      // the wait then makes the epoch stale, and wait_until() returns instead of missing it.
      auto epoch = waker->epoch();
      if (auto a = ra.try_recv()) { seen.push_back(std::string("a").append(std::to_string(*a))); continue; }
      if (auto b = rb.try_recv()) { seen.push_back("b" + *b); continue; }
      clock.wait_until(*waker, epoch, kNoDeadline, {}, "select");
    }
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, "select"));
  tb.send("x");
  // The loop must have taken "x" and be waiting again before 1 is sent. With both queued, ra would
  // be tried first and the order would be a1, bx.
  ASSERT_TRUE(clock.wait_for_waiters(1, "select"));
  ta.send(1);
  t.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"bx", "a1"}));
}

// ---------------------------------------------------------------- Watch

TEST(Watch, BorrowsLatestAndCountsVersions) {
  // The initial value is version 0 and counts as seen. send() and modify() each add one, giving
  // version 2, and it stays unseen until borrow_and_update().
  auto [tx, rx] = Watch<std::string>::create("init");
  EXPECT_EQ(rx.borrow(), "init");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  tx.send("a");
  tx.modify([](std::string& s) { s += "b"; });
  EXPECT_EQ(tx.borrow(), "ab");
  EXPECT_EQ(rx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "ab");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedReturnsAtOnceForUnseenVersionAndEachCopySeesOnItsOwn) {
  auto [tx, rx] = Watch<int>::create(0);
  tx.send(1);
  // The copy takes over the seen mark as it is now, before rx.changed() moves the mark of rx
  // alone. A later subscriber starts with the current version already seen.
  auto copy = rx;
  EXPECT_TRUE(rx.changed());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, WaitersWakeOnSendAndEndWhenTheLastSenderGoes) {
  ManualClock clock;
  auto [tx, rx] = Watch<int>::create(0);
  std::vector<int> got;
  RecvError end = RecvError::Empty;
  // The thread works on its own copy of the receiver, mutable because changed() updates its seen
  // mark.
  std::jthread t([&, rx = rx]() mutable {
    for (;;) {
      auto r = rx.changed({}, clock, "status");
      if (!r) { end = r.error(); return; }
      got.push_back(rx.borrow());
    }
  });
  for (int i = 1; i <= 3; ++i) {
    // A watch keeps just the latest value, so each send waits until the previous one was picked
    // up; otherwise 2 could replace 1 before the thread saw it.
    ASSERT_TRUE(clock.wait_for_waiters(1, "status"));
    tx.send(i);
  }
  ASSERT_TRUE(clock.wait_for_waiters(1, "status"));
  auto tx2 = tx;
  tx.reset();
  ASSERT_TRUE(clock.wait_for_waiters(1, "status"));  // a sender is left: still waiting
  tx2.reset();
  t.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(end, RecvError::Closed);
}

TEST(Watch, WaitChangedUntilTimesOutAndStops) {
  ManualClock clock;
  auto [tx, rx] = Watch<int>::create(0);
  std::expected<void, RecvError> r;
  // The deadline is computed inside the thread, but the clock does not move until the wait has
  // begun, so advancing by 10 s reaches it exactly.
  std::jthread t([&] { r = rx.wait_changed_until(clock.now() + 10s, {}, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(10s);
  t.join();
  EXPECT_EQ(r, std::unexpected(RecvError::Timeout));

  std::stop_source stop;
  std::jthread t2([&] { r = rx.changed(stop.get_token(), clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  stop.request_stop();
  t2.join();
  EXPECT_EQ(r, std::unexpected(RecvError::Stopped));
}

// ---------------------------------------------------------------- Clocks

TEST(RealClock, WaitEndsOnDeadlineNotifyAndStop) {
  Clock& clock = Clock::real();
  Waker w;
  EXPECT_EQ(clock.wait_until(w, w.epoch(), clock.now() + 1ms), WaitResult::Deadline);
  // The epoch is taken before notify(), so the wait starts out of date and returns at once,
  // although it has no deadline.
  auto seen = w.epoch();
  w.notify();
  EXPECT_EQ(clock.wait_until(w, seen, kNoDeadline), WaitResult::Notified);

  std::stop_source stop;
  // The stop may come before or during the wait; both give Stopped. It stays requested, so the
  // one-hour sleep below returns false without sleeping.
  std::jthread t([&] { stop.request_stop(); });
  EXPECT_EQ(clock.wait_until(w, w.epoch(), kNoDeadline, stop.get_token()), WaitResult::Stopped);
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
  EXPECT_TRUE(clock.sleep_for(1ms));
  EXPECT_LE(clock.wall_now() - WallClock::now(), 1s);
}

TEST(ManualClock, SleeperWakesExactlyWhenItsDeadlineIsReached) {
  ManualClock clock;
  SteadyTime start = clock.now();
  std::atomic<bool> done = false;
  std::jthread t([&] {
    EXPECT_TRUE(clock.sleep_until(start + 90s, {}, "sleep"));
    EXPECT_GE(clock.now(), start + 90s);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, "sleep"));
  // 89 steps of 1 s leave the sleeper one second short of its 90 s. Waiting for it after each step
  // lets it check the new time before done is read.
  for (int i = 0; i < 89; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(clock.wait_for_waiters(1, "sleep"));
    EXPECT_FALSE(done);
  }
  EXPECT_EQ(clock.waits_begun("sleep"), 1u);  // the advances woke it, it kept the same wait
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.idle_waiters(), 0u);
}

TEST(ManualClock, WallClockMovesWithSteadyAndAloneAndBackwards) {
  ManualClock clock;
  WallTime w0 = clock.wall_now();
  SteadyTime s0 = clock.now();
  clock.advance(30s);
  EXPECT_EQ(clock.wall_now() - w0, 30s);
  clock.advance_wall(600s);  // the computer slept: monotonic time stood still
  EXPECT_EQ(clock.now() - s0, 30s);
  EXPECT_EQ(clock.wall_now() - w0, 630s);
  clock.advance_wall(-3600s);
  // 30 + 600 - 3600 = -2970 s: the wall clock may go back before its start, while the steady clock
  // stays at 30 s.
  EXPECT_EQ(clock.wall_now() - w0, -2970s);
  clock.set_wall(w0);
  EXPECT_EQ(clock.wall_now(), w0);
  clock.advance_to(s0 + 10s);  // never backwards
  EXPECT_EQ(clock.now() - s0, 30s);
  clock.advance(-5s);
  EXPECT_EQ(clock.now() - s0, 30s);
}

TEST(ManualClock, CountsIdleWaitersByTagAndReportsTheirDeadlines) {
  ManualClock clock;
  std::stop_source stop;
  std::jthread a([&] { clock.sleep_for(2s, stop.get_token(), "backoff"); });
  std::jthread b([&] { clock.sleep_for(30s, stop.get_token(), "loop"); });
  ASSERT_TRUE(clock.wait_for_waiters(2));
  EXPECT_EQ(clock.idle_waiters("backoff"), 1u);
  EXPECT_EQ(clock.idle_waiters("loop"), 1u);
  EXPECT_EQ(clock.idle_waiters("other"), 0u);
  // Without a tag the nearest deadline of all waiters is given, here the 2 s of "backoff".
  EXPECT_EQ(*clock.earliest_deadline() - clock.now(), 2s);
  EXPECT_EQ(*clock.earliest_deadline("loop") - clock.now(), 30s);
  // Nobody waits under this tag, so the call gives up at its 1 ms limit.
  EXPECT_FALSE(clock.wait_for_waiters(1, "other", 1ms));
  // Ends "backoff" alone; "loop" still has 28 s to go and is the one idle waiter left.
  clock.advance(2s);
  a.join();
  EXPECT_EQ(clock.idle_waiters(), 1u);
  stop.request_stop();
  EXPECT_EQ(clock.idle_waiters(), 0u);  // a stop makes a wait busy at once
  b.join();
}

TEST(Interval, DeliversMissedOccurrencesOneAfterAnotherWithoutShiftingTheRhythm) {
  SteadyTime t0{};
  // First due at 30 s, then every 30 s. take() moves the due time on by one period, not to the
  // time of the call, so after 100 s the next is 120 and not 130.
  Interval tick(t0 + 30s, 30s);
  EXPECT_FALSE(tick.take(t0 + 29s));
  EXPECT_TRUE(tick.take(t0 + 30s));
  EXPECT_EQ(tick.next_due(), t0 + 60s);
  // Busy until 100 s: the occurrences at 60 and 90 are both delivered, then 120 is next.
  EXPECT_TRUE(tick.take(t0 + 100s));
  EXPECT_TRUE(tick.take(t0 + 100s));
  EXPECT_FALSE(tick.take(t0 + 100s));
  EXPECT_EQ(tick.next_due(), t0 + 120s);
}

// The shape the engine's loop takes: one wait on a shared waker bounded by the earliest timer,
// a debounced deadline for kicks and a periodic tick. Driven entirely by the manual clock.
TEST(Select, DebouncedKicksAndTicksDriveALoopDeterministically) {
  ManualClock clock;
  auto [kick_tx, kick_rx] = Channel<std::monostate>::create();
  auto waker = std::make_shared<Waker>();
  kick_rx.set_waker(waker);
  std::stop_source stop;

  struct Event { std::string what; Duration at; };
  std::vector<Event> events;
  // Guards the list while the loop runs; the test reads it after join(), when no other thread is
  // left.
  std::mutex events_mutex;
  SteadyTime t0 = clock.now();

  std::jthread loop([&, rx = std::move(kick_rx)]() mutable {
    auto st = stop.get_token();
    std::optional<SteadyTime> deadline;
    Interval tick(clock.now() + 30s, 30s);
    auto log = [&](std::string w) {
      std::lock_guard lock(events_mutex);
      events.push_back({std::move(w), clock.now() - t0});
    };
    for (;;) {
      // Read before the queue and timers are checked, so a kick arriving after those checks still
      // ends the wait below.
      auto epoch = waker->epoch();
      // One reading per round, so the kick, the deadline and the tick are all judged at the same
      // instant.
      SteadyTime now = clock.now();
      if (st.stop_requested()) return;
      // Kicks come before the deadline check and each one replaces it: kicks at 0, 1 and 2 s set
      // it to 2, 3 and then 4 s, so one pass runs at 4 s.
      if (rx.try_recv()) { deadline = now + 2s; continue; }
      if (deadline && now >= *deadline) { deadline.reset(); log("pass"); continue; }
      if (tick.take(now)) { log("tick"); continue; }
      // Sleeps until the tick or the pending pass, whichever is sooner; with no pass pending the
      // tick alone bounds the wait.
      SteadyTime until = tick.next_due();
      if (deadline && *deadline < until) until = *deadline;
      clock.wait_until(*waker, epoch, until, st, "engine");
    }
  });

  auto idle = [&] { ASSERT_TRUE(clock.wait_for_waiters(1, "engine")); };
  idle();
  // Three saves one second apart: one pass, 2 s after the third.
  for (int i = 0; i < 3; ++i) {
    kick_tx.send({});
    // Lets the loop take the kick before time moves; otherwise its deadline would be counted from
    // the later time.
    idle();
    clock.advance(1s);
    idle();
  }
  clock.advance(1s);  // t = 4 s
  idle();
  // The loop is "busy" for 95 s (the clock jumps): the ticks at 30, 60 and 90 s are all delivered.
  clock.advance(95s);  // t = 99 s
  idle();
  stop.request_stop();
  loop.join();

  std::vector<std::pair<std::string, Duration>> got;
  // Turned into pairs because Event has no comparison of its own.
  for (auto& e : events) got.emplace_back(e.what, e.at);
  // The three ticks carry 99 s, the time they were delivered, not the 30, 60 and 90 s at which
  // they fell due.
  std::vector<std::pair<std::string, Duration>> want = {
      {"pass", 4s}, {"tick", 99s}, {"tick", 99s}, {"tick", 99s}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tolvane
