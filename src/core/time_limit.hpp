#pragma once
// A stop token that is asked to stop once a time limit of the real clock has passed (or when
// another token is), for a request to an outside service that must not be waited for longer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvane::desktop {

class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::milliseconds limit, std::stop_token also = {})
      : also_(also, [this] { expired_.request_stop(); }),
        timer_([this, limit](std::stop_token done) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, done, limit, [] { return false; });
          if (!done.stop_requested()) expired_.request_stop();
        }) {}
  // Ends the timer at once.
  ~TimeLimit() = default;
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  std::stop_token token() const { return expired_.get_token(); }
  bool expired() const { return expired_.stop_requested(); }

 private:
  std::stop_source expired_;  // first: the timer and the callback use it
  std::stop_callback<std::function<void()>> also_;
  std::jthread timer_;  // last: it goes first
};

}  // namespace tolvane::desktop
