#pragma once
// The Shell the core talks to, on Qt: windows, events to the pages, the main thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>

#include "core/shell.hpp"

namespace tolvane::desktop {

class MainWindow;

class QtShell final : public QObject, public Shell {
  Q_OBJECT
 public:
  QtShell();
  ~QtShell() override;

  // Creates the windows that exist from the start (the settings window, hidden). Main thread.
  void create_windows();
  MainWindow* main_window() const { return main_window_.get(); }

  void show_main_window() override;
  void emit_event(std::string_view name, std::string payload_json) override;
  void post(std::function<void()> f) override;
  void quit(int status) override;
  void set_tray_tooltip(std::string text) override;
  void tray_kind_changed() override;
  void show_tray_message(std::string title, std::string body) override;

 private:
  std::unique_ptr<MainWindow> main_window_;
};

// Ends the process now with `status`, after the logs are written: the threads still running
// (engines that did not stop, loops asleep) are left to the system rather than joined.
[[noreturn]] void exit_now(int status);

}  // namespace tolvane::desktop
