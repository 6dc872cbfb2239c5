/*
 * Reads tray PNGs from the Qt resources; a frame index becomes a name first.
 */
#include "tolvane/icons/tray_images.hpp"

#include <QFile>
#include <QString>

namespace tolvane::desktop {

QByteArray tray_png(QStringView name) {
  QFile file(QStringLiteral(":/icons/tray/%1.png").arg(name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray tray_frame_png(int index) {
  // The second modulo lifts negative remainders: -1 gives 7.
  const int frame = ((index % kTrayFrameCount) + kTrayFrameCount) % kTrayFrameCount;
  return tray_png(QStringLiteral("frame-%1").arg(frame));
}

}  // namespace tolvane::desktop
