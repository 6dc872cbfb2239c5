#pragma once
// What the tests of pages in a real web engine share: loading a page and waiting for a promise
// that its script gives.
#include <chrono>
#include <optional>
#include <string>

#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

namespace tolvane::desktop {

// Runs the page's script and waits for the promise it gives, as JSON text, or "rejet: {reason}".
inline std::string settle(QWebEngineView& view, const QString& promise, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  static int calls = 0;
  QString slot = QStringLiteral("__answer") + QString::number(++calls);
  view.page()->runJavaScript(QStringLiteral("window.%1 = undefined; Promise.resolve().then(function () { return %2; })"
                                            ".then(function (v) { window.%1 = JSON.stringify(v); },"
                                            " function (e) { window.%1 = 'rejet: ' + e; });")
                                 .arg(slot, promise));
  std::optional<std::string> answer;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!answer && std::chrono::steady_clock::now() < end) {
    QEventLoop loop;
    view.page()->runJavaScript(QStringLiteral("window.%1").arg(slot), [&](const QVariant& v) {
      if (v.isValid() && !v.isNull()) answer = v.toString().toStdString();
      loop.quit();
    });
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!answer) {
      QEventLoop pause;
      QTimer::singleShot(20, &pause, &QEventLoop::quit);
      pause.exec();
    }
  }
  return answer.value_or("(pas de réponse)");
}

inline bool load(QWebEngineView& view, const QString& url) {
  QEventLoop loop;
  bool ok = false;
  auto c = QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool done) {
    ok = done;
    loop.quit();
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  view.load(QUrl(url));
  loop.exec();
  QObject::disconnect(c);
  return ok;
}

}  // namespace tolvane::desktop
