#pragma once
// What the program does when the server refuses the login: ask the server whether this computer
// must be wiped, or sign in again with the remembered password. The status application calls
// these at every refresh that finds a refused login.
#include "core/app.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::desktop {

// Asks the server whether the device must be wiped, and wipes it or signs in again. Runs on a
// task of its own (the caller does not wait).
void remote_wipe_task(App& app, ClientConfig config);
// Signs in again with the remembered password (at most once every 300 s), else shows the
// settings window. Called when the configuration cannot be read.
void try_auto_reconnect(App& app);

}  // namespace tolvane::desktop
