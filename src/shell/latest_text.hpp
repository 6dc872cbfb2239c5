#pragma once
// The text last handed to something the main thread shows (the tray's tooltip, a menu item).
// Every status refresh sets them again, at rest mostly to the same text (an engine republishes
// its status at each heartbeat): only a change is posted, so that an idle program does not wake
// its main thread, nor the desktop's panel, for nothing.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::desktop {

class LatestText {
 public:
  // Calls `post(text)` unless `text` is the one posted last. The post happens under the lock,
  // so that texts set from two threads are posted in the order they were recorded.
  template <class Post>
  void set(std::string text, Post&& post) {
    std::lock_guard lock(mutex_);
    if (latest_ == text) return;
    latest_ = text;
    std::forward<Post>(post)(std::move(text));
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> latest_;
};

}  // namespace tolvane::desktop
