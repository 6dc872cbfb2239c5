#include "core/reconnect.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/notify.hpp"
#include "core/supervision.hpp"
#include "core/tray_status.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/engine/wipe.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// True when an automatic sign-in may start now; records the instant when it may.
bool reconnect_allowed(App& app) {
  SteadyTime now = app.clock().now();
  return app.host().last_reconnect.with([&](std::optional<SteadyTime>& last) {
    if (last && (now < *last || now - *last < kReconnectSpacing)) return false;
    last = now;
    return true;
  });
}

Result<void> sign_in_again(App& app, const Prefs& prefs, const std::string& password) {
  std::string server = normalize_server(prefs.server);
  TRY_ASSIGN(ApiClient client, new_api_client(server, std::nullopt));
  std::lock_guard changes(app.config_changes());
  std::optional<ClientConfig> previous = try_load_config();
  if (!previous) previous = load_logged_out_config();

  LoginRequest request;
  request.login = prefs.login;
  request.password = password;
  request.device_name = prefs.device;
  if (previous && previous->server == server && previous->device_id) request.device_id = previous->device_id;
  TRY_ASSIGN(LoginResponse answer, post_login(client, request, app.stopping()));
  TRY(save_config(reconnected_config(server, prefs, answer, previous)));
  return {};
}

}  // namespace

ClientConfig reconnected_config(const std::string& server, const Prefs& prefs, const LoginResponse& answer,
                                const std::optional<ClientConfig>& previous) {
  ClientConfig config;
  config.server = server;
  config.login = answer.user.login;
  config.token = answer.token;
  config.instance_id = answer.instance_id;
  config.device_id = answer.device_id;
  config.device_name = prefs.device;
  if (previous) {
    // The folders belong to one account on one server instance.
    if (previous->instance_id == answer.instance_id && same_ascii_case_insensitive(previous->login, answer.user.login))
      config.folders = previous->folders;
    config.full_interval_secs = previous->full_interval_secs;
    config.paused_since = previous->paused_since;
    config.excludes = previous->excludes;
  }
  return config;
}

void auto_reconnect_task(App& app, const Prefs& prefs, const std::string& password) {
  if (auto done = sign_in_again(app, prefs, password); !done) {
    logger("reconnect")->warn("reconnexion automatique impossible : {}", done.error().render_plain());
    app.shell().show_main_window();
    return;
  }
  logger("reconnect")->info("reconnexion automatique réussie");
  start_sync(app);
}

void try_auto_reconnect(App& app) {
  Prefs prefs = load_prefs();
  std::optional<std::string> password;
  if (prefs.remember) password = get_password(*app.platform().credentials, prefs.server, prefs.login);
  bool allowed = reconnect_allowed(app);
  if (password && allowed) {
    app.spawn([&app, prefs, password = std::move(*password)](std::stop_token) {
      auto_reconnect_task(app, prefs, password);
    });
    return;
  }
  app.shell().show_main_window();
}

namespace {

// Asks the server; wipes when it says so, or signs in again.
void wipe_check(App& app, const ClientConfig& config) {
  auto client = new_api_client(config.server, config.token);
  if (!client) return try_auto_reconnect(app);
  auto ordered = fetch_wipe(*client, app.stopping());
  if (!ordered || !*ordered) return try_auto_reconnect(app);

  Result<std::uint64_t> wiped = [&] {
    std::lock_guard changes(app.config_changes());
    return engine::wipe_device(config, *client);
  }();
  if (!wiped) return try_auto_reconnect(app);

  stop_sync(app);
  Prefs prefs = load_prefs();
  delete_password(*app.platform().credentials, prefs.server, prefs.login);
  notify(app, "Tolvane retiré de ce poste",
         fmt::format("À la demande de l'administrateur, {} fichier(s) synchronisé(s) ont été retirés de cet ordinateur.",
                     *wiped));
  refresh_tray(app, std::nullopt);
  app.shell().show_main_window();
}

}  // namespace

void remote_wipe_task(App& app, ClientConfig config) {
  bool first = app.host().wipe_running.with([](bool& running) { return !std::exchange(running, true); });
  if (!first) return;
  if (try_load_config()) {
    wipe_check(app, config);
  } else {
    try_auto_reconnect(app);
  }
  app.host().wipe_running.set(false);
}

}  // namespace tolvane::desktop
