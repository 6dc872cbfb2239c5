#pragma once
// What follows a refused login: the server is asked whether an administrator ordered this
// computer to be wiped; when it did, the synchronised files it knows of, the trash folder and the
// configuration are removed; otherwise the program signs in again by itself with the remembered
// password, at most once every 300 s, or shows the settings window.
#include <chrono>
#include <string>

#include "core/app.hpp"
#include "core/prefs.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/records/account.hpp"

namespace tolvane::desktop {

// The least spacing of two automatic sign-ins, on the monotonic clock.
inline constexpr std::chrono::seconds kReconnectSpacing{300};

// The status application calls these at every refresh that finds the login refused: the wipe
// check on a task of its own with the configuration when it can be read, else the sign-in.

// The wipe check and, when ordered, the wipe; any other outcome ends in try_auto_reconnect. One
// at a time: every folder's engine reports the refusal, and a check that starts while another
// runs leaves the outcome to it, so that a wipe runs once, is reported once and is announced
// once with the whole count. A check whose configuration is gone by the time it runs (a wipe
// just removed it) only tries the sign-in.
void remote_wipe_task(App& app, ClientConfig config);
// Signs in again in the background when a password is remembered and the last attempt is 300 s
// old or more; otherwise shows the settings window. The instant is recorded at every attempt
// that is not too soon, password or not. Runs on the caller's thread.
void try_auto_reconnect(App& app);
// The sign-in with the remembered login and password; on success the new configuration is saved
// and synchronisation started, on failure the settings window is shown.
void auto_reconnect_task(App& app, const Prefs& prefs, const std::string& password);

// The configuration made by an automatic sign-in, from the previous one (when any).
ClientConfig reconnected_config(const std::string& server, const Prefs& prefs, const LoginResponse& answer,
                                const std::optional<ClientConfig>& previous);

}  // namespace tolvane::desktop
