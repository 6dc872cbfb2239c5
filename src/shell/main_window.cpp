#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace tolvane::desktop {

MainWindow::MainWindow() {
  setWindowTitle(QStringLiteral("Réglages — Tolvane"));
  setFixedSize(kMainWidth, kMainHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kMainWidth / 2, kMainHeight / 2));
  }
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
