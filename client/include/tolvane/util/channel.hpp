#pragma once
// Unbounded multi-producer single-consumer channel, first in first out.
//
//   auto [tx, rx] = Channel<int>::create();
//   tx.send(1);                       // false once the receiver is gone or has closed the channel
//   auto v = rx.recv(stop);           // value, or RecvError::Stopped / RecvError::Closed
//
// Senders are copyable; when the last one is dropped the channel is closed for the receiver,
// which still reads what was queued and then gets RecvError::Closed. Dropping the receiver
// discards what was queued and makes every later send fail.
//
// Waiting on several sources at once: give their receivers one shared Waker (set_waker), then
//   auto seen = waker->epoch(); /* try_recv each, check timers */ clock.wait_until(*waker, seen, ...);
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "tolvane/util/clock.hpp"

namespace tolvane {

enum class RecvError {
  Empty,    // try_recv: nothing queued right now
  Timeout,  // recv_until: the deadline was reached first
  Stopped,  // a stop was requested on the token
  Closed,   // nothing queued and no sender left (or the receiver closed the channel)
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // closed by the receiver: sends fail, queued items stay readable
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
};
}  // namespace detail

template <class T>
struct Channel;
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An empty sender: every send fails.
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; false (and the value dropped) when the receiver is gone or closed the channel.
  bool send(T value) const {
    if (!state_) return false;
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->closed) return false;
      state_->queue.push_back(std::move(value));
      waker = state_->waker;
    }
    waker->notify();
    return true;
  }
  // The receiver is gone or closed the channel: sends would fail.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->closed;
  }
  explicit operator bool() const { return state_ != nullptr; }
  // Drops this sender now (the channel closes when it was the last).
  void reset() {
    if (!state_) return;
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waker = state_->waker;
    }
    if (waker) waker->notify();  // the receiver may be waiting for "all senders gone"
    state_.reset();
  }
  void swap(Sender& o) noexcept { state_.swap(o.state_); }

 private:
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // A queued value, or RecvError::Empty, or RecvError::Closed when nothing will ever come.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T v = std::move(state_->queue.front());
      state_->queue.pop_front();
      return v;
    }
    if (state_->senders == 0 || state_->closed) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }

  // Waits for a value. A stop request wins over queued values.
  std::expected<T, RecvError> recv(std::stop_token stop = {}, Clock& clock = Clock::real(),
                                   std::string_view tag = {}) {
    return recv_until(kNoDeadline, std::move(stop), clock, tag);
  }

  // Waits for a value until `deadline` on `clock`. A queued value wins over a reached deadline.
  std::expected<T, RecvError> recv_until(SteadyTime deadline, std::stop_token stop = {},
                                         Clock& clock = Clock::real(), std::string_view tag = {}) {
    if (!state_) return std::unexpected(RecvError::Closed);
    for (;;) {
      std::shared_ptr<Waker> w = waker();
      std::uint64_t seen = w->epoch();
      if (stop.stop_requested()) return std::unexpected(RecvError::Stopped);
      auto r = try_recv();
      if (r || r.error() == RecvError::Closed) return r;
      if (clock.now() >= deadline) return std::unexpected(RecvError::Timeout);
      clock.wait_until(*w, seen, deadline, stop, tag);
    }
  }

  // From now on sends fail; what is queued stays readable.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  // Nothing queued and nothing will come: every sender is gone or the channel was closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && (state_->senders == 0 || state_->closed);
  }
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // The waker notified on every send and when the last sender goes. Several receivers may share
  // one, so that one wait covers them all.
  std::shared_ptr<Waker> waker() const {
    if (!state_) return std::make_shared<Waker>();
    std::lock_guard lock(state_->mutex);
    return state_->waker;
  }
  void set_waker(std::shared_ptr<Waker> w) {
    if (!state_ || !w) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->waker = w;
    }
    w->notify();  // whoever waits on it re-examines this channel too
  }

  void reset() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  using Sender = tolvane::Sender<T>;
  using Receiver = tolvane::Receiver<T>;
  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tolvane
