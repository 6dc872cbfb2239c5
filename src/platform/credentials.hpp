#pragma once
// Remembered passwords, kept by the desktop's secret store, never in a plain file.
//
// A secret store may take long to answer or never answer: a locked keyring asks the user to
// unlock it, and a prompt nobody sees lasts for ever. So every call of a store is bounded (its
// implementation gives up after kKeyringWait with "trousseau indisponible"), and the store
// remembers what it learned of each login, a failed read as much as a found password, until the
// program changes that login's item or is asked to try again (`forget`): a dismissed prompt is
// not asked again at every refresh of the settings page.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/util/error.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

// The service under which every password of the program is kept.
inline constexpr std::string_view kKeychainService = "io.haldor.tolvane";
// How long one call of the secret store may take before it counts as failed.
inline constexpr std::chrono::seconds kKeyringWait{5};
// The error of a store that did not answer in time.
inline constexpr std::string_view kKeyringUnavailable = "trousseau indisponible";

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
  using ReadOutcome = Result<std::optional<std::string>>;

  virtual ~CredentialStore() = default;

  // The password kept for this login on this server; none when nothing (or "") is kept. A login
  // whose last read failed, or that is known to have nothing, is not asked again: the failure
  // (or the absence) is answered at once.
  ReadOutcome get_password(std::string_view server, std::string_view login);
  Result<void> set_password(std::string_view server, std::string_view login, std::string_view password);
  Result<void> delete_password(std::string_view server, std::string_view login);
  // Whether a usable password is kept; asks the store (bounded) only when nothing is known.
  Result<bool> has_password(std::string_view server, std::string_view login);
  // Whether a usable password is kept, as far as is known now: never waits. When nothing is
  // known yet, a read starts and none is answered; `learned` then runs once the read is over,
  // on whichever thread finished it (not when the answer was ready before this returned).
  std::optional<bool> known_password(std::string_view server, std::string_view login, std::function<void()> learned);
  // Forgets what is known of this login: the next call asks the store again.
  void forget(std::string_view server, std::string_view login);

 protected:
  // The store itself. Each call gives up after kKeyringWait with kKeyringUnavailable.
  virtual ReadOutcome read_secret(std::string_view server, std::string_view login) = 0;
  virtual Result<void> write_secret(std::string_view server, std::string_view login, std::string_view password) = 0;
  virtual Result<void> remove_secret(std::string_view server, std::string_view login) = 0;
  // The read without a waiting caller: `done` runs once, on any thread (by default here, now).
  virtual void read_secret_async(std::string_view server, std::string_view login,
                                 std::function<void(ReadOutcome)> done) {
    done(read_secret(server, login));
  }

 private:
  enum class Known { Kept, Missing, Failed };
  struct Memory {
    std::optional<Known> known;
    std::uint64_t changes = 0;  // of this login's item, through this store (a read started before one is stale)
    bool reading = false;       // a read without a waiting caller runs
    std::vector<std::function<void()>> learned;
  };
  static Known known_of(const ReadOutcome& outcome);
  // Under the lock: records what a read started at `changes` found, unless the item changed since.
  void remember(Memory& memory, std::uint64_t changes, const ReadOutcome& outcome);
  void changed(const std::string& account, std::optional<Known> known);

  std::mutex mutex_;
  std::map<std::string, Memory> memory_;  // by account
};

}  // namespace tolvane::desktop
