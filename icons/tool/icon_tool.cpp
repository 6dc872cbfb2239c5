// tolvane-icon-tool: renders the program's SVG sources into the images the program carries.
//
//   png OUT SIZE [--pivot X,Y] LAYER...   layers drawn in order into a SIZE×SIZE PNG; a layer is
//                                         FILE.svg, "-FILE.svg" (erases where the file paints, for
//                                         the gap around a badge) or "FILE.svg@DEG" (turned DEG
//                                         degrees clockwise about the pivot, in the SVG's units)
//   rgba OUT.rgba OUT.cpp SIZE FILE.svg   raw 8-bit RGBA (not premultiplied), and a C++ source
//                                         that carries the same bytes
//   sheet OUT [--zoom N] --tray PNG... --app PNG...
//                                         contact sheet: the tray images at 44 and 22 pixels and
//                                         the program icon at its sizes, on light and dark panels,
//                                         magnified N times without smoothing when asked
//
// Build-time only; it never ships.

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <QSvgRenderer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace {

int fail(const QString& message) {
  std::fprintf(stderr, "tolvane-icon-tool: %s\n", qPrintable(message));
  return 1;
}

struct Layer {
  QString file;
  bool erase = false;
  std::optional<double> degrees;
};

Layer parse_layer(QString text) {
  Layer layer;
  if (text.startsWith(u'-')) {
    layer.erase = true;
    text.remove(0, 1);
  }
  if (const auto at = text.lastIndexOf(u'@'); at >= 0) {
    bool ok = false;
    const double deg = text.mid(at + 1).toDouble(&ok);
    if (ok) {
      layer.degrees = deg;
      text.truncate(at);
    }
  }
  layer.file = text;
  return layer;
}

bool save_png(const QImage& image, const QString& path) {
  QImageWriter writer(path, "png");
  if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
    fail(QStringLiteral("%1: %2").arg(path, writer.errorString()));
    return false;
  }
  return true;
}

// Every layer is scaled from its own view box to the whole image, so that all layers of one image
// share one coordinate system.
std::optional<QImage> render_layers(int size, const QList<Layer>& layers, QPointF pivot) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  for (const Layer& layer : layers) {
    QSvgRenderer svg(layer.file);
    if (!svg.isValid()) {
      fail(QStringLiteral("%1: not a readable SVG image").arg(layer.file));
      return std::nullopt;
    }
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(layer.erase ? QPainter::CompositionMode_DestinationOut
                                           : QPainter::CompositionMode_SourceOver);
    if (layer.degrees) {
      const double scale = size / svg.viewBoxF().width();
      const QPointF centre = (pivot - svg.viewBoxF().topLeft()) * scale;
      painter.translate(centre);
      painter.rotate(*layer.degrees);
      painter.translate(-centre);
    }
    svg.render(&painter, QRectF(0, 0, size, size));
  }
  return image;
}

int command_png(const QStringList& args) {
  if (args.size() < 3) return fail(QStringLiteral("png OUT SIZE [--pivot X,Y] LAYER..."));
  const QString out = args[0];
  bool ok = false;
  const int size = args[1].toInt(&ok);
  if (!ok || size <= 0) return fail(QStringLiteral("bad size %1").arg(args[1]));
  QPointF pivot;
  QList<Layer> layers;
  for (qsizetype i = 2; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--pivot") && i + 1 < args.size()) {
      const QStringList xy = args[++i].split(u',');
      if (xy.size() != 2) return fail(QStringLiteral("bad pivot %1").arg(args[i]));
      pivot = QPointF(xy[0].toDouble(), xy[1].toDouble());
    } else {
      layers.append(parse_layer(args[i]));
    }
  }
  if (layers.isEmpty()) return fail(QStringLiteral("%1: no layer").arg(out));
  const auto image = render_layers(size, layers, pivot);
  return image && save_png(*image, out) ? 0 : 1;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return false;
  }
  return true;
}

int command_rgba(const QStringList& args) {
  if (args.size() != 4) return fail(QStringLiteral("rgba OUT.rgba OUT.cpp SIZE FILE.svg"));
  bool ok = false;
  const int size = args[2].toInt(&ok);
  if (!ok || size <= 0) return fail(QStringLiteral("bad size %1").arg(args[2]));
  const auto image = render_layers(size, {parse_layer(args[3])}, {});
  if (!image) return 1;
  const QImage rgba = image->convertToFormat(QImage::Format_RGBA8888);
  QByteArray raw;
  raw.reserve(qsizetype(size) * size * 4);
  for (int y = 0; y < size; ++y)
    raw.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), size * 4);

  QByteArray cpp;
  cpp += "// Generated by tolvane-icon-tool from " + QFileInfo(args[3]).fileName().toUtf8() +
         "; do not edit.\n";
  cpp += "#include \"tolvane/icons/window_icon.hpp\"\n\n";
  cpp += "namespace tolvane::desktop {\nnamespace {\n";
  cpp += "constexpr std::uint8_t kPixels[" + QByteArray::number(raw.size()) + "] = {";
  for (qsizetype i = 0; i < raw.size(); ++i) {
    cpp += (i % 16 == 0 ? "\n    " : " ");
    cpp += "0x" + QByteArray::number(quint8(raw[i]), 16).rightJustified(2, '0') + ',';
  }
  cpp += "\n};\n}  // namespace\n\n";
  cpp += "std::span<const std::uint8_t, kWindowIconBytes> default_window_icon_rgba() {\n"
         "  return std::span<const std::uint8_t, kWindowIconBytes>(kPixels);\n}\n\n"
         "}  // namespace tolvane::desktop\n";
  return write_file(args[0], raw) && write_file(args[1], cpp) ? 0 : 1;
}

