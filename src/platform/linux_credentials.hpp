#pragma once
// Remembered passwords in the desktop's Secret Service (QtKeychain over libsecret), never in a
// plain file: QtKeychain's fallback to a settings file is off.
#include <memory>

#include "platform/credentials.hpp"

namespace tolvane::desktop {

// Needs the Qt application object; its jobs run on a thread of its own with an event loop, and
// each call waits there for its job. Safe from any thread but that one.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace tolvane::desktop
