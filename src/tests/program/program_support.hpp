#pragma once
// Runs the real tolvane-desktop program for a test, in the test's desktop session (display and
// session bus, see support/session-run), with its home and configuration folders in a
// temporary folder of the test's own.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "desktop_support.hpp"

namespace tolvane::desktop::testing {

// The settings window's title, as the window manager shows it.
inline constexpr const char* kMainTitle = "Réglages — Tolvane";
// The address of the settings page inside the program.
inline constexpr const char* kMainPage = "tolvane-app://localhost/";

// The test program's one QCoreApplication, which QProcess, D-Bus and the keyring jobs need.
inline void ensure_core_application() {
  static int argc = 1;
  static char name[] = "tolvane-test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

class Program {
 public:
  // The configuration folder is the default one of that home, also named by TOLVANE_CLIENT_DIR
  // unless `by_variable` is false (the program then finds it by itself).
  explicit Program(const std::filesystem::path& home, bool by_variable = true)
      : home_(home), config_dir_(home / ".config/tolvane"), by_variable_(by_variable) {
    if (by_variable_) std::filesystem::create_directories(config_dir_);
  }
  ~Program() { kill(); }

  const std::filesystem::path& config_dir() const { return config_dir_; }
  QProcessEnvironment& env() { return env_; }
  // What the program logs goes to that file (read with read_text) rather than to the test's output.
  void log_to(const std::filesystem::path& file) { log_file_ = file; }

  void start(const QStringList& args = {}) {
    env_.insert("HOME", QString::fromStdString(home_.string()));
    if (by_variable_) env_.insert("TOLVANE_CLIENT_DIR", QString::fromStdString(config_dir_.string()));
    else env_.remove("TOLVANE_CLIENT_DIR");
    env_.insert("XDG_CONFIG_HOME", QString::fromStdString((home_ / ".config").string()));
    env_.insert("XDG_DATA_HOME", QString::fromStdString((home_ / ".local/share").string()));
    env_.insert("XDG_CACHE_HOME", QString::fromStdString((home_ / ".cache").string()));
    env_.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_dir().string()));
    process_.setProcessEnvironment(env_);
    if (log_file_.empty()) {
      process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    } else {
      process_.setProcessChannelMode(QProcess::SeparateChannels);
      process_.setStandardErrorFile(QString::fromStdString(log_file_.string()));
    }
    process_.start(QStringLiteral(TOLVANE_DESKTOP_EXE), args);
    process_.waitForStarted(10000);
  }

  // A second launch with the same environment; gives its exit status (nothing on time-out).
  std::optional<int> launch_again(const QStringList& args, std::chrono::milliseconds limit) {
    QProcess second;
    second.setProcessEnvironment(env_);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(TOLVANE_DESKTOP_EXE), args);
    if (!second.waitForFinished(static_cast<int>(limit.count()))) {
      second.kill();
      second.waitForFinished();
      return std::nullopt;
    }
    return second.exitStatus() == QProcess::NormalExit ? std::optional<int>(second.exitCode()) : std::nullopt;
  }

  // Without an event loop QProcess learns of the end only when asked to wait.
  bool running() {
    if (process_.state() == QProcess::Running) process_.waitForFinished(0);
    return process_.state() == QProcess::Running;
  }
  qint64 pid() const { return process_.processId(); }
  void terminate() { process_.terminate(); }  // SIGTERM
  // Waits for the program to end; its exit status when it ended normally.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(static_cast<int>(limit.count()))) {
      return std::nullopt;
    }
    return process_.exitStatus() == QProcess::NormalExit ? std::optional<int>(process_.exitCode()) : std::nullopt;
  }
  void kill() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

 private:
  std::filesystem::path runtime_dir() const {
    auto dir = home_ / "runtime";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
  }

  std::filesystem::path home_;
  std::filesystem::path config_dir_;
  bool by_variable_ = true;
  std::filesystem::path log_file_;
  QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
  QProcess process_;
};

// Names of the visible top-level windows of the display whose title is `title` (xdotool).
inline bool window_visible(const std::string& title) {
  QProcess xdotool;
  xdotool.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromStdString("^" + title + "$")});
  xdotool.waitForFinished(5000);
  return !xdotool.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace tolvane::desktop::testing
