// The tray's cost: CPU time of the whole program per second of wall time while the icon animates
// (five images a second, each sent to the tray host over D-Bus), and while it is idle, with the
// wake-ups of the main thread and whether our animation timer still runs. bench/run-tray-bench
// runs it in a desktop session with a tray host (the tests' fake StatusNotifierWatcher).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>

#include "core/app.hpp"
#include "core/host.hpp"
#include "shell/qt_shell.hpp"
#include "shell/tray.hpp"

namespace {

using namespace tolvane::desktop;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of the main thread: each one is a wake-up.
long main_thread_switches() {
  std::ifstream status("/proc/self/task/" + std::to_string(getpid()) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

void run_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Figures {
  double cpu_percent;
  double wakeups_per_second;
};

Figures measure(int ms) {
  double cpu = cpu_seconds();
  long switches = main_thread_switches();
  QElapsedTimer wall;
  wall.start();
  run_for(ms);
  double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
  // The measuring loop's own single wake-up is left in: it is one in the whole spell.
  return {100.0 * (cpu_seconds() - cpu) / seconds, static_cast<double>(main_thread_switches() - switches) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QtShell shell;
  App app(shell, make_linux_platform(), LaunchArgs{});
  build_tray_menu(app, shell);
  keep_update_item(app, shell);
  create_tray_icon(app, shell);
  start_tray_animation(app, shell);
  run_for(1000);
  std::printf("tray host: %s\n", QSystemTrayIcon::isSystemTrayAvailable() ? "yes" : "no");

  constexpr int kSpell = 10000;
  app.host().tray_state.set(TrayKind::Syncing);
  shell.tray_kind_changed();
  run_for(1000);
  Figures animating = measure(kSpell);

  app.host().tray_state.set(TrayKind::UpToDate);
  shell.tray_kind_changed();
  run_for(2000);  // the animation ends at its first tick past the minimum time
  Figures idle = measure(kSpell);

  std::printf("%-10s %14s %24s\n", "tray", "CPU (% core)", "main-thread wake-ups/s");
  std::printf("%-10s %14.2f %24.1f\n", "animating", animating.cpu_percent, animating.wakeups_per_second);
  std::printf("%-10s %14.2f %24.1f\n", "idle", idle.cpu_percent, idle.wakeups_per_second);
  std::fflush(stdout);
  _exit(0);
}
