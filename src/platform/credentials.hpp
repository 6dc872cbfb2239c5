#pragma once
// Remembered passwords, kept by the desktop's secret store, never in a plain file.
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The password kept for this login on this server; none when nothing (or "") is kept.
  virtual Result<std::optional<std::string>> get_password(std::string_view server, std::string_view login) = 0;
  virtual Result<void> set_password(std::string_view server, std::string_view login, std::string_view password) = 0;
  virtual Result<void> delete_password(std::string_view server, std::string_view login) = 0;
};

}  // namespace tolvane::desktop
