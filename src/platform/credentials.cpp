/*
 * Answers questions about passwords from a memory kept per account, and goes to the secret store
 * when that memory is not enough. The mutex guards the memory but is released while the store
 * works and while callbacks run. An item can change in that gap, so a read first notes the
 * account's change counter, and its result is recorded only if the counter still matches; writes,
 * removals and forget all raise it. The memory holds whether a password is kept, not its text.
 */
#include "platform/credentials.hpp"

#include <memory>
#include <utility>

namespace tolvane::desktop {

CredentialStore::Known CredentialStore::known_of(const ReadOutcome& outcome) {
  if (!outcome) return Known::Failed;
  // Text that is empty or not UTF-8 counts as missing, so a later get_password answers none
  // without reading it again.
  return *outcome && usable_password(**outcome) ? Known::Kept : Known::Missing;
}

void CredentialStore::remember(Memory& memory, std::uint64_t changes, const ReadOutcome& outcome) {
  // If a read starts at count 3 and a set_password raises it to 4 meanwhile, the read's older
  // finding is dropped here.
  if (memory.changes == changes) memory.known = known_of(outcome);
}

void CredentialStore::changed(const std::string& account, std::optional<Known> known) {
  std::lock_guard lock(mutex_);
  Memory& memory = memory_[account];
  ++memory.changes;
  memory.known = known;
}

CredentialStore::ReadOutcome CredentialStore::get_password(std::string_view server, std::string_view login) {
  std::string account = keychain_account(server, login);
  std::uint64_t changes;
  {
    std::lock_guard lock(mutex_);
    Memory& memory = memory_[account];
    if (memory.known == Known::Failed) return fail(std::string(kKeyringUnavailable));
    if (memory.known == Known::Missing) return std::optional<std::string>{};
    // Kept does not return early: the text is not remembered, so a kept password is read from the
    // store on each call.
    changes = memory.changes;
  }
  ReadOutcome outcome = read_secret(server, login);
  std::lock_guard lock(mutex_);
  remember(memory_[account], changes, outcome);
  return outcome;
}

Result<bool> CredentialStore::has_password(std::string_view server, std::string_view login) {
  {
    std::lock_guard lock(mutex_);
    const Memory& memory = memory_[keychain_account(server, login)];
    if (memory.known == Known::Kept) return true;
  }
  // The lock must be released by now, because get_password takes the same non-recursive mutex.
  TRY_ASSIGN(std::optional<std::string> kept, get_password(server, login));
  return kept && usable_password(*kept);
}

std::optional<bool> CredentialStore::known_password(std::string_view server, std::string_view login,
                                                    std::function<void()> learned) {
  std::string account = keychain_account(server, login);
  // The caller of the read: told only when the answer comes after this call returned.
  struct Caller {
    bool returned = false;
    bool done = false;
    std::function<void()> learned;
  };
  // Shared with the callback, which may run inside read_secret_async, as the default does, or long
  // after this call has returned.
  auto caller = std::make_shared<Caller>();
  std::uint64_t changes;
  {
    std::lock_guard lock(mutex_);
    Memory& memory = memory_[account];
    // A remembered failure answers false, not none, so it starts no new read.
    if (memory.known) return memory.known == Known::Kept;
    // One such read per account at a time: later callers queue their `learned` on the read already
    // running.
    if (memory.reading) {
      if (learned) memory.learned.push_back(std::move(learned));
      return std::nullopt;
    }
    memory.reading = true;
    changes = memory.changes;
  }
  read_secret_async(server, login, [this, account, changes, caller](ReadOutcome outcome) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mutex_);
      Memory& memory = memory_[account];
      remember(memory, changes, outcome);
      memory.reading = false;
      waiting = std::exchange(memory.learned, {});
      caller->done = true;
      // Both flags change under the mutex, so one side comes first: either the read is done and
      // the call below returns its finding, or that call has returned and its `learned` joins the
      // queue.
      if (caller->returned && caller->learned) waiting.push_back(std::move(caller->learned));
    }
    // Run without the lock, so that a callback may ask this store again.
    for (auto& call : waiting) call();
  });
  std::lock_guard lock(mutex_);
  if (caller->done) {
    const Memory& memory = memory_[account];
    if (memory.known) return memory.known == Known::Kept;
    return std::nullopt;  // the item changed during the read: the change told whoever asked
  }
  caller->returned = true;
  caller->learned = std::move(learned);
  return std::nullopt;
}

void CredentialStore::forget(std::string_view server, std::string_view login) {
  // This raises the change counter too, so a read already under way cannot bring back what was
  // forgotten.
  changed(keychain_account(server, login), std::nullopt);
}

Result<void> CredentialStore::set_password(std::string_view server, std::string_view login, std::string_view password) {
  auto written = write_secret(server, login, password);
  // A write that failed may still happen later (a store that answers late): nothing is known.
  changed(keychain_account(server, login),
          written ? std::optional<Known>(usable_password(password) ? Known::Kept : Known::Missing) : std::nullopt);
  return written;
}

Result<void> CredentialStore::delete_password(std::string_view server, std::string_view login) {
  auto removed = remove_secret(server, login);
  // After a failed removal the item may or may not exist, so the next question goes to the store.
  changed(keychain_account(server, login), removed ? std::optional<Known>(Known::Missing) : std::nullopt);
  return removed;
}

}  // namespace tolvane::desktop
