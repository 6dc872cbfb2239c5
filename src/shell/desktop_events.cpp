/*
 * Turns what D-Bus services announce about sleep, power-off and screen lock into commands for the
 * engines, and sets up the program's links. One PowerObserver subscribes to the signals and holds
 * two delay inhibitors. When sleep or power-off is announced, detached threads wait for the
 * engines within a limit and then release the inhibitor, so the main thread does not wait; a new
 * one is taken after waking or a cancelled power-off. The login session and the screensavers both
 * report locking, merged into one flag. That flag stays on the main thread, while an inhibitor's
 * descriptor is shared with the threads and guarded by a mutex.
 */
#include "shell/desktop_events.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "core/app.hpp"
#include "core/share.hpp"
#include "core/supervision.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/qt_shell.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

using namespace std::chrono_literals;

// Both waits stay under the 5 s that login1 grants delay inhibitors by default; past its own limit
// the system goes on anyway.
constexpr auto kSleepWait = 3s;
constexpr auto kPowerOffWait = 4s;

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// A delay inhibitor of login1: while we hold its descriptor, the system waits (up to its own
// limit) before it sleeps or powers off. Closing it lets the system go on.
class Inhibitor {
 public:
  explicit Inhibitor(QString what) : what_(std::move(what)) {}
  ~Inhibitor() { release(); }

  // Asks for the lock without waiting for the answer.
  void take(QDBusConnection bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kManager, QStringLiteral("Inhibit"));
    // In login1's order: what is held up, who asks, why, and the mode. "delay" only postpones,
    // where "block" would forbid.
    call << what_ << QStringLiteral("Tolvane") << QStringLiteral("Le serveur apprend l'état du poste") << QStringLiteral("delay");
    // The answer arrives through the main thread's event loop. The handler uses this object, which
    // must still exist then; the observer keeps it until the process ends.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [this](QDBusPendingCallWatcher* w) {
      QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
      w->deleteLater();
      if (reply.isError()) {
        // take runs again after each wake, so a lasting refusal is logged only once.
        if (!refused_logged_) logger("desktop")->info("inhibiteur « {} » refusé ({})", what_.toStdString(), reply.error().name().toStdString());
        refused_logged_ = true;
        return;
      }
      // The reply closes its own descriptor when it goes away, so the lock is kept through a copy.
      int fd = ::dup(reply.value().fileDescriptor());
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // A descriptor still held from an earlier take would keep delaying the system once its
      // number was overwritten.
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
    });
  }
  // Any thread.
  void release() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release, or the destructor after one, do nothing.
    fd_ = -1;
  }

 private:
  QString what_;
  std::mutex mutex_;
  int fd_ = -1;
  bool refused_logged_ = false;  // main thread only
};

// The SLOT strings name these slots as text, matched at run time: renaming a slot or changing its
// parameters means changing its string too.
class PowerObserver : public QObject {
  Q_OBJECT
 public:
  explicit PowerObserver(App& app) : QObject(qApp), app_(app) {}

