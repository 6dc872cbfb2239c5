#pragma once
// The account loop: the tray's three account lines (the user's name and picture, the login and
// server, the space used), refreshed from the server at start, every 600 s, and at once by the
// sign-in and sign-out commands.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/menu_item.hpp"

namespace tolvane::desktop {

inline constexpr std::chrono::seconds kAccountPause{600};
inline constexpr std::string_view kAccountWaitTag = "account";
// The header's icon is a square of this side.
inline constexpr int kAvatarSide = 40;
// What the image reader may allocate for one picture, in MiB (a 4096 × 4096 picture fits).
inline constexpr int kAvatarDecodeLimitMiB = 64;

// Starts the loop on a thread of its own; it runs until the program ends.
void spawn_account_loop(App& app);
// One refresh of the three lines, as the loop does it.
void refresh_account(App& app, std::stop_token stop = {});

// A byte count in French units of 1024: "1023 o", "1,5 Ko", "10 Ko", "5,0 Mo".
std::string format_bytes(std::int64_t n);
// The server address without its scheme: what follows the first "://" (up to a second one).
std::string server_without_scheme(std::string_view server);

// The user's picture (PNG, JPEG or WebP, told from the content) as a 40 × 40 RGBA disc: its
// centred square scaled with a Lanczos-3 filter. The placeholder when there are no bytes or they
// do not decode as one of those formats within the allocation limit.
RgbaImage avatar_icon(std::optional<std::string_view> bytes);

}  // namespace tolvane::desktop
