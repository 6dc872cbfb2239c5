#include "platform/linux_credentials.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

// What a finished job tells its caller.
struct JobOutcome {
  QKeychain::Error error = QKeychain::NoError;
  std::string message;
  QByteArray data;  // a read's secret
};

// The keyring library's texts are English, and those of the Secret Service pass through it as
// they are: a person reads a French text for each kind of failure.
std::string keyring_error_text(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError: return {};
    case QKeychain::EntryNotFound: return "aucun mot de passe enregistré pour ce compte";
    case QKeychain::CouldNotDeleteEntry: return "le mot de passe n'a pas pu être effacé du trousseau";
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied: return "accès au trousseau refusé";
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return std::string(kKeyringUnavailable);
    case QKeychain::OtherError: break;
  }
  return "erreur du trousseau";
}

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

 protected:
  ReadOutcome read_secret(std::string_view server, std::string_view login) override {
    return read_outcome(run<QKeychain::ReadPasswordJob>(server, login, [](QKeychain::ReadPasswordJob&) {}));
  }

  void read_secret_async(std::string_view server, std::string_view login, std::function<void(ReadOutcome)> done) override {
    start<QKeychain::ReadPasswordJob>(server, login, [](QKeychain::ReadPasswordJob&) {},
                                      [done = std::move(done)](JobOutcome outcome) { done(read_outcome(outcome)); });
  }

  Result<void> write_secret(std::string_view server, std::string_view login, std::string_view password) override {
    QString text = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size()));
    JobOutcome outcome = run<QKeychain::WritePasswordJob>(
        server, login, [text](QKeychain::WritePasswordJob& job) { job.setTextData(text); });
    if (outcome.error != QKeychain::NoError) return fail(outcome.message);
    return {};
  }

  Result<void> remove_secret(std::string_view server, std::string_view login) override {
    JobOutcome outcome = run<QKeychain::DeletePasswordJob>(server, login, [](QKeychain::DeletePasswordJob&) {});
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) return fail(outcome.message);
    return {};
  }

 private:
  static ReadOutcome read_outcome(const JobOutcome& outcome) {
    if (outcome.error == QKeychain::EntryNotFound) return std::optional<std::string>{};
    if (outcome.error != QKeychain::NoError) return fail(outcome.message);
    if (outcome.data.isEmpty()) return std::optional<std::string>{};
    return std::optional<std::string>(outcome.data.toStdString());
  }

  // Creates and starts the job on the keychain thread (QtKeychain queues its jobs on the thread
  // that made the first one); `done` runs there once, with the job's outcome, or with
  // "trousseau indisponible" when the job has not finished within kKeyringWait. The job of a
  // store that never answers stays queued; its late outcome is dropped.
  template <class Job, class Prepare>
  void start(std::string_view server, std::string_view login, Prepare prepare, std::function<void(JobOutcome)> done) {
    QString key = QString::fromStdString(keychain_account(server, login));
    auto once = std::make_shared<std::function<void(JobOutcome)>>(std::move(done));
    auto finish = [once](JobOutcome outcome) {
      if (!*once) return;
      auto call = std::exchange(*once, nullptr);
      call(std::move(outcome));
    };
    bool posted = QMetaObject::invokeMethod(
        &context_,
        [this, key, prepare = std::move(prepare), finish]() mutable {
          auto* job = new Job(QString::fromUtf8(kKeychainService.data(), kKeychainService.size()), &context_);
          job->setAutoDelete(true);
          job->setInsecureFallback(false);
          job->setKey(key);
          prepare(*job);
          QObject::connect(job, &QKeychain::Job::finished, &context_, [finish](QKeychain::Job* finished) {
            JobOutcome outcome;
            outcome.error = finished->error();
            outcome.message = keyring_error_text(finished->error());
            if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) {
              logger("desktop")->debug("trousseau : {} ({})", outcome.message, finished->errorString().toStdString());
            }
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) outcome.data = read->binaryData();
            finish(std::move(outcome));
          });
          QTimer::singleShot(std::chrono::milliseconds(kKeyringWait), &context_,
                             [finish] { finish(unavailable()); });
          job->start();
        },
        Qt::QueuedConnection);
    if (!posted) finish(unavailable());
  }

  static JobOutcome unavailable() { return JobOutcome{QKeychain::OtherError, std::string(kKeyringUnavailable), {}}; }

  // The caller waits for the job's outcome, at most kKeyringWait (and a little for the thread
  // to take the job up).
  template <class Job, class Prepare>
  JobOutcome run(std::string_view server, std::string_view login, Prepare prepare) {
    auto promise = std::make_shared<std::promise<JobOutcome>>();
    std::future<JobOutcome> done = promise->get_future();
    start<Job>(server, login, std::move(prepare), [promise](JobOutcome outcome) { promise->set_value(std::move(outcome)); });
    if (done.wait_for(kKeyringWait + std::chrono::seconds(1)) != std::future_status::ready) return unavailable();
    return done.get();
  }

  QThread thread_;
  QObject context_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace tolvane::desktop
