#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "shell/page_scheme.hpp"

namespace tolvane::desktop {

MainWindow::MainWindow(const AppContext& context) {
  const WindowConfig& config = context.main_window();
  setWindowTitle(QString::fromStdString(config.title));
  if (config.resizable) {
    resize(config.width, config.height);
  } else {
    setFixedSize(config.width, config.height);
  }
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen && config.center) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(config.width / 2, config.height / 2));
  }
  install_page_scheme(page()->profile(), context);
  // The page makes no request of its own; nothing else of the web is needed.
  settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  setUrl(QUrl(QString::fromStdString(context.page_url(config.url))));
}

void MainWindow::show_and_focus() {
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace tolvane::desktop
