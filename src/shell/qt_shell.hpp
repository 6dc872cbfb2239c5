#pragma once
// The Shell the core talks to, on Qt: windows, events to the pages, the main thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>

#include "core/shell.hpp"
#include "pages/app_context.hpp"
#include "shell/latest_text.hpp"

namespace tolvane::desktop {

class ExplorerWindow;
class MainWindow;

class QtShell final : public QObject, public Shell {
  Q_OBJECT
 public:
  QtShell();
  ~QtShell() override;

  // Creates the windows that exist from the start (the settings window, hidden), as the
  // application context describes them. Main thread.
  void create_windows(const AppContext& context);
  MainWindow* main_window() const { return main_window_.get(); }

  void show_main_window() override;
  void emit_event(std::string_view name, std::string payload_json) override;
  void post(std::function<void()> f) override;
  void quit(int status) override;
  void set_tray_tooltip(std::string text) override;
  void tray_kind_changed() override;
  void show_tray_message(std::string title, std::string body) override;

  bool explorer_exists() override { return explorer_wanted_.load(); }
  void build_explorer(ExplorerWindowSpec spec) override;
  void show_explorer(bool restore) override;
  void explorer_script(std::string script) override;
  void close_explorer() override;
  void set_appearance(std::string theme) override;
  // The explorer window, once built (main thread).
  ExplorerWindow* explorer_window() const { return explorer_.get(); }
  // Runs on the main thread when the explorer window is built, before its first page loads.
  void on_explorer_built(std::function<void(ExplorerWindow&)> f) { explorer_built_ = std::move(f); }
  // Runs on the main thread after each download of the explorer that succeeded.
  void on_download_done(std::function<void()> f) { download_done_ = std::move(f); }

 private:
  std::unique_ptr<MainWindow> main_window_;
  std::unique_ptr<ExplorerWindow> explorer_;
  // Set as soon as the window is asked for, so that callers on any thread see it at once.
  std::atomic<bool> explorer_wanted_{false};
  std::function<void(ExplorerWindow&)> explorer_built_;
  std::function<void()> download_done_;
  LatestText tooltip_;
};

// Ends the process now with `status`, after the logs are written: the threads still running
// (engines that did not stop, loops asleep) are left to the system rather than joined.
[[noreturn]] void exit_now(int status);

}  // namespace tolvane::desktop
