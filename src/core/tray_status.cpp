/*
 * Turns the engines' statuses into what the tray, the notifications and the pages show. A folder's
 * status enters through apply_folder_status, is kept in Host, combined with the other folders' and
 * handed to refresh_tray, which updates the menu line, tooltip and icon kind, then sends the
 * notices and the "view" event. The animation is not driven from there: refresh_tray only leaves
 * the kind and the start of the spell in Host, and tray_animation_step reads them at its next tick
 * and clears the start once the animation is over.
 */
#include "core/tray_status.hpp"

#include <algorithm>

#include <QList>
#include <QString>

#include "core/notify.hpp"
#include "core/reconnect.hpp"
#include "core/view.hpp"

namespace tolvane::desktop {

using engine::SyncState;

void apply_folder_status(App& app, engine::Status status) {
  auto all = app.host().statuses.with([&](auto& statuses) {
    // Copied first: the status is moved into the map, so its own folder field cannot serve as the
    // key.
    std::string folder = status.folder;
    statuses.insert_or_assign(std::move(folder), std::move(status));
    return statuses;  // a std::map: already in ascending order of folder id
  });
  refresh_tray(app, engine::aggregate_status(all));
}

std::string status_line(const std::optional<engine::Status>& status) {
  if (!status) return "⚪ Non configuré";
  // A needed login outranks whatever state the engine reports, here as in tray_kind.
  if (status->needs_login) return "🔴 Reconnexion nécessaire";
  switch (status->state) {
    case SyncState::UpToDate:
      return "🟢 À jour";
    case SyncState::Syncing:
      return "🔵 Synchronisation…";
    case SyncState::Blocked:
      return "🟠 " + status->last_error.value_or("Problème de synchro");
    case SyncState::Sleeping:
    case SyncState::Stopped:
      return "⏹ Arrêté";
    case SyncState::Paused:
      return "⏸ En pause";
  }
  return "⚪ Non configuré";
}

std::string cut_status_line(const std::string& line) {
  // Scalars of the decoded text, so that an accent or an emoji is never split.
  QList<uint> scalars = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).toUcs4();
  // Exactly 60 scalars stay whole; 61 become the first 60 and "…".
  if (scalars.size() <= static_cast<qsizetype>(kStatusLineLimit)) return line;
  QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()),
                                  static_cast<qsizetype>(kStatusLineLimit));
  return (cut + QStringLiteral("…")).toStdString();
}

TrayKind tray_kind(const std::optional<engine::Status>& status) {
  if (!status) return TrayKind::Idle;
  if (status->needs_login) return TrayKind::LoginNeeded;
  switch (status->state) {
    case SyncState::UpToDate:
      return TrayKind::UpToDate;
    case SyncState::Syncing:
      return TrayKind::Syncing;
    case SyncState::Paused:
      return TrayKind::Paused;
    case SyncState::Blocked:
      return TrayKind::Blocked;
    case SyncState::Sleeping:
    case SyncState::Stopped:
      return TrayKind::Idle;
  }
  return TrayKind::Idle;
}

std::vector<Notification> new_notifications(NotifyMemory& memory, const engine::Status& status) {
  std::vector<Notification> out;

  std::vector<const engine::RecentEvent*> conflicts;
  for (const auto& event : status.recent) {
    // With 100 remembered, events at 90, 105 and 110 give two notices and leave 110, so the same
    // list announces nothing next time.
    if (event.kind == engine::RecentKind::Conflict && event.ts > memory.last_conflict_ts) conflicts.push_back(&event);
  }
  if (!conflicts.empty()) {
    std::int64_t newest = (*std::ranges::max_element(conflicts, {}, &engine::RecentEvent::ts))->ts;
    if (newest > 0 || memory.last_conflict_ts > 0) {
      for (const auto* event : conflicts) {
        out.push_back({"⚠️ Conflit Tolvane",
                       "Fichier modifié des deux côtés. Votre version est gardée sous « " + event->path + " »."});
      }
    }
    memory.last_conflict_ts = newest;
  }

  if (status.state == SyncState::Blocked && status.last_error) {
    // The same text is announced once per blocked spell: the reset below forgets it as soon as a
    // status is not blocked, so an error that comes back is announced again.
    if (memory.last_error != status.last_error) out.push_back({"🟠 Problème de synchronisation", *status.last_error});
    memory.last_error = status.last_error;
  } else {
    memory.last_error.reset();
  }

  if (status.needs_login && !memory.needs_login) {
    out.push_back({"🔴 Tolvane déconnecté", "La session a expiré ou le compte a été désactivé. Reconnectez-vous."});
  }
  memory.needs_login = status.needs_login;
  return out;
}

void refresh_tray(App& app, std::optional<engine::Status> status) {
  Host& host = app.host();
  std::string line = status_line(status);
  // Only the menu line is cut; the tooltip gets the whole text.
  if (auto item = host.status_item.get()) item->set_text(cut_status_line(line));
  app.shell().set_tray_tooltip("Tolvane — " + line);

  TrayKind kind = tray_kind(status);
  TrayKind before = host.tray_state.exchange(kind);
  if (kind == TrayKind::Syncing) {
    SteadyTime now = app.clock().now();
    host.sync_started.with([&](auto& started) {
      // Later statuses of the same spell keep its first start, from which the minimum animation
      // time is counted.
      if (!started) started = now;
    });
  }
  if (kind != before) app.shell().tray_kind_changed();

  // The memory is updated under its lock; the notifications go out after it is released, so that
  // a slow notification service never holds a Host lock.
  std::vector<Notification> notices;
  if (status) notices = host.notified.with([&](NotifyMemory& memory) { return new_notifications(memory, *status); });
  for (const auto& n : notices) notify(app, n.title, n.body);

  host.status.set(status);
  app.shell().emit_event("view", fresh_view_json(app));

  // Tried again at each status that needs a login, unlike the notice, which goes out only when the
  // need appears.
  if (status && status->needs_login) {
    if (auto config = try_load_config()) {
      app.spawn([&app, config = std::move(*config)](std::stop_token) mutable { remote_wipe_task(app, std::move(config)); });
    } else {
      try_auto_reconnect(app);
    }
  }
}

std::string tray_image_name(TrayKind kind) {
  switch (kind) {
    case TrayKind::Idle:
      return "idle";
    case TrayKind::UpToDate:
      return "up-to-date";
    case TrayKind::Syncing:
      return "syncing";
    case TrayKind::Paused:
      return "paused";
    case TrayKind::Blocked:
      return "blocked";
    case TrayKind::LoginNeeded:
      return "login-needed";
  }
  return "idle";
}

TrayStep tray_animation_step(App& app, TrayAnimation& animation) {
  Host& host = app.host();
  TrayKind kind = host.tray_state.get();
  std::optional<SteadyTime> started = host.sync_started.get();
  SteadyTime now = app.clock().now();
  // A pass that ends after 400 ms goes on animating until 1200 ms after its start.
  bool animate = kind == TrayKind::Syncing || (started && (*started > now || now - *started < kMinAnimation));
  if (animate) {
    // Runs 1 to 7, then 0, and carries on from the last frame at the next spell.
    animation.frame = (animation.frame + 1) % 8;
    animation.shown = TrayKind::Syncing;
    return {"frame-" + std::to_string(animation.frame), true};
  }
  host.sync_started.set(std::nullopt);
  // An animation leaves Syncing in `shown`, so the first tick after it differs from the kind and
  // puts the static image back; later ticks change nothing.
  if (animation.shown == kind) return {};
  animation.shown = kind;
  return {tray_image_name(kind), false};
}

}  // namespace tolvane::desktop
