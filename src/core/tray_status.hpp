#pragma once
// What the user sees of the engines' statuses: the folder's status kept in Host, the combined
// status, the tray's status line, tooltip and icon kind, the notifications of new conflicts,
// errors and a refused login, and the "view" event to the pages.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "tolvane/engine/status.hpp"

namespace tolvane::desktop {

// The status line of the tray menu is cut to this many Unicode scalars, followed by "…".
inline constexpr std::size_t kStatusLineLimit = 60;
inline constexpr std::chrono::milliseconds kTrayFramePeriod{200};
// Every synchronisation animates the icon at least this long, even a pass that ends at once.
inline constexpr std::chrono::milliseconds kMinAnimation{1200};

// Keeps one folder's status and applies the combination of every folder.
void apply_folder_status(App& app, engine::Status status);
// Applies a combined status (or none: nothing configured) to everything the user sees.
void refresh_tray(App& app, std::optional<engine::Status> status);

// The line of the tray menu for a combined status (none: nothing configured).
std::string status_line(const std::optional<engine::Status>& status);
// `line` cut to its first 60 Unicode scalars, with "…" when it had more.
std::string cut_status_line(const std::string& line);
TrayKind tray_kind(const std::optional<engine::Status>& status);

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};
// What a status announces that `memory` has not announced yet: new conflicts (newest first), a
// new error text, a refused login. Updates the memory.
std::vector<Notification> new_notifications(NotifyMemory& memory, const engine::Status& status);

// The tray animation, stepped every 200 ms on the main thread while it animates.
struct TrayAnimation {
  int frame = 0;
  std::optional<TrayKind> shown;  // the kind whose image the tray shows now
};
struct TrayStep {
  std::string image;  // the tray image to show ("idle", "frame-3"...), empty: leave it
  bool animating = false;
};
// One tick: reads the kind and the start of the synchronising spell and says what to show.
TrayStep tray_animation_step(App& app, TrayAnimation& animation);
// The static image of a kind.
std::string tray_image_name(TrayKind kind);

}  // namespace tolvane::desktop
