#pragma once
// The program's own small state beside the client configuration: the application preferences
// "app.json", the remembered login "login.json" and the remembered password in the desktop's
// secret store. Nothing here fails towards its caller: a reader gets defaults (or nothing), a
// writer returns silently.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"

namespace tolvane::desktop {

// "app.json", in the order of its keys.
struct AppPrefs {
  bool show_in_dock = true;
  bool notifications = true;
  bool auto_update = true;
  std::string theme = "system";
  bool operator==(const AppPrefs&) const = default;
};

// "login.json": the remembered login of the sign-in form, in the order of its keys.
struct Prefs {
  std::string server;
  std::string login;
  std::string device;
  bool remember = true;
  bool operator==(const Prefs&) const = default;
};

// The theme of an "app.json" without one.
std::string default_theme();

// "app.json" of the configuration folder. Keys other than the four are ignored; a missing key
// takes its default alone; anything wrong with the file (not one JSON object, a value of the
// wrong type, a key given twice, text after the object) gives all four defaults.
AppPrefs load_app_prefs();
// Rewrites "app.json" in place, pretty, one key per line; failures are ignored.
void save_app_prefs(const AppPrefs& prefs);
// "login.json": all four keys are required; a missing, incomplete or damaged file reads as no
// remembered login (empty texts, `remember` true).
Prefs load_prefs();
void save_prefs(const Prefs& prefs);

// The file forms (tests and the writers above).
std::string app_prefs_json(const AppPrefs& prefs);
std::string prefs_json(const Prefs& prefs);
AppPrefs read_app_prefs(std::string_view text);
Prefs read_prefs(std::string_view text);

// The remembered password of a login on a server; none when the store has none, refuses, holds
// no valid text or an empty one. Logs nothing. No login has no password, and the store is not
// asked: on a fresh computer asking would start the desktop's secret service for nothing.
std::optional<std::string> get_password(CredentialStore& store, std::string_view server, std::string_view login);
// Whether get_password would find one, as far as the store knows now: never waits. When it does
// not know yet, the answer is false, a read starts, and `learned` runs once it is over.
bool has_password(CredentialStore& store, std::string_view server, std::string_view login,
                  std::function<void()> learned = {});
// Stores (or replaces) the password; a failure is logged as a warning and otherwise ignored.
void save_password(CredentialStore& store, std::string_view server, std::string_view login, std::string_view password);
// Removes the password; every failure, a missing item included, is ignored.
void delete_password(CredentialStore& store, std::string_view server, std::string_view login);

}  // namespace tolvane::desktop
