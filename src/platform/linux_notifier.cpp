/*
 * Shows notices by calling the desktop's notification service over the session bus.
 * authorization() asks the service for its capabilities, waiting for the answer, and keeps whether
 * bodies may hold markup; deliver() reads that flag to decide on escaping, then sends without
 * waiting. The flag starts false and changes only when the service answers, so authorization() has
 * to come before deliver() for escaping to take effect.
 */
#include "platform/linux_notifier.hpp"

#include <atomic>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tolvane::desktop {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Longest time authorization() can hold up its caller, since the call blocks its thread.
constexpr int kAnswerWaitMs = 3000;

class FreedesktopNotifier final : public Notifier {
 public:
  // Present means allowed: the service shows what it is sent. Its capabilities say whether it
  // reads markup in bodies.
  NotifyAuthorization authorization() override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return NotifyAuthorization::Denied;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    QDBusMessage reply = bus.call(call, QDBus::Block, kAnswerWaitMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      QString error = reply.errorName();
      // Silence proves nothing about the service, so it gives NotDetermined and the question can
      // be put again; another error, such as no service owning the name, gives Denied.
      bool silent = error == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
                    error == QStringLiteral("org.freedesktop.DBus.Error.Timeout");
      return silent ? NotifyAuthorization::NotDetermined : NotifyAuthorization::Denied;
    }
    // value(0) of an empty argument list is an invalid QVariant, which turns into an empty list:
    // the flag is then false and the service still counts as authorized.
    QStringList capabilities = reply.arguments().value(0).toStringList();
    markup_.store(capabilities.contains(QStringLiteral("body-markup")));
    return NotifyAuthorization::Authorized;
  }

  Result<void> deliver(const Notice& notice) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return fail("bus de session indisponible");
    QString body = QString::fromStdString(notice.body);
    // Texts can come from the server: markup in them is shown as text.
    if (markup_.load()) body = body.toHtmlEscaped();
    QVariantMap hints;
    // The service numbers notifications itself; our own id travels beside it.
    hints.insert(QStringLiteral("x-tolvane-id"), QString::fromStdString(notice.id));
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Order and types must match the signature of Notify: `uint` and `int` are distinct on the
    // bus. Here 0 means a new notification rather than the replacement of an earlier one, the
    // empty list means no action buttons, and -1 leaves the display time to the service.
    call << QStringLiteral("Tolvane") << uint{0} << QStringLiteral("io.haldor.tolvane.desktop")
         << QString::fromStdString(notice.title) << body << QStringList{} << hints << int{-1};
    // send() only queues the message: success here does not mean that the service accepted or
    // displayed the notice.
    if (!bus.send(call)) return fail("notification non envoyée");
    return {};
  }

 private:
  std::atomic<bool> markup_{false};
};

}  // namespace

std::unique_ptr<Notifier> make_freedesktop_notifier() { return std::make_unique<FreedesktopNotifier>(); }

}  // namespace tolvane::desktop
