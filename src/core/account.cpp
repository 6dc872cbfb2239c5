#include "core/account.hpp"

namespace tolvane::desktop {

void spawn_account_loop(App&) {}

}  // namespace tolvane::desktop
