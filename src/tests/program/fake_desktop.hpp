#pragma once
// The fake desktop services of support/fake_desktop_services.py, run by a test, and calls to
// their test handle on the session bus: what the tray host reads, the notifications shown.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QVariantList>

namespace tolvane::desktop::testing {

// The fake services, and calls to their test handle on the session bus.
class FakeDesktop {
 public:
  bool start() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TOLVANE_TEST_SUPPORT_DIR "/fake_desktop_services.py")});
    if (!process_.waitForStarted(10000)) return false;
    for (;;) {
      while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(30000)) return false;
      }
      QString line = QString::fromUtf8(process_.readLine()).trimmed();
      if (line.startsWith("system-bus ")) system_bus_ = line.mid(11);
      if (line == "ready") return !system_bus_.isEmpty();
    }
  }
  ~FakeDesktop() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  const QString& system_bus() const { return system_bus_; }

  QJsonObject call(const char* method, const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall("org.tolvane.TestDesktop", "/", "org.tolvane.TestDesktop", method);
    m.setArguments(args);
    QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    // An error reply is kept, so that a failing test says what the fake desktop ran into.
    if (reply.type() == QDBusMessage::ErrorMessage) return QJsonObject{{"error", reply.errorMessage()}};
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    QVariant first = reply.arguments().front();
    if (first.typeId() == QMetaType::Bool) return QJsonObject{{"ok", first.toBool()}};
    return QJsonDocument::fromJson(first.toString().toUtf8()).object();
  }
  QJsonObject state() { return call("State"); }
  QJsonObject tray() { return call("Tray"); }

 private:
  QProcess process_;
  QString system_bus_;
};

}  // namespace tolvane::desktop::testing
