#include "core/commands/sign_out.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/account.hpp"
#include "core/commands/answers.hpp"
#include "core/explorer.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "core/tray_status.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::desktop {

namespace {

// The server is told, but not waited for longer than this: a server that accepts the
// connection and never answers must not hold the sign-out (and every change of the
// configuration behind it) for ever.
constexpr std::chrono::seconds kLogoutWait{10};

void tell_server(const ClientConfig& config) {
  auto client = new_api_client(config.server, config.token);
  if (!client) return;
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, done, kLogoutWait, [] { return false; });
    if (!done.stop_requested()) give_up.request_stop();
  });
  (void)post_logout(*client, give_up.get_token());  // whatever happens, the sign-out goes on
}

CommandResult logout(App& app, const Caller&, const CommandArgs&) {
  std::unique_lock changes(app.config_changes());
  stop_sync(app);
  // The file manager stops showing the folders of an account that is no longer signed in.
  prune_badge_files({});
  // No page of the explorer keeps the session of the account that leaves.
  close_explorer(app);
  if (auto config = load_config()) tell_server(*config);

  if (auto config = load_config()) {
    config->token.clear();
    auto dir = config_dir();
    if (!dir) return error_text(dir.error());
    auto text = write_client_config(*config);
    if (!text) return error_text(text.error());
    (void)write_file(*dir / "client.logged-out.json", *text);
  }
  if (auto removed = remove_config_files(); !removed) return error_text(removed.error());

  Prefs saved = load_prefs();
  delete_password(*app.platform().credentials, saved.server, saved.login);
  refresh_tray(app, std::nullopt);
  changes.unlock();
  refresh_account(app, app.stopping());  // the texts of a computer that is not configured
  return view_answer(app);
}

}  // namespace

void register_sign_out_commands(CommandBodies& bodies) { bodies.emplace("logout", logout); }

}  // namespace tolvane::desktop
