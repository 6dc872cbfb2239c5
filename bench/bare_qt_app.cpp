// The yardstick of the start-up benchmark: a bare Qt application with one hidden web view and a
// tray icon, nothing of ours. Its start-up time, memory and wake-ups are what any program built
// on the same toolkit pays.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QWebEngineView view;  // created hidden, as the settings window is
  view.resize(560, 860);
  // A view without a page starts no web engine at all: a small page of its own, as the settings
  // window has, so that the yardstick pays for the engine's processes too.
  view.setHtml(QStringLiteral("<!doctype html><html lang=\"fr\"><title>Tolvane</title><p>Tolvane</p></html>"));
  QPixmap image(44, 44);
  image.fill(QColor(0x1f, 0x6f, 0xe0));
  QSystemTrayIcon tray{QIcon(image)};
  QTimer::singleShot(0, &app, [&] { tray.show(); });
  return QApplication::exec();
}
