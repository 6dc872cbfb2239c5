#pragma once
// The folder chooser on a Linux desktop: Qt's folder dialog, shown on the main thread.
#include <memory>

#include "platform/files.hpp"

namespace tolvane::desktop {

// Needs a QApplication; the caller's thread waits while the dialog is open on the main thread.
std::unique_ptr<FolderDialog> make_qt_folder_dialog();

}  // namespace tolvane::desktop
