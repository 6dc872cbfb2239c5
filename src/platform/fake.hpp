#pragma once
// Stand-ins for the desktop's facilities, for the core's tests: each records what it was asked
// and answers what the test set. Safe from any thread.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace tolvane::desktop::fake {

// A service that hangs while the test holds it: each call waits until it is released.
class Gate {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Lets every caller through, and runs what was deferred meanwhile (here).
  void release() {
    std::vector<std::function<void()>> deferred;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      deferred.swap(deferred_);
    }
    cv_.notify_all();
    for (auto& call : deferred) call();
  }
  // A call that does not wait for its answer: kept for the release while held (true).
  bool defer(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    if (!held_) return false;
    deferred_.push_back(std::move(call));
    return true;
  }
  // Waits while held; counts the callers that came to it (the ones that wait for an answer).
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  int arrivals() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Waits until `n` callers have come (true), for at most `limit`.
  template <class Duration>
  bool wait_arrivals(int n, Duration limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int arrived_ = 0;
  std::vector<std::function<void()>> deferred_;
};

// A list that several threads append to and a test reads.
template <class T>
class Record {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

class Notifier final : public desktop::Notifier {
 public:
  NotifyAuthorization answer = NotifyAuthorization::Authorized;
  Record<Notice> delivered;

  Gate gate;  // a notification service that hangs

  NotifyAuthorization authorization() override { return answer; }
  Result<void> deliver(const Notice& notice) override {
    gate.pass();
    delivered.add(notice);
    return {};
  }
};

class CredentialStore final : public desktop::CredentialStore {
 public:
  Gate gate;  // a keyring that hangs (an unlock prompt nobody answers)

  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // A keyring that refuses every call, as one that does not answer within its bound.
  void set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
  }

 protected:
  ReadOutcome read_secret(std::string_view server, std::string_view login) override {
    gate.pass();
    return read_now(server, login);
  }
  // A read nobody waits for is answered at once, or at the release while the keyring hangs.
  void read_secret_async(std::string_view server, std::string_view login, std::function<void(ReadOutcome)> done) override {
    auto read = [this, server = std::string(server), login = std::string(login), done = std::move(done)] {
      done(read_now(server, login));
    };
    if (!gate.defer(read)) read();
  }
  ReadOutcome read_now(std::string_view server, std::string_view login) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (unavailable_) return fail(std::string(kKeyringUnavailable));
    auto it = passwords_.find(key(server, login));
    if (it == passwords_.end() || it->second.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<void> write_secret(std::string_view server, std::string_view login, std::string_view password) override {
    gate.pass();
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(std::string(kKeyringUnavailable));
    passwords_[key(server, login)] = std::string(password);
    return {};
  }
  Result<void> remove_secret(std::string_view server, std::string_view login) override {
    gate.pass();
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(std::string(kKeyringUnavailable));
    passwords_.erase(key(server, login));
    return {};
  }

 private:
  static std::string key(std::string_view server, std::string_view login) {
    return std::string(login) + "@" + std::string(server);
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
  int reads_ = 0;
  bool unavailable_ = false;
};

class LoginItem final : public desktop::LoginItem {
 public:
  Result<bool> is_enabled() override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  Result<void> enable() override {
    std::lock_guard lock(mutex_);
    enabled_ = true;
    return {};
  }
  Result<void> disable() override {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    return {};
  }

 private:
  std::mutex mutex_;
  bool enabled_ = false;
};

class Opener final : public desktop::Opener {
 public:
  Record<std::string> urls;
  Record<std::filesystem::path> paths;
  Record<std::filesystem::path> revealed;
  Record<std::thread::id> starters;  // the thread of each open_url and open_path

  Result<void> open_url(std::string_view url) override {
    starters.add(std::this_thread::get_id());
    urls.add(std::string(url));
    return {};
  }
  Result<void> open_path(const std::filesystem::path& path) override {
    starters.add(std::this_thread::get_id());
    paths.add(path);
    return {};
  }
  void reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) override {
    revealed.add(path);
    done({});
  }
};

class Trash final : public desktop::Trash {
 public:
  Record<std::filesystem::path> moved;
  std::optional<std::string> refusal;  // set: every move fails with this text
  Result<void> move_to_trash(const std::filesystem::path& root, std::string_view relative) override {
    if (refusal) return fail(*refusal);
    moved.add(root / std::filesystem::path(std::string(relative)));
    return {};
  }
};

class FolderDialog final : public desktop::FolderDialog {
 public:
  std::optional<std::filesystem::path> answer;
  std::optional<std::filesystem::path> choose_folder(const std::string&) override { return answer; }
};

class FolderIcon final : public desktop::FolderIcon {
 public:
  Record<std::filesystem::path> folders;
  Result<void> set_icon(const std::filesystem::path& folder) override {
    folders.add(folder);
    return {};
  }
};

class ExtensionProbe final : public desktop::ExtensionProbe {
 public:
  std::optional<bool> answer;
  std::optional<bool> enabled() override { return answer; }
};

// A whole fake platform, with the fakes still reachable after it was handed to an App.
struct Fakes {
  Notifier* notifier;
  CredentialStore* credentials;
  LoginItem* login_item;
  Opener* opener;
  Trash* trash;
  FolderDialog* folder_dialog;
  FolderIcon* folder_icon;
  ExtensionProbe* extension;
};

inline std::pair<Platform, Fakes> make_platform() {
  Platform p;
  Fakes f{};
  p.notifier = std::make_unique<Notifier>();
  f.notifier = static_cast<Notifier*>(p.notifier.get());
  p.credentials = std::make_unique<CredentialStore>();
  f.credentials = static_cast<CredentialStore*>(p.credentials.get());
  p.login_item = std::make_unique<LoginItem>();
  f.login_item = static_cast<LoginItem*>(p.login_item.get());
  p.opener = std::make_unique<Opener>();
  f.opener = static_cast<Opener*>(p.opener.get());
  p.trash = std::make_unique<Trash>();
  f.trash = static_cast<Trash*>(p.trash.get());
  p.folder_dialog = std::make_unique<FolderDialog>();
  f.folder_dialog = static_cast<FolderDialog*>(p.folder_dialog.get());
  p.folder_icon = std::make_unique<FolderIcon>();
  f.folder_icon = static_cast<FolderIcon*>(p.folder_icon.get());
  p.extension = std::make_unique<ExtensionProbe>();
  f.extension = static_cast<ExtensionProbe*>(p.extension.get());
  return {std::move(p), f};
}

}  // namespace tolvane::desktop::fake
