#pragma once
// The desktop's notification service.
#include <string>

#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// Whether notifications may be shown: the service answered and may show them, refused, or did
// not answer (in time).
enum class NotifyAuthorization { Authorized, Denied, NotDetermined };

struct Notice {
  std::string id;     // "tolvane-{nanoseconds}"
  std::string title;
  std::string body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifyAuthorization authorization() = 0;
  // Shows the notice at once with the default sound.
  virtual Result<void> deliver(const Notice& notice) = 0;
};

}  // namespace tolvane::desktop
