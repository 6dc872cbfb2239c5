// The session's services on a Linux desktop.
#include <QFile>

#include "core/xdg_trash.hpp"
#include "platform/linux_credentials.hpp"
#include "platform/linux_folder_dialog.hpp"
#include "platform/linux_folder_icon.hpp"
#include "platform/linux_notifier.hpp"
#include "platform/linux_opener.hpp"
#include "platform/linux_session_items.hpp"
#include "platform/platform.hpp"

namespace tolvane::desktop {

namespace {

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
  p.opener = make_xdg_opener();
  p.trash = std::make_unique<XdgTrash>();
  p.folder_dialog = make_qt_folder_dialog();
  p.folder_icon = make_gio_folder_icon(folder_icon_image(), default_folder_icon_file());
  p.extension = make_extension_probe(installed_extension_module());
  return p;
}

}  // namespace tolvane::desktop
