#pragma once

// The tray images carried in the program (names and uses in icons/README.md).

#include <QByteArray>
#include <QStringView>

namespace tolvane::desktop {

inline constexpr int kTrayFrameCount = 8;

// The PNG bytes of the tray image ":/icons/tray/<name>.png" ("idle", "up-to-date", "frame-3"...);
// empty for a name the program does not carry.
QByteArray tray_png(QStringView name);

// The PNG bytes of animation frame `index` modulo kTrayFrameCount.
QByteArray tray_frame_png(int index);

}  // namespace tolvane::desktop
