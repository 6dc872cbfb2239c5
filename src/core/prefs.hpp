#pragma once
// The application preferences "app.json" and the remembered login "login.json".
#include <string>

namespace tolvane::desktop {

struct AppPrefs {
  bool show_in_dock = true;
  bool notifications = true;
  bool auto_update = true;
  std::string theme = "system";
};

// "app.json"; its defaults when it is missing or cannot be read.
AppPrefs load_app_prefs();

}  // namespace tolvane::desktop
