/*
 * Loads and saves two small JSON records in the configuration folder and passes password requests
 * to the credential store. Reading goes from file to text to a table of fields that fills the
 * record, and a failure at any of these stages ends in a default-built record. Writing builds the
 * JSON in key order and overwrites the file. Nothing is cached here, so each load reads the disk
 * again.
 */
#include "core/prefs.hpp"

#include <filesystem>

#include "tolvane/config/config.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

constexpr const char* kAppPrefsFile = "app.json";
constexpr const char* kPrefsFile = "login.json";

// The member is a template argument, so each instantiation is a plain function that a constexpr
// table can hold, with no captured state.
template <class T, bool T::*M>
Result<void> read_flag(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.boolean());
  return {};
}

template <class T, std::string T::*M>
Result<void> read_text(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.string());
  return {};
}

// The keys are spelled here and again in app_prefs_json; a new preference needs both, or it will
// not survive a save and a load. Optional leaves an absent key at its member initializer:
// {"theme":"dark"} keeps the three flags true.
constexpr json::Field<AppPrefs> kAppPrefsFields[] = {
    {"show_in_dock", json::Presence::Optional, read_flag<AppPrefs, &AppPrefs::show_in_dock>},
    {"notifications", json::Presence::Optional, read_flag<AppPrefs, &AppPrefs::notifications>},
    {"auto_update", json::Presence::Optional, read_flag<AppPrefs, &AppPrefs::auto_update>},
    {"theme", json::Presence::Optional, read_text<AppPrefs, &AppPrefs::theme>},
};

// One absent key rejects the whole record, so {"server":"s"} loads with an empty server too, and
// the empty login then stops get_password before it reaches the store.
constexpr json::Field<Prefs> kPrefsFields[] = {
    {"server", json::Presence::Required, read_text<Prefs, &Prefs::server>},
    {"login", json::Presence::Required, read_text<Prefs, &Prefs::login>},
    {"device", json::Presence::Required, read_text<Prefs, &Prefs::device>},
    {"remember", json::Presence::Required, read_flag<Prefs, &Prefs::remember>},
};

// One JSON object with nothing but white space after it, or the record's defaults.
template <class T>
T read_or_default(std::string_view text, std::span<const json::Field<T>> fields, std::string_view expected) {
  // A failed parse drops the values already read rather than returning a half-filled record.
  auto value = json::read_document<T>(text, [&](json::Reader& r) { return json::read_object<T>(r, fields, expected); });
  return value ? std::move(*value) : T{};
}

// No configuration folder, an unreadable file and bad text look the same to the caller: each gives
// T{}.
template <class T>
T load_or_default(const char* name, T (*read)(std::string_view)) {
  auto dir = config_dir();
  if (!dir) return T{};
  auto text = read_file(*dir / name);
  if (!text) return T{};
  return read(*text);
}

// In place: the file is small and a torn write only brings the defaults back.
void save_in_place(const char* name, const std::string& text) {
  auto dir = config_dir();
  if (!dir) return;
  (void)write_file(*dir / name, text);
}

}  // namespace

std::string default_theme() { return "system"; }

std::string app_prefs_json(const AppPrefs& prefs) {
  json::Ordered doc;
  doc["show_in_dock"] = prefs.show_in_dock;
  doc["notifications"] = prefs.notifications;
  doc["auto_update"] = prefs.auto_update;
  doc["theme"] = json::text(prefs.theme);
  return json::dump_pretty(doc);
}

std::string prefs_json(const Prefs& prefs) {
  json::Ordered doc;
  doc["server"] = json::text(prefs.server);
  doc["login"] = json::text(prefs.login);
  doc["device"] = json::text(prefs.device);
  doc["remember"] = prefs.remember;
  return json::dump_pretty(doc);
}

AppPrefs read_app_prefs(std::string_view text) {
  return read_or_default<AppPrefs>(text, kAppPrefsFields, "struct AppPrefs");
}

Prefs read_prefs(std::string_view text) { return read_or_default<Prefs>(text, kPrefsFields, "struct Prefs"); }

AppPrefs load_app_prefs() { return load_or_default<AppPrefs>(kAppPrefsFile, read_app_prefs); }
void save_app_prefs(const AppPrefs& prefs) { save_in_place(kAppPrefsFile, app_prefs_json(prefs)); }
Prefs load_prefs() { return load_or_default<Prefs>(kPrefsFile, read_prefs); }
void save_prefs(const Prefs& prefs) { save_in_place(kPrefsFile, prefs_json(prefs)); }

std::optional<std::string> get_password(CredentialStore& store, std::string_view server, std::string_view login) {
  if (login.empty()) return std::nullopt;
  auto found = store.get_password(server, login);
  // The order matters: the store failed, it has no entry, the entry is not usable. Each test makes
  // the next dereference valid.
  if (!found || !*found || !usable_password(**found)) return std::nullopt;
  return std::move(**found);
}

bool has_password(CredentialStore& store, std::string_view server, std::string_view login,
                  std::function<void()> learned) {
  // An empty login returns without starting a read, so `learned` is not run on this path.
  if (login.empty()) return false;
  return store.known_password(server, login, std::move(learned)).value_or(false);
}

void save_password(CredentialStore& store, std::string_view server, std::string_view login, std::string_view password) {
  if (auto saved = store.set_password(server, login, password); !saved) {
    logger("remember")->warn("mot de passe non enregistré dans le coffre : {}", saved.error().render_full());
  }
}

void delete_password(CredentialStore& store, std::string_view server, std::string_view login) {
  (void)store.delete_password(server, login);
}

}  // namespace tolvane::desktop
