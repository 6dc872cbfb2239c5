/*
 * Keeps every request of the core in memory, where a test reads it back. One mutex guards all the
 * state, because the core may call from its own threads while the test reads, and the readers
 * return copies for the same reason. The explorer window is no more than an optional spec:
 * building sets it, closing clears it, and scripts are kept only while it is there. Posted work
 * waits in a queue until run_posted() is called.
 */
#pragma once
// A Shell for the core's tests: it records what the core asked, and runs posted work when the
// test says so (as the main thread would, later).
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shell.hpp"

namespace tolvane::desktop::testing {

struct Event {
  std::string name;
  std::string payload;
};

class FakeShell final : public Shell {
 public:
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++main_window_shown_;
  }
  void emit_event(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    // The name is copied because a view need not outlive the call.
    events_.push_back({std::string(name), std::move(payload_json)});
  }
  // Nothing runs here. Code that waits for f to finish needs another thread to call run_posted().
  void post(std::function<void()> f) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(f));
  }
  void quit(int status) override {
    std::lock_guard lock(mutex_);
    quit_status_ = status;
  }
  void set_tray_tooltip(std::string text) override {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(text);
  }
  void tray_kind_changed() override {
    std::lock_guard lock(mutex_);
    ++tray_kind_changes_;
  }
  void show_tray_message(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    tray_messages_.emplace_back(std::move(title), std::move(body));
  }

  bool explorer_exists() override {
    std::lock_guard lock(mutex_);
    return explorer_.has_value();
  }
  void build_explorer(ExplorerWindowSpec spec) override {
    std::lock_guard lock(mutex_);
    // A second build keeps the first spec but still counts as a showing.
    if (!explorer_) explorer_ = std::move(spec);
    ++explorer_shown_;
  }
  void show_explorer(bool) override {
    std::lock_guard lock(mutex_);
    ++explorer_shown_;
  }
  void explorer_script(std::string script) override {
    std::lock_guard lock(mutex_);
    // Without a window the script is dropped, so an empty list does not prove that none was sent.
    if (explorer_) explorer_scripts_.push_back(std::move(script));
  }
  void close_explorer() override {
    std::lock_guard lock(mutex_);
    // The scripts and the count of showings outlive the window, so tests that reopen it compare
    // with earlier values.
    explorer_.reset();
  }
  void set_appearance(std::string theme) override {
    std::lock_guard lock(mutex_);
    appearances_.push_back(std::move(theme));
  }

  // Runs what was posted so far, in order, on the calling thread.
  void run_posted() {
    // The lock covers only the taking of one entry. It must be free while f runs, since f may call
    // this shell again and the mutex is not recursive. Work that f posts is run in the same call,
    // after what was already queued.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        f = std::move(posted_.front());
        posted_.pop_front();
      }
      f();
    }
  }

  int main_window_shown() const {
    std::lock_guard lock(mutex_);
    return main_window_shown_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The explorer window as it was built, while it exists.
  std::optional<ExplorerWindowSpec> explorer() const {
    std::lock_guard lock(mutex_);
    return explorer_;
  }
  int explorer_shown() const {
    std::lock_guard lock(mutex_);
    return explorer_shown_;
  }
  std::vector<std::string> explorer_scripts() const {
    std::lock_guard lock(mutex_);
    return explorer_scripts_;
  }
  std::vector<std::string> appearances() const {
    std::lock_guard lock(mutex_);
    return appearances_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::optional<int> quit_status() const {
    std::lock_guard lock(mutex_);
    return quit_status_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  int tray_kind_changes() const {
    std::lock_guard lock(mutex_);
    return tray_kind_changes_;
  }
  std::vector<std::pair<std::string, std::string>> tray_messages() const {
    std::lock_guard lock(mutex_);
    return tray_messages_;
  }

 private:
  mutable std::mutex mutex_;
  int main_window_shown_ = 0;
  std::vector<Event> events_;
  std::deque<std::function<void()>> posted_;
  // Empty until quit() is called, which tells status 0 from no quit at all; a later call replaces
  // the value.
  std::optional<int> quit_status_;
  std::string tooltip_;
  int tray_kind_changes_ = 0;
  std::vector<std::pair<std::string, std::string>> tray_messages_;
  std::optional<ExplorerWindowSpec> explorer_;
  int explorer_shown_ = 0;
  std::vector<std::string> explorer_scripts_;
  std::vector<std::string> appearances_;
};

}  // namespace tolvane::desktop::testing
