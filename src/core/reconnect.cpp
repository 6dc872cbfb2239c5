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

// The configuration as it reads now ("client.json", else the one kept at sign-out), and its
// file text, to tell later whether anything changed it.
struct Previous {
  std::optional<ClientConfig> config;
  std::optional<std::string> text;
};

Previous read_previous() {
  Previous previous;
  previous.config = try_load_config();
  if (!previous.config) previous.config = load_logged_out_config();
  if (previous.config) {
    if (auto text = write_client_config(*previous.config)) previous.text = std::move(*text);
  }
  return previous;
}

Result<void> sign_in_again(App& app, const Prefs& prefs, const std::string& password) {
  std::string server = normalize_server(prefs.server);
  TRY_ASSIGN(ApiClient client, new_api_client(server, std::nullopt));
  // The configuration is held only to read it and to commit the new one: the server may take
  // its time over the sign-in while restarts, the pause and Quit go on.
  Previous previous = [&] {
    std::lock_guard changes(app.config_changes());
    return read_previous();
  }();

  LoginRequest request;
  request.login = prefs.login;
  request.password = password;
  request.device_name = prefs.device;
  const auto& before = previous.config;
  if (before && before->server == server && before->device_id) request.device_id = before->device_id;
  TRY_ASSIGN(LoginResponse answer, post_login(client, request, app.stopping()));

  std::lock_guard changes(app.config_changes());
  // A sign-in, a sign-out or another change made meanwhile is the user's: it stands.
  if (read_previous().text != previous.text) return fail(std::string("la configuration a changé pendant la connexion"));
  TRY(save_config(reconnected_config(server, prefs, answer, before)));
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

  // The local wipe holds the configuration; the report to the server comes after it, without
  // it, so that a server that does not answer holds no restart, pause or Quit.
  Result<std::uint64_t> wiped = [&]() -> Result<std::uint64_t> {
    std::lock_guard changes(app.config_changes());
    TRY_ASSIGN(std::uint64_t count, engine::wipe_folders(config));
    TRY(engine::wipe_configuration(count));
    return count;
  }();
  if (!wiped) return try_auto_reconnect(app);
  (void)post_wiped(*client, app.stopping());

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
