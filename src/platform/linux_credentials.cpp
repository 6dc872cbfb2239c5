#include "platform/linux_credentials.hpp"

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <qt6keychain/keychain.h>

namespace tolvane::desktop {

namespace {

// What a finished job tells its caller.
struct JobOutcome {
  QKeychain::Error error = QKeychain::NoError;
  std::string message;
  QByteArray data;  // a read's secret
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore() {
    thread_.setObjectName(QStringLiteral("keychain"));
    context_.moveToThread(&thread_);
    thread_.start();
  }
  ~SecretServiceStore() override {
    thread_.quit();
    thread_.wait();
  }

  Result<std::optional<std::string>> get_password(std::string_view server, std::string_view login) override {
    JobOutcome outcome = run<QKeychain::ReadPasswordJob>(server, login, [](QKeychain::ReadPasswordJob&) {});
    if (outcome.error == QKeychain::EntryNotFound) return std::optional<std::string>{};
    if (outcome.error != QKeychain::NoError) return fail(outcome.message);
    if (outcome.data.isEmpty()) return std::optional<std::string>{};
    return std::optional<std::string>(outcome.data.toStdString());
  }

  // One read of the Secret Service costs a round trip to it (and may ask the user to unlock the
  // keyring): the answer is kept until this store changes an item.
  Result<bool> has_password(std::string_view server, std::string_view login) override {
    std::string account = keychain_account(server, login);
    std::uint64_t changes;
    {
      std::lock_guard lock(presence_mutex_);
      if (auto it = presence_.find(account); it != presence_.end()) return it->second;
      changes = changes_;
    }
    TRY_ASSIGN(std::optional<std::string> kept, get_password(server, login));
    bool usable = kept && usable_password(*kept);
    std::lock_guard lock(presence_mutex_);
    if (changes == changes_) presence_[account] = usable;  // not when an item changed meanwhile
    return usable;
  }

  Result<void> set_password(std::string_view server, std::string_view login, std::string_view password) override {
    forget_presence();
    QString text = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size()));
    JobOutcome outcome = run<QKeychain::WritePasswordJob>(
        server, login, [text](QKeychain::WritePasswordJob& job) { job.setTextData(text); });
    if (outcome.error != QKeychain::NoError) return fail(outcome.message);
    return {};
  }

  Result<void> delete_password(std::string_view server, std::string_view login) override {
    forget_presence();
    JobOutcome outcome = run<QKeychain::DeletePasswordJob>(server, login, [](QKeychain::DeletePasswordJob&) {});
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) return fail(outcome.message);
    return {};
  }

 private:
  void forget_presence() {
    std::lock_guard lock(presence_mutex_);
    presence_.clear();
    ++changes_;
  }

  // Creates, starts and finishes the job on the keychain thread (QtKeychain queues its jobs on
  // the thread that made the first one), while the caller waits for the outcome.
  template <class Job, class Prepare>
  JobOutcome run(std::string_view server, std::string_view login, Prepare prepare) {
    auto promise = std::make_shared<std::promise<JobOutcome>>();
    std::future<JobOutcome> done = promise->get_future();
    QString key = QString::fromStdString(keychain_account(server, login));
    bool posted = QMetaObject::invokeMethod(
        &context_,
        [this, promise, key, prepare = std::move(prepare)]() mutable {
          auto* job = new Job(QString::fromUtf8(kKeychainService.data(), kKeychainService.size()), &context_);
          job->setAutoDelete(true);
          job->setInsecureFallback(false);
          job->setKey(key);
          prepare(*job);
          QObject::connect(job, &QKeychain::Job::finished, &context_, [promise](QKeychain::Job* finished) {
            JobOutcome outcome;
            outcome.error = finished->error();
            outcome.message = finished->errorString().toStdString();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) outcome.data = read->binaryData();
            promise->set_value(std::move(outcome));
          });
          job->start();
        },
        Qt::QueuedConnection);
    if (!posted) return JobOutcome{QKeychain::OtherError, "trousseau indisponible", {}};
    return done.get();
  }

  QThread thread_;
  QObject context_;
  std::mutex presence_mutex_;
  std::map<std::string, bool> presence_;  // account -> whether a usable password is kept
  std::uint64_t changes_ = 0;             // of items, through this store
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace tolvane::desktop
