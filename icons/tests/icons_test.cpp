// The rendered images are where the program looks for them, at the sizes it expects.

#include "tolvane/icons/tray_images.hpp"
#include "tolvane/icons/window_icon.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QSet>
#include <QString>

#include <cstring>

namespace {

// A failed load is recorded without stopping the test, so callers go on with a null image and
// report further mismatches.
QImage resource(const QString& path) {
  QImage image(path);
  EXPECT_FALSE(image.isNull()) << path.toStdString();
  return image;
}

const QStringList kTrayNames = {
    "idle",    "up-to-date", "syncing", "paused",  "blocked", "login-needed", "frame-0",
    "frame-1", "frame-2",    "frame-3", "frame-4", "frame-5", "frame-6",      "frame-7",
};

QImage tray_image(const QString& name) {
  const QByteArray png = tolvane::desktop::tray_png(name);
  // Checks the raw signature before decoding, so a wrong name fails here with its name.
  EXPECT_TRUE(png.startsWith("\x89PNG")) << name.toStdString();
  return QImage::fromData(png, "PNG");
}

// Compares decoded pixels rather than PNG bytes, which may differ for equal pictures. Four bytes
// per pixel leave no row padding, and the returned array is a copy that outlives `rgba`.
QByteArray pixels(const QImage& image) {
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  return QByteArray(reinterpret_cast<const char*>(rgba.constBits()), rgba.sizeInBytes());
}

TEST(Icons, TrayImagesAre44PixelPngsWithTransparency) {
  ASSERT_EQ(kTrayNames.size(), 14);
  for (const QString& name : kTrayNames) {
    SCOPED_TRACE(name.toStdString());
    const QImage image = tray_image(name);
    EXPECT_EQ(image.size(), QSize(44, 44));
    EXPECT_TRUE(image.hasAlphaChannel());
    // The rounded corners are transparent, the middle of the tile is not.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(22, 22)), 255);
  }
  // One past the last frame: lookup by name does not wrap as tray_frame_png does.
  EXPECT_TRUE(tolvane::desktop::tray_png(u"frame-8").isEmpty());
}

TEST(Icons, SyncingShowsTheIdleImageAndEveryFrameIsItsOwn) {
  EXPECT_EQ(pixels(tray_image("syncing")), pixels(tray_image("idle")));
  // A set keeps one copy of equal pixels, so eight entries mean eight different frames.
  QSet<QByteArray> frames;
  for (int i = 0; i < tolvane::desktop::kTrayFrameCount; ++i)
    frames.insert(pixels(tray_image(QString("frame-%1").arg(i))));
  EXPECT_EQ(frames.size(), 8);
  // Frame indexes wrap around, the way the animation counts them.
  EXPECT_EQ(tolvane::desktop::tray_frame_png(9), tolvane::desktop::tray_png(u"frame-1"));
  // -1 % 8 is -1 in C++; adding 8 gives frame 7.
  EXPECT_EQ(tolvane::desktop::tray_frame_png(-1), tolvane::desktop::tray_png(u"frame-7"));
}

TEST(Icons, ProgramIconAtEveryDesktopSize) {
  for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    SCOPED_TRACE(size);
    const QImage image = resource(QString(":/icons/app/%1.png").arg(size));
    EXPECT_EQ(image.size(), QSize(size, size));
    EXPECT_TRUE(image.hasAlphaChannel());
  }
}

TEST(Icons, DefaultWindowIconIsThe32PixelIconAsRawRgba) {
  const auto pixels = tolvane::desktop::default_window_icon_rgba();
  // 32 × 32 × 4 = 4096. The fatal size checks come first because memcmp reads that many bytes from
  // both sides.
  ASSERT_EQ(pixels.size(), 4096u);

  // The array linked into the program must match the raw file byte for byte.
  QFile raw(TOLVANE_WINDOW_ICON_RGBA);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QByteArray bytes = raw.readAll();
  ASSERT_EQ(bytes.size(), 4096);
  EXPECT_EQ(std::memcmp(bytes.constData(), pixels.data(), pixels.size()), 0);

  // Not premultiplied: the same pixels as the PNG of the same size.
  const QImage png = resource(":/icons/app/32.png").convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(png.sizeInBytes(), 4096);
  EXPECT_EQ(std::memcmp(png.constBits(), pixels.data(), pixels.size()), 0);
}

}  // namespace
