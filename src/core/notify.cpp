/*
 * Drops a message when the preference is off, and otherwise shows it through the platform notifier
 * if that is authorized, or through the tray if not. The preference is loaded again at each call,
 * so a change counts from the next message. Off the main thread, delivery runs inline and holds
 * its caller.
 */
#include "core/notify.hpp"

#include <QCoreApplication>
#include <QThread>

#include "core/prefs.hpp"

namespace tolvane::desktop {

namespace {

bool on_main_thread() {
  auto* qapp = QCoreApplication::instance();
  return qapp != nullptr && QThread::currentThread() == qapp->thread();
}

void deliver(App& app, const std::string& title, const std::string& body) {
  Notifier& notifier = *app.platform().notifier;
  if (notifier.authorization() == NotifyAuthorization::Authorized) {
    (void)notifier.deliver(Notice{notification_id(app.clock().wall_now()), title, body});
    return;
  }
  app.shell().show_tray_message(title, body);
}

}  // namespace

std::string notification_id(WallTime now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return "tolvane-" + std::to_string(ns < 0 ? 0 : ns);
}

void notify(App& app, const std::string& title, const std::string& body) {
  if (!load_app_prefs().notifications) return;
  if (on_main_thread()) {
    // Title and body are copied because the caller's strings may be gone when the task runs.
    app.spawn_quick([&app, title, body](std::stop_token) { deliver(app, title, body); });
    return;
  }
  deliver(app, title, body);
}

}  // namespace tolvane::desktop
