#pragma once

// The default window icon: the program icon at 32×32 as raw 8-bit RGBA (not premultiplied, rows
// top to bottom), for code that wants pixels without Qt's image decoding.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvane::desktop {

inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconSize} * kWindowIconSize * 4;

std::span<const std::uint8_t, kWindowIconBytes> default_window_icon_rgba();

}  // namespace tolvane::desktop
