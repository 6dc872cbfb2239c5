#pragma once
// A keyring daemon in the test's desktop session (support/session-run): its Secret Service on the
// session bus, its keyrings in a folder of the test's own, its login keyring made and unlocked
// with a password of the test's own.
#include <filesystem>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tolvane::desktop::testing {

inline bool start_keyring(const std::filesystem::path& home) {
  QProcess daemon;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home.string()));
  env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
  env.insert("XDG_CACHE_HOME", QString::fromStdString((home / "cache").string()));
  daemon.setProcessEnvironment(env);
  daemon.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
  if (!daemon.waitForStarted(10000)) return false;
  daemon.write("mot de passe du trousseau d'essai");
  daemon.closeWriteChannel();
  return daemon.waitForFinished(20000) && daemon.exitCode() == 0;
}

#ifdef TOLVANE_TEST_SUPPORT_DIR
// A Secret Service of support/fake_secret_service.py on the test's session bus, that never gives
// a password: "silent" answers nothing, "locked" hands out an unlock prompt nobody answers.
class StalledKeyring {
 public:
  explicit StalledKeyring(const char* mode) : mode_(mode) {}
  ~StalledKeyring() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(3000);
  }
  bool start() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(TOLVANE_TEST_SUPPORT_DIR "/fake_secret_service.py"), QString::fromUtf8(mode_)});
    if (!process_.waitForStarted(10000)) return false;
    while (!process_.canReadLine()) {
      if (!process_.waitForReadyRead(30000)) return false;
    }
    return QString::fromUtf8(process_.readLine()).trimmed() == QStringLiteral("ready");
  }
  // The calls heard so far ("Interface.Method" each), in order.
  QStringList calls() {
    process_.waitForReadyRead(100);
    while (process_.canReadLine()) {
      QString line = QString::fromUtf8(process_.readLine()).trimmed();
      if (line.startsWith(QStringLiteral("call "))) calls_.push_back(line.mid(5));
    }
    return calls_;
  }

 private:
  const char* mode_;
  QProcess process_;
  QStringList calls_;
};
#endif

}  // namespace tolvane::desktop::testing
