#include "platform/linux_folder_dialog.hpp"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMetaObject>
#include <QThread>

namespace tolvane::desktop {

namespace {

class QtFolderDialog final : public FolderDialog {
 public:
  std::optional<std::filesystem::path> choose_folder(const std::string& title) override {
    std::optional<std::filesystem::path> chosen;
    auto ask = [&] {
      // Modal to the window that asked; the desktop's own chooser where its platform theme or
      // portal gives one (Qt's, in French, otherwise).
      QString folder = QFileDialog::getExistingDirectory(QApplication::activeWindow(), QString::fromStdString(title),
                                                         QDir::homePath(), QFileDialog::ShowDirsOnly);
      if (!folder.isEmpty()) chosen = std::filesystem::path(folder.toStdString());
    };
    if (!qApp) return std::nullopt;
    if (QThread::currentThread() == qApp->thread()) {
      ask();
    } else {
      QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
    }
    return chosen;
  }
};

}  // namespace

std::unique_ptr<FolderDialog> make_qt_folder_dialog() { return std::make_unique<QtFolderDialog>(); }

}  // namespace tolvane::desktop
