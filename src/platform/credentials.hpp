#pragma once
// Remembered passwords, kept by the desktop's secret store, never in a plain file.
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/util/error.hpp"
#include "tolvane/util/utf8.hpp"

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

// A kept password counts only when it is text (UTF-8) and not empty.
inline bool usable_password(std::string_view password) { return !password.empty() && is_valid_utf8(password); }

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The password kept for this login on this server; none when nothing (or "") is kept.
  virtual Result<std::optional<std::string>> get_password(std::string_view server, std::string_view login) = 0;
  virtual Result<void> set_password(std::string_view server, std::string_view login, std::string_view password) = 0;
  virtual Result<void> delete_password(std::string_view server, std::string_view login) = 0;
  // Whether a usable password is kept (the settings page asks at every refresh; a store whose
  // reads are slow remembers the answer until its next change).
  virtual Result<bool> has_password(std::string_view server, std::string_view login) {
    auto kept = get_password(server, login);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return *kept && usable_password(**kept);
  }
};

}  // namespace tolvane::desktop
