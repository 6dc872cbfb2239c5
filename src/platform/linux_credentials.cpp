#include "platform/linux_credentials.hpp"

#include <future>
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

  Result<void> set_password(std::string_view server, std::string_view login, std::string_view password) override {
    QString text = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size()));
    JobOutcome outcome = run<QKeychain::WritePasswordJob>(
        server, login, [text](QKeychain::WritePasswordJob& job) { job.setTextData(text); });
    if (outcome.error != QKeychain::NoError) return fail(outcome.message);
    return {};
  }

  Result<void> delete_password(std::string_view server, std::string_view login) override {
    JobOutcome outcome = run<QKeychain::DeletePasswordJob>(server, login, [](QKeychain::DeletePasswordJob&) {});
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) return fail(outcome.message);
    return {};
  }

 private:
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
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace tolvane::desktop
