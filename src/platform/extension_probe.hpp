#pragma once
// Whether the program's file-manager extension is there to badge the synchronised files.
#include <optional>

namespace tolvane::desktop {

class ExtensionProbe {
 public:
  virtual ~ExtensionProbe() = default;
  // True when the extension is installed where the file manager loads it; none when that
  // cannot be told (it is not installed, or the file manager is not there).
  virtual std::optional<bool> enabled() = 0;
};

}  // namespace tolvane::desktop
