#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "core/app.hpp"
#include "shell/qt_shell.hpp"
#include "shell/setup.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Runs `f` on a thread of its own with an 8 MiB stack and waits for it: building the
// application context (decompressing and checking the embedded pages) needs more stack than
// the main thread can be sure to give.
bool run_on_large_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto* arg = const_cast<std::function<void()>*>(&f);
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

LaunchArgs launch_args(int argc, char** argv) {
  LaunchArgs launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec);
  return launch;
}

}  // namespace

int run(int argc, char** argv) {
  auto log = logger("desktop");

  bool context_ok = false;
  if (!run_on_large_stack([&] { context_ok = true; })) {
    std::fputs("erreur au lancement d'Tolvane : fil de configuration impossible\n", stderr);
    return 101;
  }
  if (!context_ok) {
    std::fputs("erreur au lancement d'Tolvane : configuration de l'application invalide\n", stderr);
    return 101;
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolvane"));
  QApplication::setApplicationVersion(QStringLiteral("0.1.25"));
  QApplication::setDesktopFileName(QStringLiteral("tolvane-desktop"));
  // Closing the last window only hides it; the program lives in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  QtShell shell;
  // The App outlives the event loop: it is never destroyed, the process ends in exit_now.
  auto* app = new App(shell, make_linux_platform(), launch_args(argc, argv));
  shell.create_windows();
  QTimer::singleShot(0, &qapp, [app, &shell] { setup(*app, shell); });
  int status = QApplication::exec();
  log->info("fin du programme");
  exit_now(status);
}

}  // namespace tolvane::desktop
