#include "platform/linux_folder_dialog.hpp"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMetaObject>
#include <QThread>

namespace tolvane::desktop {

namespace {

// Qt's own chooser dates and sizes files with the locale Qt read from the session before the
// program could name French (a library's start-up reads it): its columns are written again in
// the program's French.
class FrenchColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (files == nullptr || role != Qt::DisplayRole || (index.column() != 1 && index.column() != 3)) {
      return QIdentityProxyModel::data(index, role);
    }
    const QModelIndex source = mapToSource(index);
    const QFileInfo info = files->fileInfo(source);
    const QLocale french;
    if (index.column() == 3) return french.toString(info.lastModified(), QLocale::ShortFormat);
    if (info.isDir()) return QString();
    return french.formattedDataSize(info.size());
  }
};

class QtFolderDialog final : public FolderDialog {
 public:
  std::optional<std::filesystem::path> choose_folder(const std::string& title) override {
    std::optional<std::filesystem::path> chosen;
    auto ask = [&] {
      // Modal to the window that asked; the desktop's own chooser where its platform theme or
      // portal gives one (Qt's, in French, otherwise).
      QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(title), QDir::homePath());
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly);
      dialog.setProxyModel(new FrenchColumns(&dialog));  // Qt's own chooser only; a native one ignores it
      if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        chosen = std::filesystem::path(dialog.selectedFiles().front().toStdString());
      }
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
