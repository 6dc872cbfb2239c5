// A window that drags a file as a file manager does, for the tests that drop one on a window of
// the program with the real X drag-and-drop protocol: a press in the window starts the drag of
// the file named on the command line. Shown at the top left of the screen, 200 by 200; prints
// "ready" once shown and, when the drag ends, "dropped" or "refused".
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QUrl file) : file_(std::move(file)) {
    setWindowTitle(QStringLiteral("Source du glisser"));
    setGeometry(0, 0, 200, 200);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls({file_});
    drag->setMimeData(data);
    Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);
    std::puts(done == Qt::IgnoreAction ? "refused" : "dropped");
    std::fflush(stdout);
  }

 private:
  QUrl file_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  Source source(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
  source.show();
  QTimer::singleShot(0, &source, [] {
    std::puts("ready");
    std::fflush(stdout);
  });
  return app.exec();
}
