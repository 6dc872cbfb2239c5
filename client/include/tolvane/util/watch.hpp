#pragma once
// A watched value: the latest value and its version; receivers wait for a newer version.
//
//   auto [tx, rx] = Watch<Status>::create(Status{});
//   tx.send(s);                                // version + 1, wakes every receiver
//   if (rx.changed(stop)) use(rx.borrow());    // waits for a version this receiver has not seen
//
// Senders and receivers are copyable; each receiver copy keeps its own "seen" version (a copy
// starts from the version of the one it was copied from). When the last sender is dropped,
// receivers that have seen the latest version get RecvError::Closed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/util/channel.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::vector<std::weak_ptr<Waker>> wakers;  // one per receiver (or shared by a select)

  void add_waker(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mutex);
    std::erase_if(wakers, [](const std::weak_ptr<Waker>& x) { return x.expired(); });
    wakers.push_back(w);
  }
  // Called without the mutex held.
  void notify_all() {
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(mutex);
      for (auto& w : wakers)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& w : live) w->notify();
  }
};
}  // namespace detail

template <class T>
struct Watch;
template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender& o) : state_(o.state_) { attach(); }
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(const WatchSender& o) {
    if (this != &o) {
      WatchSender copy(o);
      state_.swap(copy.state_);
    }
    return *this;
  }
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Replaces the value, bumps the version and wakes the receivers.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the lock (f must not touch this watch), then as send.
  template <class F>
  void modify(F&& f) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      f(state_->value);
      ++state_->version;
    }
    state_->notify_all();
  }
  // A copy of the latest value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notify_all();
    state_.reset();
  }

 private:
  friend struct Watch<T>;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { register_waker(); }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      state_ = o.state_;
      seen_ = o.seen_;
      register_waker();
    }
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the latest value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::uint64_t seen_version() const { return seen_; }
  bool has_changed() const { return version() != seen_; }
  void mark_seen() { seen_ = version(); }
  // Every sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Waits for a version not seen yet and marks it seen. Errors: stopped, closed (no sender left
  // and nothing new).
  std::expected<void, RecvError> changed(std::stop_token stop = {}, Clock& clock = Clock::real(),
                                         std::string_view tag = {}) {
    return wait_changed_until(kNoDeadline, std::move(stop), clock, tag);
  }
  // As changed(), giving up at `deadline` on `clock` (RecvError::Timeout).
  std::expected<void, RecvError> wait_changed_until(SteadyTime deadline, std::stop_token stop = {},
                                                    Clock& clock = Clock::real(), std::string_view tag = {}) {
    for (;;) {
      std::shared_ptr<Waker> w = waker_;
      std::uint64_t seen_epoch = w->epoch();
      if (stop.stop_requested()) return std::unexpected(RecvError::Stopped);
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          return {};
        }
        if (state_->senders == 0) return std::unexpected(RecvError::Closed);
      }
      if (clock.now() >= deadline) return std::unexpected(RecvError::Timeout);
      clock.wait_until(*w, seen_epoch, deadline, stop, tag);
    }
  }

  // The waker notified on every send and when the last sender goes; set_waker shares one with
  // other sources so that one wait covers them all.
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  void set_waker(std::shared_ptr<Waker> w) {
    if (!w) return;
    waker_ = std::move(w);
    state_->add_waker(waker_);
    waker_->notify();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class WatchSender<T>;
  friend struct Watch<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
    }
    register_waker();
  }
  void register_waker() {
    waker_ = std::make_shared<Waker>();
    if (state_) state_->add_waker(waker_);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> create(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tolvane