// The contact sheet: bands of tray images and of program icons, each on a light and on a dark
// panel, so that one look shows every image as a person will see it.
class Sheet {
 public:
  static constexpr int kMargin = 16;
  static constexpr int kLabel = 16;

  Sheet(QList<std::pair<QString, QImage>> tray, QList<QImage> app)
      : tray_(std::move(tray)), app_(std::move(app)) {}

  QImage render() const {
    const int tray_cell = 80;
    const int tray_width = kMargin + int(tray_.size()) * tray_cell;
    int app_width = kMargin;
    int app_height = 0;
    for (const QImage& icon : app_) {
      app_width += icon.width() + kMargin;
      app_height = std::max(app_height, icon.height());
    }
    const int width = std::max({tray_width, app_width, 400});
    // A band with nothing to show is left out.
    const int tray_band = tray_.isEmpty() ? 0 : kLabel + 44 + 8 + 22 + 8 + 66 + kLabel + kMargin;
    const int app_band = app_.isEmpty() ? 0 : kLabel + app_height + kLabel + kMargin;
    QImage sheet(width, 2 * (tray_band + app_band), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&sheet);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 8));
    int y = 0;
    for (const auto& [panel, ink, title] : kPanels) {
      if (tray_band == 0) break;
      painter.fillRect(0, y, width, tray_band, panel);
      painter.setPen(ink);
      painter.drawText(kMargin, y + 12,
                       QStringLiteral("Tray, %1: 44 px, 22 px, 22 px ×3").arg(title));
      draw_tray(painter, y + kLabel, tray_cell);
      y += tray_band;
    }
    for (const auto& [panel, ink, title] : kPanels) {
      if (app_band == 0) break;
      painter.fillRect(0, y, width, app_band, panel);
      painter.setPen(ink);
      painter.drawText(kMargin, y + 12, QStringLiteral("Program icon, %1").arg(title));
      int x = kMargin;
      for (const QImage& icon : app_) {
        painter.drawImage(x, y + kLabel + app_height - icon.height(), icon);
        painter.drawText(x, y + kLabel + app_height + 12, QString::number(icon.width()));
        x += icon.width() + kMargin;
      }
      y += app_band;
    }
    return sheet;
  }

 private:
  struct Panel {
    QColor panel;
    QColor ink;
    const char* title;
  };
  // Desktops draw their panels light or dark; the images must read on both.
  static constexpr Panel kPanels[] = {{QColor(0xf2, 0xf2, 0xf2), QColor(0x30, 0x30, 0x30), "light"},
                                      {QColor(0x24, 0x24, 0x24), QColor(0xdd, 0xdd, 0xdd), "dark"}};

  void draw_tray(QPainter& painter, int top, int cell) const {
    int x = kMargin;
    for (const auto& [name, image] : tray_) {
      // Trays scale the 44-pixel image down themselves; this is the same smooth scaling.
      const QImage small = image.scaled(22, 22, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      painter.drawImage(x, top, image);
      painter.drawImage(x + 11, top + 44 + 8, small);
      painter.drawImage(QRect(x - 11, top + 44 + 8 + 22 + 8, 66, 66), small);
      painter.drawText(QRect(x - 10, top + 44 + 8 + 22 + 8 + 66, cell, kLabel),
                       Qt::AlignLeft | Qt::AlignVCenter, name);
      x += cell;
    }
  }

  QList<std::pair<QString, QImage>> tray_;
  QList<QImage> app_;
};

int command_sheet(const QStringList& args) {
  if (args.isEmpty()) return fail(QStringLiteral("sheet OUT --tray PNG... --app PNG..."));
  QList<std::pair<QString, QImage>> tray;
  QList<QImage> app;
  bool in_app = false;
  int zoom = 1;
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--zoom") && i + 1 < args.size()) {
      zoom = std::max(1, args[++i].toInt());
      continue;
    }
    if (args[i] == QLatin1String("--tray") || args[i] == QLatin1String("--app")) {
      in_app = args[i] == QLatin1String("--app");
      continue;
    }
    QImage image(args[i]);
    if (image.isNull()) return fail(QStringLiteral("%1: not a readable image").arg(args[i]));
    if (in_app)
      app.append(image);
    else
      tray.append({QFileInfo(args[i]).completeBaseName(), image});
  }
  QImage sheet = Sheet(std::move(tray), std::move(app)).render();
  // Magnified without smoothing, to see each pixel.
  if (zoom > 1)
    sheet = sheet.scaled(sheet.size() * zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  return save_png(sheet, args[0]) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  if (args.isEmpty()) return fail(QStringLiteral("png | rgba | sheet"));
  const QString command = args.takeFirst();
  if (command == QLatin1String("png")) return command_png(args);
  if (command == QLatin1String("rgba")) return command_rgba(args);
  if (command == QLatin1String("sheet")) {
    // The sheet's labels need fonts, hence an application; no display is ever used.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return command_sheet(args);
  }
  return fail(QStringLiteral("unknown command %1").arg(command));
}
