#pragma once
// A keyring daemon in the test's desktop session (support/session-run): its Secret Service on the
// session bus, its keyrings in a folder of the test's own, its login keyring made and unlocked
// with a password of the test's own.
#include <filesystem>

#include <QProcess>
#include <QProcessEnvironment>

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

}  // namespace tolvane::desktop::testing
