#include "core/prefs.hpp"

namespace tolvane::desktop {

AppPrefs load_app_prefs() { return {}; }

}  // namespace tolvane::desktop
