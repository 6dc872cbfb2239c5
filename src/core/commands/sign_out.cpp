#include "core/commands/sign_out.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "core/account.hpp"
#include "core/commands/answers.hpp"
#include "core/explorer.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "core/time_limit.hpp"
#include "core/tray_status.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::desktop {

namespace {

// The server is told, but not waited for longer than this: a server that accepts the
// connection and never answers must not hold the sign-out for ever.
constexpr std::chrono::seconds kLogoutWait{10};

void tell_server(App& app, const ClientConfig& config) {
  auto client = new_api_client(config.server, config.token);
  if (!client) return;
  TimeLimit limit(kLogoutWait, app.stopping());
  (void)post_logout(*client, limit.token());  // whatever happens, the sign-out goes on
}

CommandResult logout(App& app, const Caller&, const CommandArgs&) {
  std::unique_lock changes(app.config_changes());
  stop_sync(app);
  // The file manager stops showing the folders of an account that is no longer signed in.
  prune_badge_files({});
  // No page of the explorer keeps the session of the account that leaves.
  close_explorer(app);
  std::optional<ClientConfig> leaving = try_load_config();
  if (leaving) {
    ClientConfig kept = *leaving;
    kept.token.clear();
    auto dir = config_dir();
    if (!dir) return error_text(dir.error());
    auto text = write_client_config(kept);
    if (!text) return error_text(text.error());
    (void)write_file(*dir / "client.logged-out.json", *text);
  }
  if (auto removed = remove_config_files(); !removed) return error_text(removed.error());
  changes.unlock();

  // The server and the secret store are told once the configuration is free again: neither may
  // hold a restart, the pause or Quit while it takes its time.
  if (leaving) tell_server(app, *leaving);
  Prefs saved = load_prefs();
  delete_password(*app.platform().credentials, saved.server, saved.login);
  refresh_tray(app, std::nullopt);
  refresh_account(app, app.stopping());  // the texts of a computer that is not configured
  return view_answer(app);
}

}  // namespace

void register_sign_out_commands(CommandBodies& bodies) { bodies.emplace("logout", logout); }

}  // namespace tolvane::desktop
