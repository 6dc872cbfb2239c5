// Showing an item in the file manager: through the session's FileManager1 service when one owns
// the name (a stand-in here, recording its calls), else by opening the parent folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include "desktop_support.hpp"
#include "platform/linux_opener.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Checks the opener's reveal on the session bus in three situations: a service owns the
// file-manager name and answers, nobody owns it, or its owner stays silent. Python child processes
// play the service, and a shell script found through PATH records what is opened in its place. The
// outcome arrives by callback through the Qt event loop, so each test spins that loop, then
// compares the text left in a "calls" file. The tests share one bus and so one name: each waits
// until the name is taken or free before it reveals.
constexpr const char* kFileManager = R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')
    def ShowItems(self, uris, startup_id):
        with open(sys.argv[1], 'a') as out:
            out.write('\n'.join(uris) + '\n')
FileManager(bus, '/org/freedesktop/FileManager1')
name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
GLib.MainLoop().run()
)";

// Asks the bus afresh on each call, so it can be polled with eventually. It needs a connected
// session bus, as interface() is null without one; the tests look at DBUS_SESSION_BUS_ADDRESS
// first.
bool file_manager_on_bus() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.FileManager1");
}

// The reveal answers through the event loop of the thread that runs the application: it is
// spun here until the answer comes (nothing after 20 s).
std::optional<Result<void>> reveal_and_wait(Opener& opener, const fs::path& path) {
  // Shared with the callback, so an answer that comes after the wait has given up still writes to
  // live memory. The outer optional says whether an answer came, the Result inside whether it was
  // a success.
  auto outcome = std::make_shared<std::optional<Result<void>>>();
  opener.reveal(path, [outcome](Result<void> shown) { *outcome = std::move(shown); });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!*outcome && std::chrono::steady_clock::now() < until) {
    // The 50 is a cap in milliseconds on one round, not a sleep; without these rounds the callback
    // could not be delivered to this thread.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return *outcome;
}

// A file manager that takes the name and never answers: the reveal does not wait for it for
// ever, and ends with the parent folder.
constexpr const char* kSilentFileManager = R"(
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='',
                         async_callbacks=('ok', 'err'))
    def ShowItems(self, uris, startup_id, ok, err):
        pass
FileManager(bus, '/org/freedesktop/FileManager1')
name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
GLib.MainLoop().run()
)";

TEST(Reveal, TheFileManagerSelectsTheItem) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  TempDir dir;
  fs::path item = dir.path() / "dossier é";
  fs::create_directories(item);
  QProcess service;
  // With -c, Python puts the argument after the script in sys.argv[1]: the file ShowItems appends
  // to.
  service.start("/usr/bin/python3", {"-c", kFileManager, QString::fromStdString((dir.path() / "calls").string())});
  ASSERT_TRUE(service.waitForStarted(10000));
  // A started process does not own the name yet, as Python still has its imports to run. Revealing
  // too early would find no owner and take the parent-folder path.
  ASSERT_TRUE(eventually(file_manager_on_bus));
  auto opener = make_xdg_opener();
  auto shown = reveal_and_wait(*opener, item);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(*shown);
  EXPECT_EQ(read_text(dir.path() / "calls"), "file://" + dir.path().string() + "/dossier%20%C3%A9\n");
  service.kill();
  service.waitForFinished(5000);
}

// An xdg-open of the test's own, first on PATH, that writes each address it is given to "calls";
// and a folder "parent/item" to reveal.
struct RecordingXdgOpen {
  TempDir dir;
  fs::path calls = dir.path() / "calls";
  // Members are initialised in declaration order: install needs dir and calls to exist already, so
  // env has to stay below them.
  ScopedEnv env{"PATH", install(dir.path(), calls).c_str()};
  static std::string install(const fs::path& dir, const fs::path& calls) {
    fs::create_directories(dir / "bin");
    // The path stands between single quotes in the script, so it must not contain one itself.
    write_text(dir / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    fs::create_directories(dir / "parent/item");
    return (dir / "bin").string() + ":" + std::getenv("PATH");
  }
};

TEST(Reveal, WithoutAFileManagerTheParentFolderOpens) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  ASSERT_TRUE(eventually([] { return !file_manager_on_bus(); }));
  RecordingXdgOpen xdg;
  const TempDir& dir = xdg.dir;
  const fs::path& calls = xdg.calls;
  auto opener = make_xdg_opener();
  auto shown = reveal_and_wait(*opener, dir.path() / "parent/item");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(*shown);
  // The script is a separate process, and the outcome alone does not show that it has already
  // written its file.
  ASSERT_TRUE(eventually([&] { return fs::exists(calls); }));
  EXPECT_EQ(read_text(calls), "file://" + (dir.path() / "parent").string() + "\n");
  EXPECT_FALSE(opener->open_url("javascript:alert(1)"));
  EXPECT_FALSE(opener->open_url("tolvane://share?path=/x"));
}

TEST(Reveal, AFileManagerThatNeverAnswersNeitherBlocksTheLoopNorHoldsTheReveal) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  ASSERT_TRUE(eventually([] { return !file_manager_on_bus(); }));
  RecordingXdgOpen xdg;
  const TempDir& dir = xdg.dir;
  const fs::path& calls = xdg.calls;
  QProcess service;
  service.start("/usr/bin/python3", {"-c", kSilentFileManager});
  ASSERT_TRUE(service.waitForStarted(10000));
  // Without this wait the reveal could go straight to the parent folder and the test would pass
  // without ever meeting the silent service.
  ASSERT_TRUE(eventually(file_manager_on_bus));

  auto opener = make_xdg_opener();
  auto outcome = std::make_shared<std::optional<Result<void>>>();
  auto asked = std::chrono::steady_clock::now();
  // Called directly, not through reveal_and_wait, so that the time taken by the call itself can be
  // measured before any event is processed.
  opener->reveal(dir.path() / "parent/item", [outcome](Result<void> shown) { *outcome = std::move(shown); });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the call returns before the file manager answers";
  // Longer than the 20 s of reveal_and_wait, because the opener must first give up on the service
  // before it opens the folder.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!*outcome && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_TRUE(*outcome) << "no outcome";
  EXPECT_TRUE(**outcome);
  ASSERT_TRUE(eventually([&] { return fs::exists(calls); }));
  EXPECT_EQ(read_text(calls), "file://" + (dir.path() / "parent").string() + "\n");
  // The script's main loop has no end of its own, so it is killed, then waited for before the
  // QProcess is destroyed.
  service.kill();
  service.waitForFinished(5000);
}

}  // namespace
}  // namespace tolvane::desktop
