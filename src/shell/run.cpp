#include "shell/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QSocketNotifier>
#include <QTimer>

#include "core/app.hpp"
#include "core/explorer.hpp"
#include "core/supervision.hpp"
#include "pages/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/explorer_window.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/qt_shell.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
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

int g_termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  char byte = 1;
  // Nothing can be done about a full pipe: a byte is already waiting there.
  [[maybe_unused]] ssize_t n = ::write(g_termination_pipe[1], &byte, 1);
}

// SIGTERM (a session ending, a service manager) and SIGINT (Ctrl+C in a terminal) stop
// synchronisation cleanly, as a power-off does, then end the program; a second signal while
// the engines stop ends it at once.
void watch_termination(App& app, QtShell& shell) {
  if (::pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  auto* notifier = new QSocketNotifier(g_termination_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&app, &shell] {
    static bool stopping = false;
    char drain[64];
    while (::read(g_termination_pipe[0], drain, sizeof drain) > 0) {
    }
    if (stopping) exit_now(0);
    stopping = true;
    logger("desktop")->info("arrêt demandé : synchronisation arrêtée avant la fin du programme");
    app.spawn_ending([&app, &shell](std::stop_token) {
      stop_sync(app);
      shell.quit(0);
    });
  });
}

// Each engine keeps up to a few hundred files open while its downloads are flushed and
// installed, besides its scans, its connections and its watches: with several folders syncing at
// once, the usual soft limit of 1024 would make opens fail. Nothing here uses select().
void raise_open_file_limit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) logger("desktop")->debug("limite de fichiers ouverts inchangée");
}

// Whether another program runs could not be checked: two programs would run two engines per
// folder on one state file, so this one ends instead.
int refuse_to_run(const std::string& why) {
  logger("desktop")->error("instance unique impossible, Tolvane ne démarre pas : {}", why);
  std::fprintf(stderr,
               "Tolvane ne démarre pas : impossible de vérifier qu'il ne tourne pas déjà (%s)\n", why.c_str());
  return 1;
}

// The program's icon at every size it is built in, for the windows and their task bar entries.
QIcon program_icon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    icon.addFile(QStringLiteral(":/icons/app/%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace

namespace {

// Texts of Qt that its French catalogue lacks (moved to a new context in Qt 6 and not yet
// translated there): the file chooser's type column would read "Folder".
class MissingQtTexts final : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    static constexpr std::pair<const char*, const char*> kTexts[] = {
        {"Folder", "Dossier"}, {"Drive", "Lecteur"}, {"Shortcut", "Raccourci"}, {"Unknown", "Inconnu"}};
    for (const auto& [english, french] : kTexts) {
      if (qstrcmp(source, english) == 0) return QString::fromUtf8(french);
    }
    return {};
  }
};

// Whether the session's desktop portal offers its file chooser (asking starts the portal).
bool portal_offers_file_chooser() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                    QStringLiteral("/org/freedesktop/portal/desktop"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.portal.FileChooser") << QStringLiteral("version");
  return bus.call(get, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

QtStartEnvironment::QtStartEnvironment() {
  if (const char* theme = std::getenv("QT_QPA_PLATFORMTHEME")) saved_ = theme;
  if ((!saved_ || saved_->empty()) && portal_offers_file_chooser()) {
    ::setenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal", 1);
    logger("desktop")->info("sélecteur de dossier : celui du portail du bureau");
  }
}

QtStartEnvironment::~QtStartEnvironment() {
  // Programs started later (the file manager, the browser) get the session's own environment.
  if (saved_) ::setenv("QT_QPA_PLATFORMTHEME", saved_->c_str(), 1);
  else ::unsetenv("QT_QPA_PLATFORMTHEME");
}

void speak_french() {
  const QLocale french(QLocale::French, QLocale::France);
  QLocale::setDefault(french);
  QCoreApplication::installTranslator(new MissingQtTexts(qApp));
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(qApp);
  if (translator->load(french, QStringLiteral("qt"), QStringLiteral("_"), folder)) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
    logger("desktop")->warn("traductions françaises de Qt introuvables dans {} : ses boîtes de dialogue restent en anglais",
                            folder.toStdString());
  }
}

int run(int argc, char** argv) {
  auto log = logger("desktop");
  // Before anything reads the configuration: a folder left at the old place comes to the new one.
  if (auto moved = move_legacy_config_dir(); !moved) {
    log->warn("ancien dossier de configuration non déplacé : {}", moved.error().render_full());
  }
  LaunchArgs launch = launch_args(argc, argv);
  raise_open_file_limit();

  // Before anything is built: a program already running takes the arguments.
  std::string why;
  auto [outcome, instance] = SingleInstance::claim(launch, &why);
  if (outcome == SingleInstance::Outcome::HandedOver) return 0;
  if (outcome == SingleInstance::Outcome::Failed) {
    std::fputs("Tolvane est déjà lancé mais n'a pas pris la demande\n", stderr);
    return 1;
  }
  if (outcome == SingleInstance::Outcome::Unavailable) return refuse_to_run(why);

  bool context_ok = false;
  std::string context_error;
  // Built once and kept for the life of the process (which ends in exit_now).
  const AppContext* context = nullptr;
  auto build_context = [&] {
    try {
      context = new AppContext(build_app_context(embedded_assets()));
      context_ok = true;
    } catch (const std::exception& e) {
      context_error = exception_text(e);
    }
  };
  if (!run_on_large_stack(build_context)) {
    std::fputs("erreur au lancement d'Tolvane : fil de configuration impossible\n", stderr);
    return 101;
  }
  if (!context_ok) {
    std::fprintf(stderr, "erreur au lancement d'Tolvane : configuration de l'application invalide : %s\n",
                 context_error.c_str());
    return 101;
  }

  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  std::optional<QtStartEnvironment> qt_environment(std::in_place);
  QApplication qapp(argc, argv);
  qt_environment.reset();
  QApplication::setApplicationName(QStringLiteral("Tolvane"));
  QApplication::setApplicationVersion(QString::fromUtf8(kAppVersion.data(), kAppVersion.size()));
  QApplication::setDesktopFileName(QStringLiteral("tolvane-desktop"));
  // Closing the last window only hides it; the program lives in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  speak_french();
  QApplication::setWindowIcon(program_icon());

  QtShell shell;
  // The App outlives the event loop: it is never destroyed, the process ends in exit_now.
  auto* app = new App(shell, make_linux_platform(), std::move(launch));
  auto listening = instance->listen([app](LaunchArgs later) {
    app->spawn_quick([app, later = std::move(later)](std::stop_token) { handle_second_instance(*app, later); });
  });
  if (!listening) exit_now(refuse_to_run(listening.error().render_full()));
  (void)instance.release();  // listens until the process ends
  shell.on_download_done([app] { app->spawn_quick([app](std::stop_token) { download_finished(*app); }); });
  watch_termination(*app, shell);
  shell.create_windows(*context);
  attach_bridge(*app, *shell.main_window(), QStringLiteral("main"));
  shell.on_explorer_built([app](ExplorerWindow& window) {
    attach_bridge(*app, window, QStringLiteral("web"));
    attach_menu_bar(&window);  // the same menus, and so the same shortcuts, as the settings window
  });
  QTimer::singleShot(0, &qapp, [app, &shell] { setup(*app, shell); });
  int status = QApplication::exec();
  log->info("fin du programme");
  exit_now(status);
}

}  // namespace tolvane::desktop
