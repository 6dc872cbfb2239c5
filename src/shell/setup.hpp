#pragma once

namespace tolvane::desktop {

class App;
class QtShell;

// Runs once on the main thread as soon as the event loop runs: builds the menus and the tray,
// starts the background work and synchronisation, and shows the settings window unless the
// program was started at login on a configured computer.
void setup(App& app, QtShell& shell);

}  // namespace tolvane::desktop
