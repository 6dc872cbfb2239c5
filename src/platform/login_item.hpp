#pragma once
// Start at login: the program started with the single argument "--background".
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

}  // namespace tolvane::desktop
