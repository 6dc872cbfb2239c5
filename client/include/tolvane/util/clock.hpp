#pragma once
// Time as the engine sees it: a monotonic clock for delays and timers, a wall clock for what the
// user and the server read, and one blocking wait that either ends on a signal, at a deadline of
// this clock, or on a stop request. Production uses RealClock; tests drive a ManualClock, so that
// long delays are crossed instantly and the moment a thread sits idle in a wait is observable.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// libstdc++'s steady_clock is CLOCK_MONOTONIC on Linux: it does not advance while the computer
// sleeps, which is what wake detection relies on (the wall clock does advance).
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using Duration = SteadyClock::duration;

// The calendar time of `t` in the system's time zone (names and stamps the user reads).
std::tm local_calendar_time(WallTime t);

// A deadline that is never reached.
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// "Something happened": a counter that producers bump and that a consumer blocks on through a
// Clock. Protocol: read epoch(), look at every source, and when none is ready wait with that
// epoch; anything that happened after the read makes the wait return at once (no lost wake-up).
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  // Bumps the epoch and wakes whoever waits on this waker.
  void notify();

 private:
  friend class RealClock;
  friend class ManualClock;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::atomic<std::uint64_t> epoch_{0};
};

enum class WaitResult {
  Notified,  // the waker's epoch moved past the one given
  Deadline,  // the deadline was reached on this clock
  Stopped,   // a stop was requested on the token
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time (does not advance while the computer sleeps).
  virtual SteadyTime now() const = 0;
  // Wall-clock time; it may jump, backwards too.
  virtual WallTime wall_now() const = 0;

  // Blocks until `waker`'s epoch differs from `seen`, `deadline` is reached on this clock, or a
  // stop is requested on `stop`, and says which (checked in the order stopped, notified,
  // deadline). `tag` names the wait for ManualClock::wait_for_waiters; RealClock ignores it.
  WaitResult wait_until(Waker& waker, std::uint64_t seen, SteadyTime deadline,
                        std::stop_token stop = {}, std::string_view tag = {}) {
    return do_wait_until(waker, seen, deadline, std::move(stop), tag);
  }

  // Waits until `deadline` or a stop request: true when the deadline was reached.
  bool sleep_until(SteadyTime deadline, std::stop_token stop = {}, std::string_view tag = {});
  bool sleep_for(Duration d, std::stop_token stop = {}, std::string_view tag = {}) {
    return sleep_until(now() + d, std::move(stop), tag);
  }

  // The process-wide real clock.
  static Clock& real();

 protected:
  virtual WaitResult do_wait_until(Waker& waker, std::uint64_t seen, SteadyTime deadline,
                                   std::stop_token stop, std::string_view tag) = 0;
};

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return SteadyClock::now(); }
  WallTime wall_now() const override { return WallClock::now(); }

 protected:
  WaitResult do_wait_until(Waker& waker, std::uint64_t seen, SteadyTime deadline,
                           std::stop_token stop, std::string_view tag) override;
};

// A clock that moves only when told. A thread waiting on it wakes when the clock is advanced to
// or past its deadline (or on its waker or a stop, as with the real clock). Tests learn that a
// thread has become idle with wait_for_waiters, so they never sleep.
class ManualClock final : public Clock {
 public:
  // Steady time starts at an arbitrary instant, wall time at `wall_start`.
  explicit ManualClock(WallTime wall_start = default_wall_start());

  SteadyTime now() const override;
  WallTime wall_now() const override;

  // Moves both clocks forward by `d` (>= 0) and wakes the waits it makes due.
  void advance(Duration d);
  // Moves steady time to `t` (never backwards; the wall clock follows by the same amount).
  void advance_to(SteadyTime t);
  // Moves the wall clock alone, by `d` (negative allowed): the computer slept, or the user set it.
  void advance_wall(Duration d);
  void set_wall(WallTime t);

  // Waits that are blocked right now with nothing to wake them: waker unchanged, deadline not
  // reached, no stop requested. An empty tag counts every wait, otherwise only waits of that tag.
  std::size_t idle_waiters(std::string_view tag = {}) const;
  // Blocks (without touching this clock) until at least `n` waits of `tag` are idle. Returns false
  // when that did not happen within `guard` of real time, which only protects a broken test from
  // hanging.
  bool wait_for_waiters(std::size_t n, std::string_view tag = {},
                        std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
  // The earliest deadline among idle waits of `tag` (none when no idle wait has a deadline).
  std::optional<SteadyTime> earliest_deadline(std::string_view tag = {}) const;
  // Number of waits of `tag` begun since construction (idle or not).
  std::uint64_t waits_begun(std::string_view tag = {}) const;

  static WallTime default_wall_start();

 protected:
  WaitResult do_wait_until(Waker& waker, std::uint64_t seen, SteadyTime deadline,
                           std::stop_token stop, std::string_view tag) override;

 private:
  struct Waiter {
    Waker* waker;
    std::uint64_t seen;
    SteadyTime deadline;
    std::stop_token stop;
    std::string tag;
  };
  bool idle_locked(const Waiter& w) const;
  std::size_t idle_count_locked(std::string_view tag) const;
  void wake_all_locked();

  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_cv_;
  std::atomic<SteadyTime::rep> now_;  // read without the mutex by the waiting threads
  WallTime wall_;
  std::vector<Waiter*> waiters_;
  std::vector<std::pair<std::string, std::uint64_t>> begun_;  // per tag
  std::uint64_t begun_total_ = 0;
};

// A periodic timer kept as "next due" instant. Occurrences that fell due while nobody looked stay
// due: each take() delivers one and moves the due instant one period on, so missed occurrences are
// delivered one after another and none is skipped; the rhythm never shifts.
class Interval {
 public:
  Interval(SteadyTime first_due, Duration period) : next_(first_due), period_(period) {}
  SteadyTime next_due() const { return next_; }
  Duration period() const { return period_; }
  bool due(SteadyTime now) const { return now >= next_; }
  // Delivers one due occurrence: true when one was due.
  bool take(SteadyTime now) {
    if (now < next_) return false;
    next_ += period_;
    return true;
  }

 private:
  SteadyTime next_;
  Duration period_;
};

}  // namespace tolvane
