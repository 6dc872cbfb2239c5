#pragma once
// Remembered passwords, kept by the desktop's secret store, never in a plain file.
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// The service under which every password of the program is kept.
inline constexpr std::string_view kKeychainService = "io.haldor.tolvane";

// The account of one login on one server: "{login}@{server}", both as given (no trimming, no
// change of case), so that two spellings of a server are two items.
inline std::string keychain_account(std::string_view server, std::string_view login) {
  std::string account(login);
  account += '@';
  account += server;
  return account;
}

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The password kept for this login on this server; none when nothing (or "") is kept.
  virtual Result<std::optional<std::string>> get_password(std::string_view server, std::string_view login) = 0;
  virtual Result<void> set_password(std::string_view server, std::string_view login, std::string_view password) = 0;
  virtual Result<void> delete_password(std::string_view server, std::string_view login) = 0;
};

}  // namespace tolvane::desktop
