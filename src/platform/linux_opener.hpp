#pragma once
// Opening addresses, files and folders on a Linux desktop, and showing an item in the file
// manager.
#include <memory>

#include "platform/opener.hpp"

namespace tolvane::desktop {

// xdg-open for http(s) addresses and local files only; the reveal asks the session's file
// manager (org.freedesktop.FileManager1.ShowItems) and, when none answers, opens the item's
// parent folder.
std::unique_ptr<Opener> make_xdg_opener();

}  // namespace tolvane::desktop
