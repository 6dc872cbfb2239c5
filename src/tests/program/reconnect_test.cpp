// A refused login in the real program: the server refuses the token, orders no wipe, and the
// program signs in again by itself with the password remembered in the desktop's Secret Service
// (a keyring daemon of the test's session).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <QEventLoop>
#include <nlohmann/json.hpp>
#include <qt6keychain/keychain.h>

#include "keyring_support.hpp"
#include "platform/credentials.hpp"
#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::TestServer;

// The password stored in the Secret Service under the program's service and account names, as
// a sign-in with "remember" leaves it.
bool remember_password(const std::string& server, const std::string& login, const std::string& password) {
  ensure_core_application();
  QKeychain::WritePasswordJob job(QString::fromUtf8(kKeychainService.data(), kKeychainService.size()));
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  job.setKey(QString::fromStdString(keychain_account(server, login)));
  job.setTextData(QString::fromStdString(password));
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  return job.error() == QKeychain::NoError;
}

TEST(RefusedLogin, TheProgramSignsInAgainWithThePasswordOfTheSecretService) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  TempDir home;
  ASSERT_TRUE(start_keyring(home.path() / "trousseau"));
  TestServer server;
  ASSERT_TRUE(server.start());
  ClientConfig config = signed_in(server);
  ASSERT_TRUE(config.device_id);
  config.device_name = "Portable";
  fs::path docs = home.path() / "Docs";
  fs::create_directories(docs);
  config.folders.push_back(SyncFolder{folder_id(docs), docs, "Documents", {}});
  ASSERT_TRUE(server.as_web("marie").put("Documents/rapport.txt", "rapport"));

  Program program{home.path()};
  auto text = write_client_config(config);
  ASSERT_TRUE(text);
  write_text(program.config_dir() / "client.json", *text);
  nlohmann::ordered_json remembered = {{"server", server.base_url()}, {"login", "marie"}, {"device", "Portable"}, {"remember", true}};
  write_text(program.config_dir() / "login.json", remembered.dump(2));
  ASSERT_TRUE(remember_password(server.base_url(), "marie", "secret"));
  server.revoke_token(config.token);  // revoked while the computer was off

  FakeDesktop desktop;  // a tray host: without one the window shows at start
  ASSERT_TRUE(desktop.start());
  program.start({"--background"});
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/auth/login", 1, 60s));
  // The wipe question came first: the server answers it even to the refused token (no wipe).
  auto asked = server.requests("GET", "/api/devices/wipe");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + config.token);
  EXPECT_EQ(asked[0].status, 200);
  auto logins = server.requests("POST", "/api/auth/login");
  EXPECT_LT(asked[0].seq, logins[0].seq);
  EXPECT_EQ(logins[0].status, 200);
  auto sent = nlohmann::json::parse(logins[0].body);
  EXPECT_EQ(sent["login"], "marie");
  EXPECT_EQ(sent["password"], "secret");
  EXPECT_EQ(sent["device_name"], "Portable");
  EXPECT_EQ(sent["device_id"], *config.device_id);  // the same server: the same device
  EXPECT_EQ(sent["web"], false);

  // The new token is kept with the folder, and the engine synchronises with it.
  EXPECT_TRUE(eventually([&] { return read_text(docs / "rapport.txt") == "rapport"; }, 60s));
  auto saved = read_client_config(read_text(program.config_dir() / "client.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->token, config.token);
  EXPECT_EQ(saved->device_id, config.device_id);
  ASSERT_EQ(saved->folders.size(), 1u);
  EXPECT_EQ(saved->folders[0].local, docs);
  auto trees = server.requests("GET", "/api/tree");
  ASSERT_FALSE(trees.empty());
  EXPECT_EQ(trees.back().header("authorization"), "Bearer " + saved->token);
  EXPECT_EQ(trees.back().status, 200);

  // One sign-in, and no settings window: nothing was asked of the user.
  EXPECT_EQ(server.requests("POST", "/api/auth/login").size(), 1u);
  EXPECT_FALSE(window_visible("Réglages — Tolvane"));
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace tolvane::desktop::testing
