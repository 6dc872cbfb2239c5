/*
 * Provides waits that end in one of three ways: a stop request, a notification or a deadline. A
 * waiter reads its waker's epoch first and passes it in, so a notification that lands before the
 * wait begins still ends it. The real clock blocks on the waker's condition variable; the manual
 * clock moves when told to and keeps a list of its waiters. That list lets the thread driving it
 * see who is blocked before it advances the time.
 */
#include "tolvane/util/clock.hpp"

#include <algorithm>

namespace tolvane {

std::tm local_calendar_time(WallTime t) {
  std::time_t seconds = WallClock::to_time_t(t);
  std::tm out{};
  ::localtime_r(&seconds, &out);
  return out;
}

void Waker::notify() {
  {
    // Changing the epoch under the mutex closes the gap between a waiter's check and its blocking;
    // otherwise the notification could fall in between and be missed.
    std::lock_guard lock(mutex_);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

bool Clock::sleep_until(SteadyTime deadline, std::stop_token stop, std::string_view tag) {
  Waker private_waker;  // nobody else can notify it
  for (;;) {
    WaitResult r = wait_until(private_waker, private_waker.epoch(), deadline, stop, tag);
    if (r == WaitResult::Stopped) return false;
    if (r == WaitResult::Deadline) return true;
  }
}

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

WaitResult RealClock::do_wait_until(Waker& waker, std::uint64_t seen, SteadyTime deadline,
                                    std::stop_token stop, std::string_view) {
  std::unique_lock lock(waker.mutex_);
  auto changed = [&] { return waker.epoch() != seen; };
  if (deadline == kNoDeadline) {
    waker.cv_.wait(lock, stop, changed);
  } else {
    waker.cv_.wait_until(lock, stop, deadline, changed);
  }
  // The state is looked at again after the wait: a stop wins over a notification, and a
  // notification wins over the deadline.
  if (stop.stop_requested()) return WaitResult::Stopped;
  if (changed()) return WaitResult::Notified;
  return WaitResult::Deadline;
}

WallTime ManualClock::default_wall_start() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + hours(12);
}

ManualClock::ManualClock(WallTime wall_start)
    : now_(std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()), wall_(wall_start) {}

SteadyTime ManualClock::now() const { return SteadyTime(Duration(now_.load(std::memory_order_acquire))); }

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

// The time has already moved when this runs. Taking and releasing the waker's mutex waits out a
// waiter that has checked the old time but not yet blocked, so the notify that follows reaches it.
void ManualClock::wake_all_locked() {
  // Lock order everywhere: the clock's mutex, then a waker's. A waiter holds only its waker's
  // mutex while it checks the time, which it reads from the atomic.
  for (Waiter* w : waiters_) {
    { std::lock_guard wl(w->waker->mutex_); }
    w->waker->cv_.notify_all();
  }
}

void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::lock_guard lock(mutex_);
  now_.fetch_add(d.count(), std::memory_order_acq_rel);
  wall_ += std::chrono::duration_cast<WallClock::duration>(d);
  wake_all_locked();
}

void ManualClock::advance_to(SteadyTime t) {
  SteadyTime current = now();
  if (t > current) advance(t - current);
}

// Wakes nobody, since deadlines are in steady time. Unlike in advance, a negative step is applied
// and sets the wall time back.
void ManualClock::advance_wall(Duration d) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallClock::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

// A waiter stays listed until its thread has run again, so being listed is not enough: one whose
// wait is already due to end does not count as idle.
bool ManualClock::idle_locked(const Waiter& w) const {
  return w.waker->epoch() == w.seen && now() < w.deadline && !w.stop.stop_requested();
}

std::size_t ManualClock::idle_count_locked(std::string_view tag) const {
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) {
    return (tag.empty() || w->tag == tag) && idle_locked(*w);
  }));
}

std::size_t ManualClock::idle_waiters(std::string_view tag) const {
  std::lock_guard lock(mutex_);
  return idle_count_locked(tag);
}

bool ManualClock::wait_for_waiters(std::size_t n, std::string_view tag, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  // A waiter that becomes idle always registers first, which notifies waiters_cv_.
  return waiters_cv_.wait_for(lock, guard, [&] { return idle_count_locked(tag) >= n; });
}

std::optional<SteadyTime> ManualClock::earliest_deadline(std::string_view tag) const {
  std::lock_guard lock(mutex_);
  std::optional<SteadyTime> best;
  for (const Waiter* w : waiters_) {
    if (!tag.empty() && w->tag != tag) continue;
    if (!idle_locked(*w) || w->deadline == kNoDeadline) continue;
    if (!best || w->deadline < *best) best = w->deadline;
  }
  return best;
}

// Ended waits stay counted, so the number does not go down.
std::uint64_t ManualClock::waits_begun(std::string_view tag) const {
  std::lock_guard lock(mutex_);
  if (tag.empty()) return begun_total_;
  for (const auto& [t, n] : begun_)
    if (t == tag) return n;
  return 0;
}

WaitResult ManualClock::do_wait_until(Waker& waker, std::uint64_t seen, SteadyTime deadline,
                                      std::stop_token stop, std::string_view tag) {
  // The list holds a pointer to this local, so it must be taken off before the method returns.
  Waiter me{&waker, seen, deadline, stop, std::string(tag)};
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(&me);
    ++begun_total_;
    auto it = std::find_if(begun_.begin(), begun_.end(), [&](const auto& p) { return p.first == tag; });
    if (it == begun_.end()) begun_.emplace_back(std::string(tag), 1);
    else ++it->second;
  }
  waiters_cv_.notify_all();

  auto changed = [&] { return waker.epoch() != seen; };
  auto ready = [&] { return changed() || now() >= deadline; };
  {
    // The clock's mutex is not held here: keeping it would block advance, which needs it to move
    // the time.
    std::unique_lock lock(waker.mutex_);
    waker.cv_.wait(lock, stop, ready);
  }

  {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  }
  waiters_cv_.notify_all();

  if (stop.stop_requested()) return WaitResult::Stopped;
  if (changed()) return WaitResult::Notified;
  return WaitResult::Deadline;
}

}  // namespace tolvane
