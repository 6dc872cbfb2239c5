#pragma once
// A menu item for the core's tests: it keeps the text and icon it was last given.
#include <mutex>
#include <string>
#include <utility>

#include "core/menu_item.hpp"

namespace tolvane::desktop::testing {

class FakeMenuItem final : public IconMenuItem {
 public:
  void set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void set_enabled(bool) override {}
  void set_icon(RgbaImage image) override {
    std::lock_guard lock(mutex_);
    icon_ = std::move(image);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  RgbaImage icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_ = "(vide)";
  RgbaImage icon_;
};

}  // namespace tolvane::desktop::testing
