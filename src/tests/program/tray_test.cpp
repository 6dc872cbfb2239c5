// The real program in a desktop session with fake desktop services (support/
// fake_desktop_services.py): its tray icon and menu as the tray host reads them over D-Bus, its
// notifications, and sleep, wake, screen lock and power-off from login1 on a system bus of the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::HeartbeatRecord;
using tolvane::testing::TestServer;

// ARGB32 in network order, as a StatusNotifierItem carries its pixmaps.
struct Pixel {
  int a, r, g, b;
};
Pixel pixel_at(const QJsonArray& icon, int x, int y) {
  int width = icon[0].toInt();
  QByteArray data = QByteArray::fromHex(icon[2].toString().toLatin1());
  qsizetype at = (static_cast<qsizetype>(y) * width + x) * 4;
  if (at + 3 >= data.size()) return {0, 0, 0, 0};
  auto byte = [&](qsizetype i) { return static_cast<unsigned char>(data[at + i]); };
  return {byte(0), byte(1), byte(2), byte(3)};
}

// A DBusMenu label as the host shows it: "_" marks the shortcut letter, "__" is an underscore.
QString shown_label(QString label) {
  label.replace("__", QChar(0x1));
  label.remove('_');
  return label.replace(QChar(0x1), "_");
}

QJsonObject entry(const QJsonObject& state, const char* key, qsizetype i) {
  return state[QLatin1String(key)].toArray()[i].toObject();
}

struct TraySession : ::testing::Test {
  TempDir home;
  TestServer server;
  FakeDesktop desktop;
  Program program{home.path()};
  ClientConfig config;

  static void SetUpTestSuite() { ensure_core_application(); }

  std::vector<HeartbeatRecord> heartbeats() { return server.heartbeats(config.device_id.value_or("")); }
  QJsonArray records(const char* key) { return desktop.state()[key].toArray(); }
};

