#include "platform/linux_opener.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace tolvane::desktop {

namespace {

QString local_url(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
}

// xdg-open hands the address to the desktop's default program; only web addresses and local
// files are passed on, so that a page cannot make it run a program of another scheme.
Result<void> xdg_open(const QString& target) {
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {target})) {
    return fail("impossible de lancer xdg-open");
  }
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
  Result<void> reveal(const std::filesystem::path& path) override {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{local_url(path)} << QString();
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return {};
    // No file manager on the bus (or it refused): its folder, without the selection.
    return open_path(path.parent_path());
  }
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace tolvane::desktop
