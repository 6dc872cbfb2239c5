#pragma once
// Remembered passwords in the desktop's Secret Service (QtKeychain over libsecret), never in a
// plain file: QtKeychain's fallback to a settings file is off.
#include <memory>

#include "platform/credentials.hpp"

namespace tolvane::desktop {

// Needs the Qt application object; its jobs run on a thread of its own with an event loop. A call
// waits for its job at most kKeyringWait; a read without a waiting caller answers on that
// thread. Safe from any thread.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace tolvane::desktop
