// Showing an item in the file manager: through the session's FileManager1 service when one owns
// the name (a stand-in here, recording its calls), else by opening the parent folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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

bool file_manager_on_bus() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.FileManager1");
}

TEST(Reveal, TheFileManagerSelectsTheItem) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  TempDir dir;
  fs::path item = dir.path() / "dossier é";
  fs::create_directories(item);
  QProcess service;
  service.start("/usr/bin/python3", {"-c", kFileManager, QString::fromStdString((dir.path() / "calls").string())});
  ASSERT_TRUE(service.waitForStarted(10000));
  ASSERT_TRUE(eventually(file_manager_on_bus));
  auto opener = make_xdg_opener();
  ASSERT_TRUE(opener->reveal(item));
  EXPECT_EQ(read_text(dir.path() / "calls"), "file://" + dir.path().string() + "/dossier%20%C3%A9\n");
  service.kill();
  service.waitForFinished(5000);
}

TEST(Reveal, WithoutAFileManagerTheParentFolderOpens) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  ASSERT_TRUE(eventually([] { return !file_manager_on_bus(); }));
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::path calls = dir.path() / "calls";
  write_text(dir.path() / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n");
  fs::permissions(dir.path() / "bin/xdg-open", fs::perms::owner_all);
  std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  ScopedEnv env("PATH", path.c_str());
  fs::create_directories(dir.path() / "parent/item");
  auto opener = make_xdg_opener();
  ASSERT_TRUE(opener->reveal(dir.path() / "parent/item"));
  ASSERT_TRUE(eventually([&] { return fs::exists(calls); }));
  EXPECT_EQ(read_text(calls), "file://" + (dir.path() / "parent").string() + "\n");
  EXPECT_FALSE(opener->open_url("javascript:alert(1)"));
  EXPECT_FALSE(opener->open_url("tolvane://share?path=/x"));
}

}  // namespace
}  // namespace tolvane::desktop
