#include "core/prefs.hpp"

namespace tolvane::desktop {

AppPrefs load_app_prefs() { return {}; }
void save_app_prefs(const AppPrefs&) {}
Prefs load_prefs() { return {}; }
void save_prefs(const Prefs&) {}

}  // namespace tolvane::desktop
