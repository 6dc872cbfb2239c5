#include "core/commands/sign_in.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <QString>

#include "core/account.hpp"
#include "core/commands/answers.hpp"
#include "core/explorer.hpp"
#include "core/commands/sign_in_addresses.hpp"
#include "core/commands/sync_control.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string unicode_lower(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string insert_name(const std::string& pattern, const std::string& name) {
  std::string out = pattern;
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

// The configuration the sign-in starts from: "client.json", else the one kept at sign-out.
std::optional<ClientConfig> previous_config() {
  if (auto current = load_config()) return std::move(*current);
  return load_logged_out_config();
}

CommandResult login(const SignInAddresses& addresses, App& app, const CommandArgs& args) {
  std::string device(trim_unicode_space(args.text(3)));
  if (device.empty()) device = default_device();
  const std::string server = sign_in_address(args.text(0), addresses);
  const std::string login_name(trim_unicode_space(args.text(1)));
  const bool remember = args.boolean(4);

  std::string password = args.text(2);  // exactly as typed: spaces at its ends are part of it
  if (password.empty()) {
    // Signing in is the user's retry: what the store answered before (a dismissed unlock, a
    // keyring that did not answer) is asked again, once, within the store's bound.
    app.platform().credentials->forget(server, login_name);
    auto kept = get_password(*app.platform().credentials, server, login_name);
    if (!kept) return std::unexpected(std::string("mot de passe manquant"));
    password = std::move(*kept);
  }

  auto client = new_api_client(server, std::nullopt);
  if (!client) return error_text(client.error());

  std::optional<ClientConfig> previous = previous_config();
  std::optional<std::string> reused_device;
  if (previous && previous->server == server && previous->device_id) reused_device = previous->device_id;

  LoginRequest request;
  request.login = login_name;
  request.password = password;
  request.device_name = device;
  request.device_id = reused_device;
  request.web = false;
  auto answer = post_login(*client, request);
  if (!answer) return error_text(answer.error());

  // A configuration without a device id starts no engine: rather than show a connected view
  // that cannot synchronise, keep the id this server already gave this computer, or refuse.
  std::optional<std::string> device_id = answer->device_id ? answer->device_id : reused_device;
  if (!device_id) {
    return std::unexpected(std::string(
        "le serveur n'a pas attribué d'identifiant à ce poste : connexion impossible, rien n'a été changé"));
  }

  ClientConfig config;
  config.server = server;
  config.login = answer->user.login;
  config.token = answer->token;
  config.device_id = std::move(device_id);
  config.instance_id = answer->instance_id;
  config.device_name = device;
  if (previous) {
    bool same_place = previous->instance_id == answer->instance_id &&
                      equal_ignoring_ascii_case(previous->login, answer->user.login);
    if (same_place) config.folders = previous->folders;
    config.full_interval_secs = previous->full_interval_secs;
    config.paused_since = previous->paused_since;
    config.excludes = previous->excludes;
  } else {
    config.full_interval_secs = 300;
    config.excludes = default_excludes();
  }
  // The server's answer is in: from here to the restart no other change of the configuration
  // interleaves (the request itself holds nothing, however long the server takes).
  std::unique_lock changes(app.config_changes());
  if (auto saved = save_config(config); !saved) return error_text(saved.error());
  // The explorer was signed in for the previous account: it goes with its session.
  if (!previous || previous->server != config.server || previous->login != config.login) close_explorer(app);
  if (remember) {
    save_prefs(Prefs{server, login_name, device, true});
  } else {
    save_prefs(Prefs{"", "", "", false});
  }
  // Signing in always turns start at login on; whether that works changes nothing here.
  (void)app.platform().login_item->enable();
  start_sync(app);
  changes.unlock();

  // The secret store may take its time (an unlock prompt): never while the configuration is held.
  auto& store = *app.platform().credentials;
  if (remember) {
    save_password(store, server, login_name, password);
  } else {
    delete_password(store, server, login_name);
  }
  // The tray's account lines show the new account; the server's answers hold no change of the
  // configuration.
  refresh_account(app, app.stopping());
  return view_answer(app);
}

}  // namespace

SignInAddresses built_in_addresses() { return {TOLVANE_DEFAULT_INSTANCE, TOLVANE_CUSTOMER_ADDRESS}; }

std::string sign_in_address(std::string_view typed, const SignInAddresses& addresses) {
  std::string text(trim_unicode_space(typed));
  std::string address;
  if (text.find("://") != std::string::npos) {
    address = text;
  } else if (text.find_first_of(".:") != std::string::npos) {
    address = "https://" + text;
  } else {
    std::string name = unicode_lower(text);
    address = name == "tolvane" || name == "haldor" ? addresses.default_instance
                                                    : insert_name(addresses.customer_pattern, name);
  }
  return normalize_server(address);
}

CommandBody make_login_command(SignInAddresses addresses) {
  return [addresses = std::move(addresses)](App& app, const Caller&, const CommandArgs& args) {
    return login(addresses, app, args);
  };
}

void register_sign_in_commands(CommandBodies& bodies) { bodies.emplace("login", make_login_command(built_in_addresses())); }

}  // namespace tolvane::desktop
