#include "core/commands/preferences.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/commands/answers.hpp"
#include "core/explorer.hpp"
#include "core/prefs.hpp"

namespace tolvane::desktop {

namespace {

using nlohmann::ordered_json;

// How long the notification service is given to say whether it may show notifications.
constexpr std::chrono::seconds kAuthorizationWait{3};

// The service's answer, or none when it gave none in time. The question runs on a thread of
// its own so that a service that hangs only leaves that thread behind.
std::optional<NotifyAuthorization> authorization_within(Notifier& notifier, std::chrono::seconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<NotifyAuthorization> answer;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, &notifier] {
      NotifyAuthorization a = notifier.authorization();
      std::lock_guard lock(shared->mutex);
      shared->answer = a;
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->mutex);
  shared->done.wait_for(lock, limit, [&] { return shared->answer.has_value(); });
  return shared->answer;
}

bool is_theme(const std::string& theme) { return theme == "dark" || theme == "light" || theme == "system"; }

// The System Settings pane of each permission. The opener of this desktop takes web addresses
// only, so it refuses them, and that refusal is ignored: there is no such pane here.
std::string_view pane_for(const std::string& what) {
  if (what == "notifications") {
    return "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=io.haldor.tolvane.desktop";
  }
  if (what == "finder") {
    return "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier=com.apple.FinderSync";
  }
  return "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
}

CommandResult get_permissions(App& app, const Caller&, const CommandArgs&) {
  return permissions_json(check_permissions(app));
}

CommandResult open_permission(App& app, const Caller&, const CommandArgs& args) {
  const std::string& what = args.text(0);
  // Not told yet whether notifications may be shown: that question is the whole answer, no pane
  // opens. The freedesktop service has no authorisation to ask the user for (it shows
  // notifications whenever it runs), so here nothing more is asked.
  bool asking = what == "notifications" && !check_permissions(app).notifications.has_value();
  if (!asking) (void)app.platform().opener->open_url(pane_for(what));
  return permissions_json(check_permissions(app));
}

CommandResult set_theme(App& app, const Caller&, const CommandArgs& args) {
  const std::string& theme = args.text(0);
  if (!is_theme(theme)) return ordered_json(nullptr);
  AppPrefs prefs = load_app_prefs();
  if (prefs.theme == theme) return ordered_json(nullptr);
  prefs.theme = theme;
  save_app_prefs(prefs);
  apply_theme(app);
  return ordered_json(nullptr);
}

CommandResult set_autostart(App& app, const Caller&, const CommandArgs& args) {
  auto& item = *app.platform().login_item;
  auto changed = args.boolean(0) ? item.enable() : item.disable();
  if (!changed) return error_text(changed.error());
  return view_answer(app);
}

CommandResult set_app_prefs(App& app, const Caller&, const CommandArgs& args) {
  AppPrefs prefs = load_app_prefs();
  prefs.show_in_dock = args.boolean(0);
  prefs.notifications = args.boolean(1);
  prefs.auto_update = args.boolean(2);
  if (const auto& theme = args.optional_text(3); theme && is_theme(*theme)) prefs.theme = *theme;
  save_app_prefs(prefs);
  apply_theme(app);
  // Linux has no Dock: the activation policy has nothing to change.
  if (prefs.show_in_dock) app.shell().show_main_window();
  return view_answer(app);
}

}  // namespace

Permissions check_permissions(App& app) {
  Permissions p;
  if (app.platform().extension) p.finder = app.platform().extension->enabled();
  if (app.platform().notifier) {
    auto answer = authorization_within(*app.platform().notifier, kAuthorizationWait);
    if (answer == NotifyAuthorization::Authorized) p.notifications = true;
    if (answer == NotifyAuthorization::Denied) p.notifications = false;
  }
  return p;
}

ordered_json permissions_json(const Permissions& permissions) {
  auto value = [](std::optional<bool> b) { return b ? ordered_json(*b) : ordered_json(nullptr); };
  ordered_json o = ordered_json::object();
  o["finder"] = value(permissions.finder);
  o["notifications"] = value(permissions.notifications);
  return o;
}

void register_preference_commands(CommandBodies& bodies) {
  bodies.emplace("get_permissions", get_permissions);
  bodies.emplace("open_permission", open_permission);
  bodies.emplace("set_theme", set_theme);
  bodies.emplace("set_autostart", set_autostart);
  bodies.emplace("set_app_prefs", set_app_prefs);
}

}  // namespace tolvane::desktop
