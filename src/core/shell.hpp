#pragma once
// What the headless core asks of the windows, the tray and the event loop. The Qt shell
// implements it; the core's tests use a recording stand-in (tests/core/fake_shell.hpp). Every
// call is safe from any thread and never waits for the main thread.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::desktop {

// What the explorer window "web" is built with.
struct ExplorerWindowSpec {
  std::string url;                     // the sign-in hand-off address, with its next page
  std::string init_script;             // run in the main frame at every page load, before its scripts
  std::filesystem::path download_dir;  // where its downloads land
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows the settings window "main", restores it when minimised and gives it the focus.
  virtual void show_main_window() = 0;
  // Sends an event with its JSON payload to every page of every window.
  virtual void emit_event(std::string_view name, std::string payload_json) = 0;
  // Runs `f` on the main thread, later; never waits for it.
  virtual void post(std::function<void()> f) = 0;
  // Ends the program from the main thread with this status.
  virtual void quit(int status) = 0;

  // The tooltip of the tray icon "main" (nothing without a tray icon).
  virtual void set_tray_tooltip(std::string text) { (void)text; }
  // Host's tray kind changed: the tray looks at it again on the main thread (its image, the
  // animation).
  virtual void tray_kind_changed() {}
  // The shell's own notification, for when the desktop's notification service cannot show one.
  virtual void show_tray_message(std::string title, std::string body) {
    (void)title;
    (void)body;
  }
  // The explorer window "web". It exists from the moment its building is asked for.
  virtual bool explorer_exists() { return false; }
  // Builds it and shows it at `spec.url`; when it already exists, only shows it.
  virtual void build_explorer(ExplorerWindowSpec spec) { (void)spec; }
  // Shows it, restores it when minimised if asked, and gives it the focus.
  virtual void show_explorer(bool restore) { (void)restore; }
  // Runs a script in its page (main frame); the result is not awaited, a failure is ignored.
  virtual void explorer_script(std::string script) { (void)script; }
  // Destroys it and clears its web profile (cookies, storage, cache), so nothing of a session
  // outlives the account it was opened for.
  virtual void close_explorer() {}
  // The program's own appearance: "light", "dark", or anything else to follow the system.
  virtual void set_appearance(std::string theme) { (void)theme; }
};

}  // namespace tolvane::desktop