TEST_F(TraySession, TrayMenuNotificationsSleepLockPowerOffAndQuitOverDBus) {
  ASSERT_TRUE(desktop.start());
  ASSERT_TRUE(server.start());
  config = signed_in(server);
  ASSERT_TRUE(config.device_id);
  // One folder that synchronises, and one whose local path is a file: its engine cannot open,
  // so the tray is blocked with an error text that carries markup characters.
  fs::path good = home.path() / "Dossier";
  fs::path bad = home.path() / "Fichier <b>gras</b> & co, un nom bien trop long pour tenir dans le menu";
  write_text(bad, "pas un dossier");
  config.folders.push_back(SyncFolder{folder_id(good), good, "A", {}});
  config.folders.push_back(SyncFolder{folder_id(bad), bad, "B", {}});
  auto text = write_client_config(config);
  ASSERT_TRUE(text);
  write_text(program.config_dir() / "client.json", *text);

  program.env().insert("DBUS_SYSTEM_BUS_ADDRESS", desktop.system_bus());
  program.start({"--background"});

  // The tray as the host reads it: tooltip, image and menu.
  // The tooltip and the menu reach the host apart, so both are awaited: the account loop fills
  // the header with the signed-in login once /api/me has answered, and the status line follows
  // the tooltip's, cut to 60 characters.
  QJsonObject tray;
  QString line, cut;
  ASSERT_TRUE(eventually([&] {
    tray = desktop.tray();
    line = tray["tooltip_title"].toString().mid(QStringLiteral("Tolvane — ").size());
    QList<uint> chars = line.toUcs4();
    if (!line.startsWith("🟠 ") || chars.size() <= 60) return false;
    cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), 60) + "…";
    QJsonArray items = tray["menu"].toArray();
    return items.size() > 4 &&
           shown_label(items[0].toObject()["label"].toString()) == QString::fromStdString(config.login) &&
           shown_label(items[4].toObject()["label"].toString()) == cut;
  }));
  EXPECT_TRUE(line.contains(QString::fromStdString(bad.string())));
  QJsonArray menu = tray["menu"].toArray();
  struct Entry {
    QString label;
    bool enabled;
  };
  // The account's two lines (its server and its usage) are checked for being filled, not word
  // for word: their texts are the account loop's.
  const QString kFilled = QStringLiteral("\x01");
  std::vector<Entry> expected{{QString::fromStdString(config.login), true}, {kFilled, false}, {kFilled, false},
                              {"", true}, {cut, false}, {"", true},
                              {"Ouvrir l'explorateur", true}, {"Ouvrir Tolvane web (navigateur)", true},
                              {"Ouvrir le dossier Tolvane", true}, {"Synchroniser maintenant", true}, {"Réglages…", true},
                              {"", true}, {"Tolvane est à jour (0.1.25)", false}, {"", true}, {"Quitter Tolvane", true}};
  ASSERT_EQ(menu.size(), static_cast<qsizetype>(expected.size())) << QJsonDocument(menu).toJson().toStdString();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    QJsonObject item = menu[static_cast<qsizetype>(i)].toObject();
    SCOPED_TRACE(i);
    if (expected[i].label.isEmpty()) {
      EXPECT_EQ(item["type"].toString(), "separator");
      continue;
    }
    if (expected[i].label == kFilled) {
      EXPECT_FALSE(shown_label(item["label"].toString()).trimmed().isEmpty());
    } else {
      EXPECT_EQ(shown_label(item["label"].toString()).toStdString(), expected[i].label.toStdString());
    }
    EXPECT_EQ(item["enabled"].toBool(), expected[i].enabled);
  }
  // The blocked image: an orange badge at the lower right of the blue tile.
  QJsonArray icons = tray["icons"].toArray();
  ASSERT_FALSE(icons.isEmpty());
  QJsonArray icon = icons[0].toArray();
  int size = icon[0].toInt();
  Pixel badge = pixel_at(icon, size * 34 / 44, size * 34 / 44);
  Pixel tile = pixel_at(icon, size * 8 / 44, size * 22 / 44);
  EXPECT_GT(badge.r, 200);
  EXPECT_LT(badge.b, 100);
  EXPECT_GT(tile.b, tile.r);

  // One notification of the error, its markup shown as text, with our id and the default sound.
  QJsonArray notes;
  ASSERT_TRUE(eventually([&] { return !(notes = records("notifications")).isEmpty(); }));
  QJsonObject note = notes[0].toObject();
  EXPECT_EQ(note["app"].toString(), "Tolvane");
  EXPECT_EQ(note["summary"].toString(), "🟠 Problème de synchronisation");
  EXPECT_TRUE(note["body"].toString().contains("&lt;b&gt;gras&lt;/b&gt; &amp; co")) << note["body"].toString().toStdString();
  QJsonObject hints = note["hints"].toObject();
  EXPECT_TRUE(hints["x-tolvane-id"].toString().startsWith("tolvane-"));
  EXPECT_FALSE(hints["sound-name"].toString().isEmpty());

  // Both delay inhibitors are held.
  ASSERT_TRUE(eventually([&] { return records("inhibitors").size() == 2; }));
  for (const auto& held : records("inhibitors")) {
    EXPECT_EQ(held.toObject()["mode"].toString(), "delay");
    EXPECT_TRUE(held.toObject()["released_at"].isNull());
  }

  // Sleep: the engine tells the server, then the sleep inhibitor goes, well within 3 s.
  ASSERT_TRUE(eventually([&] { return !heartbeats().empty(); }));
  desktop.call("Sleep", {true});
  ASSERT_TRUE(eventually([&] { return heartbeats().back().state == "sleeping"; }, 5s));
  QJsonObject after_sleep;
  ASSERT_TRUE(eventually([&] {
    after_sleep = desktop.state();
    return !entry(after_sleep, "inhibitors", 0)["released_at"].isNull();
  }, 5s));
  double sent = after_sleep["sleep_sent_at"].toArray()[0].toDouble();
  EXPECT_LT(entry(after_sleep, "inhibitors", 0)["released_at"].toDouble() - sent, 3.0);

  // Wake: the sleep inhibitor is taken again and the engine synchronises at once.
  std::size_t before_wake = heartbeats().size();
  desktop.call("Sleep", {false});
  ASSERT_TRUE(eventually([&] { return records("inhibitors").size() == 3; }, 5s));
  EXPECT_EQ(records("inhibitors")[2].toObject()["what"].toString(), "sleep");
  ASSERT_TRUE(eventually([&] { return heartbeats().size() > before_wake && heartbeats().back().state != "sleeping"; }, 5s));

  // Screen lock from the session, then the screen saver saying the same: one change only.
  desktop.call("Locked", {true});
  // Awaited until no pass is under way either: a pass that ends after the lock sends its own.
  ASSERT_TRUE(eventually([&] {
    HeartbeatRecord last = heartbeats().back();
    return last.locked && last.state == "up_to_date";
  }, 5s));
  std::size_t locked_beats = heartbeats().size();
  desktop.call("ScreenSaverActive", {true});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heartbeats().size(), locked_beats);

  // Power-off: synchronisation stops with a last heartbeat, then the shutdown inhibitor goes.
  desktop.call("Shutdown", {true});
  ASSERT_TRUE(eventually([&] { return heartbeats().back().state == "stopped"; }, 6s));
  ASSERT_TRUE(eventually([&] { return !records("inhibitors")[1].toObject()["released_at"].isNull(); }, 6s));
  EXPECT_TRUE(program.running());

  // The tray's quit item, chosen through the menu the host shows, ends the program with 0.
  // The host reads the menu over the bus while the program answers other calls: a read that
  // comes back with an error is tried again, as a host would on the next click (for longer on a
  // busy machine, where the whole test suite runs beside it on two cores).
  QJsonObject clicked;
  EXPECT_TRUE(eventually([&] { return (clicked = desktop.call("Click", {QStringLiteral("Quitter Tolvane")}))["ok"].toBool(); }, 30s))
      << QJsonDocument(clicked).toJson().toStdString();
  EXPECT_EQ(program.wait_exit(20s), 0);
}

}  // namespace
}  // namespace tolvane::desktop::testing
