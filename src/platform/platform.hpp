#pragma once
// Every facility of the desktop the program uses, one interface each. The program gets the Linux
// implementations (make_linux_platform); the core's tests get fakes that record what they were
// asked (platform/fake.hpp).
#include <memory>

#include "platform/credentials.hpp"
#include "platform/extension_probe.hpp"
#include "platform/files.hpp"
#include "platform/login_item.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace tolvane::desktop {

struct Platform {
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<LoginItem> login_item;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Trash> trash;
  std::unique_ptr<FolderDialog> folder_dialog;
  std::unique_ptr<FolderIcon> folder_icon;
  std::unique_ptr<ExtensionProbe> extension;
};

// The session's real services. Must be called on the main thread once the Qt application exists.
Platform make_linux_platform();

}  // namespace tolvane::desktop
