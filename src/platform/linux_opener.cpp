#include "platform/linux_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>
#include <QStringList>
#include <QUrl>

namespace tolvane::desktop {

namespace {

// How long the file manager has to answer; D-Bus may have to start it first.
constexpr int kShowItemsWaitMs = 5000;

QString local_url(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
}

// xdg-open hands the address to the desktop's default program; only web addresses and local
// files are passed on, so that a page cannot make it run a program of another scheme.
// A shell of its own session starts it in the background and ends at once, telling whether
// xdg-open is there: nothing of ours waits for the program it opens. posix_spawn shares this
// process's memory until the shell runs, where fork would copy the page tables of the whole
// program, holding every one of its threads (the main one too) meanwhile.
Result<void> xdg_open(const QString& target) {
  std::string address = target.toStdString();
  std::string shell = "sh", dash_c = "-c", name = "tolvane-open";
  std::string script = "command -v xdg-open >/dev/null 2>&1 || exit 127\n"
                       "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &";
  char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), address.data(), nullptr};
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return fail("impossible de lancer xdg-open");
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail("impossible de lancer xdg-open");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("impossible de lancer xdg-open");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("impossible de lancer xdg-open");
  return {};
}

class XdgOpener final : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https")) {
      return fail("adresse refusée : " + std::string(url));
    }
    return xdg_open(parsed.toString(QUrl::FullyEncoded));
  }
  Result<void> open_path(const std::filesystem::path& path) override { return xdg_open(local_url(path)); }
  // The call is sent and its answer awaited by the main thread's event loop, which it never
  // blocks.
  void reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) override {
    QCoreApplication* qapp = QCoreApplication::instance();
    if (!qapp) {
      done(fail("gestionnaire de fichiers injoignable : le programme n'a pas de boucle d'événements"));
      return;
    }
    QMetaObject::invokeMethod(qapp, [this, qapp, path, done = std::move(done)]() mutable {
      QDBusMessage call = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
      call << QStringList{local_url(path)} << QString();
      auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kShowItemsWaitMs), qapp);
      QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qapp,
                       [this, path, done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         if (!w->isError()) return done({});
                         // No file manager on the bus (or it refused): its folder, without the
                         // selection. Starting a program forks this large process: not on the
                         // main thread.
                         std::thread([this, path, done] { done(open_path(path.parent_path())); }).detach();
                       });
    });
  }
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace tolvane::desktop
