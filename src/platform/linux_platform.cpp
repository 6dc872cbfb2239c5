// The session's services on a Linux desktop.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include "platform/linux_credentials.hpp"
#include "platform/linux_folder_icon.hpp"
#include "platform/linux_notifier.hpp"
#include "platform/linux_session_items.hpp"
#include "platform/platform.hpp"

namespace tolvane::desktop {

namespace {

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
  Result<void> open_path(const std::filesystem::path& path) override {
    return xdg_open(QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded));
  }
  Result<void> reveal(const std::filesystem::path& path) override { return open_path(path.parent_path()); }
};

class QtTrash final : public Trash {
 public:
  Result<void> move_to_trash(const std::filesystem::path& path) override {
    if (!QFile::moveToTrash(QString::fromStdString(path.string()))) {
      return fail("impossible de mettre " + path.string() + " à la corbeille");
    }
    return {};
  }
};

// Facilities whose desktop service is not connected yet: they answer "nothing" and refuse
// changes, so the program runs without them.
class NoFolderDialog final : public FolderDialog {
 public:
  std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
};

// The program's icon, which a synchronised folder shows too; none when the images are not built
// into the program.
std::string folder_icon_image() {
  QFile file(QStringLiteral(":/icons/app/512.png"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

}  // namespace

Platform make_linux_platform() {
  Platform p;
  p.notifier = make_freedesktop_notifier();
  p.credentials = make_secret_service_store();
  p.login_item = make_xdg_login_item(own_program_path());
  p.opener = std::make_unique<XdgOpener>();
  p.trash = std::make_unique<QtTrash>();
  p.folder_dialog = std::make_unique<NoFolderDialog>();
  p.folder_icon = make_gio_folder_icon(folder_icon_image(), default_folder_icon_file());
  p.extension = make_extension_probe(installed_extension_module());
  return p;
}

}  // namespace tolvane::desktop
