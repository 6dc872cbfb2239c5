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

// The remembered login of the sign-in form.
struct Prefs {
  std::string server;
  std::string login;
  std::string device;
  bool remember = true;
};

// "app.json"; its defaults when it is missing or cannot be read.
AppPrefs load_app_prefs();
// Failures to write are ignored.
void save_app_prefs(const AppPrefs& prefs);
// "login.json"; empty texts with `remember` true when it is missing or incomplete.
Prefs load_prefs();
void save_prefs(const Prefs& prefs);

}  // namespace tolvane::desktop