  void start() {
    auto log = logger("desktop");
    QDBusConnection system = QDBusConnection::systemBus();
    // The two buses are handled apart, so losing one costs only the signals it carries.
    if (system.isConnected()) {
      system.connect(kLogin1, kLogin1Path, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(prepare_for_sleep(bool)));
      system.connect(kLogin1, kLogin1Path, kManager, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepare_for_shutdown(bool)));
      // Taken ahead: once sleep or power-off is announced, it is too late to ask for a delay.
      sleep_->take(system);
      shutdown_->take(system);
      watch_session(system);
    } else {
      log->warn("bus système indisponible : veille, arrêt et verrouillage de session non suivis");
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
      for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", "org.mate.ScreenSaver",
                               "org.cinnamon.ScreenSaver"}) {
        // Service and path are left empty to match any sender; the interface name alone tells the
        // desktops' screensavers apart.
        session.connect(QString(), QString(), QString::fromLatin1(name), QStringLiteral("ActiveChanged"), this,
                        SLOT(screensaver_active_changed(bool)));
      }
    } else {
      log->warn("bus de session indisponible : économiseur d'écran non suivi");
    }
  }

 public slots:
  // login1 sends true before the sleep and false after the wake.
  void prepare_for_sleep(bool starting) {
    if (!starting) {
      broadcast_engine_command(app_, [] { return engine::EngineCmd{engine::EngineCmd::Wake{}}; });
      // The previous lock was given up to let the system sleep, so the next sleep needs a new one.
      sleep_->take(QDBusConnection::systemBus());
      return;
    }
    // Each engine tells the server that the device sleeps, then answers; the system waits for
    // our inhibitor, which goes once every engine answered or 3 s passed.
    auto [sender, receiver] = Channel<std::monostate>::create();
    Sender<std::monostate> tx = std::move(sender);
    Receiver<std::monostate> rx = std::move(receiver);
    std::size_t n = broadcast_engine_command(app_, [&tx] { return engine::EngineCmd{engine::EngineCmd::Sleep{tx}}; });
    std::thread([&app = app_, n, tx = std::move(tx), rx = std::move(rx), inhibitor = sleep_]() mutable {
      // One deadline for all answers, not 3 s for each: answers at 1 s and 2.5 s release the lock
      // at 2.5 s, and a missing one releases it at 3 s. With no engine, n is 0 and the lock goes
      // at once.
      SteadyTime deadline = app.clock().now() + kSleepWait;
      for (std::size_t got = 0; got < n; ++got) {
        if (!rx.recv_until(deadline, {}, app.clock())) break;
      }
      tx.reset();
      inhibitor->release();
    }).detach();
  }

  void prepare_for_shutdown(bool starting) {
    if (!starting) {
      // False means the power-off was cancelled; the lock is renewed for the next one.
      shutdown_->take(QDBusConnection::systemBus());
      return;
    }
    auto [sender, receiver] = Channel<std::monostate>::create();
    Sender<std::monostate> tx = std::move(sender);
    Receiver<std::monostate> rx = std::move(receiver);
    // Stopping and waiting run on separate threads, because stop_sync is given no limit here. A
    // stop of 1 s releases the lock after 1 s; one of 10 s no longer holds the system after 4 s.
    std::thread([&app = app_, tx = std::move(tx)] {
      stop_sync(app);
      tx.send({});
    }).detach();
    std::thread([&app = app_, rx = std::move(rx), inhibitor = shutdown_]() mutable {
      (void)rx.recv_until(app.clock().now() + kPowerOffWait, {}, app.clock());
      inhibitor->release();
    }).detach();
  }

  void session_properties_changed(const QString& interface, const QVariantMap& changed, const QStringList&) {
    // The signal covers all interfaces of the session object, and lists only what changed: without
    // LockedHint in it, the known state stands.
    if (interface != kSession) return;
    auto it = changed.find(QStringLiteral("LockedHint"));
    if (it != changed.end()) set_locked(it->toBool());
  }

  void screensaver_active_changed(bool active) { set_locked(active); }

 private:
  // The session of this process, whose LockedHint says whether its screen is locked.
  void watch_session(QDBusConnection system) {
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kManager, QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(::getpid());
    auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(call), this);
    // The session's path is known only from this reply, so the subscription has to wait for it.
    // The connection is captured by value and the lambda is mutable because connect modifies it.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, system](QDBusPendingCallWatcher* w) mutable {
      QDBusPendingReply<QDBusObjectPath> reply = *w;
      w->deleteLater();
      if (reply.isError()) {
        logger("desktop")->info("session introuvable : verrouillage suivi par l'économiseur d'écran seul");
        return;
      }
      system.connect(kLogin1, reply.value().path(), kProperties, QStringLiteral("PropertiesChanged"), this,
                     SLOT(session_properties_changed(QString, QVariantMap, QStringList)));
    });
  }

  // Only changes reach the engines.
  void set_locked(bool locked) {
    // One locking may be reported twice, by LockedHint and by a screensaver; the second report
    // stops here. So does a first "unlocked", since the flag starts as false.
    if (locked == locked_) return;
    locked_ = locked;
    broadcast_engine_command(app_, [locked] { return engine::EngineCmd{engine::EngineCmd::Locked{locked}}; });
  }

  App& app_;
  // Shared with the detached threads, each of which keeps its inhibitor alive until it has
  // released it.
  std::shared_ptr<Inhibitor> sleep_ = std::make_shared<Inhibitor>(QStringLiteral("sleep"));
  std::shared_ptr<Inhibitor> shutdown_ = std::make_shared<Inhibitor>(QStringLiteral("shutdown"));
  bool locked_ = false;
};

}  // namespace

// Links reach the program as arguments: of this start, or of a later one that hands them over.
void listen_deep_links(App& app, QtShell&) {
  std::filesystem::path program = QCoreApplication::applicationFilePath().toStdString();
  // Runs off the main thread because it blocks on xdg-mime; the launch links below do not wait for
  // it.
  app.spawn([program](std::stop_token) { install_desktop_entry(program); });
  take_launch_links(app);
}

void watch_power_events(App& app, QtShell&) {
  auto* observer = new PowerObserver(app);  // lives until the process ends
  observer->start();
}

}  // namespace tolvane::desktop

#include "desktop_events.moc"
