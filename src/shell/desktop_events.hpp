#pragma once
// What the program hears from the desktop session: links of the "tolvane" scheme, sleep, wake,
// power-off and screen lock.
namespace tolvane::desktop {

class App;
class QtShell;

// Links of the "tolvane" scheme opened while the program runs reach the share action.
void listen_deep_links(App& app, QtShell& shell);
// Sleep, wake, power-off and screen-lock observers. Main thread.
void watch_power_events(App& app, QtShell& shell);

}  // namespace tolvane::desktop
