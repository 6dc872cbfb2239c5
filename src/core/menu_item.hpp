#pragma once
// Handles on the menu items that change while the program runs (the tray's status line, account
// lines and update item). The shell implements them; every call is safe from any thread, because
// the shell forwards it to the main thread and never waits for it.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::desktop {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void set_text(std::string text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

// An 8-bit RGBA image, rows from the top, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

class IconMenuItem : public MenuItem {
 public:
  virtual void set_icon(RgbaImage image) = 0;
};

}  // namespace tolvane::desktop
