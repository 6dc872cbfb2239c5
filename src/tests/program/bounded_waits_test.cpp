// The real program while what it waits for never answers: a Secret Service that answers nothing
// or stays locked behind a prompt nobody sees, and a server that accepts the sign-in, hand-off,
// wipe-report and heartbeat requests and never answers them. The settings page, sign-in,
// sign-out, a refused login, the pause, the resumption, Quit and SIGTERM all answer within
// their bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "keyring_support.hpp"
#include "platform/credentials.hpp"
#include "program/devtools.hpp"
#include "program/fake_desktop.hpp"
#include "program/program_support.hpp"

namespace tolvane::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;
using Steady = std::chrono::steady_clock;

// Slack for a busy machine on top of each bound.
constexpr auto kSlack = 15s;
// The most a stop waits for one engine.
constexpr auto kStopWait = 10s;

struct StalledSession : ::testing::Test {
  TempDir home;
  TestServer server;
  FakeDesktop desktop;
  Program program{home.path()};
  DevTools devtools;
  std::optional<WebPage> page;
  ClientConfig config;

  static void SetUpTestSuite() { ensure_core_application(); }

  // Signed in with one folder, the login remembered with its password.
  void configure() {
    ASSERT_TRUE(desktop.start());
    ASSERT_TRUE(server.start());
    config = signed_in(server);
    ASSERT_TRUE(config.device_id);
    config.device_name = "Portable";
    fs::path docs = home.path() / "Docs";
    fs::create_directories(docs);
    config.folders.push_back(SyncFolder{folder_id(docs), docs, "Documents", {}});
    auto text = write_client_config(config);
    ASSERT_TRUE(text);
    write_text(program.config_dir() / "client.json", *text);
    nlohmann::ordered_json remembered = {
        {"server", server.base_url()}, {"login", "marie"}, {"device", "Portable"}, {"remember", true}};
    write_text(program.config_dir() / "login.json", remembered.dump(2));
  }

  void start() {
    program.env().insert("DBUS_SYSTEM_BUS_ADDRESS", desktop.system_bus());
    program.env().insert("QTWEBENGINE_REMOTE_DEBUGGING", QString::fromStdString(devtools.endpoint()));
    program.start();
    ASSERT_TRUE(eventually([] { return window_visible(kMainTitle); }, 60s));
    ASSERT_TRUE(eventually([&] { return (page = devtools.page(kMainPage)).has_value(); }, 30s));
    ASSERT_TRUE(eventually([&] { return devtools.evaluate(*page, "typeof window.tolvane") == nlohmann::json("object"); }, 30s));
  }

  // One command of the page, given up by the page itself after `limit`: "ok <JSON>",
  // "refus <text>" or "délai dépassé"; with the time it took.
  std::pair<std::string, std::chrono::milliseconds> invoke(const std::string& name, const std::string& args,
                                                           std::chrono::milliseconds limit) {
    auto began = Steady::now();
    auto value = devtools.evaluate(
        *page, "Promise.race([window.tolvane.invoke(" + nlohmann::json(name).dump() + ", " + args +
                   ").then(v => 'ok ' + JSON.stringify(v), e => 'refus ' + e), new Promise(r => setTimeout(() => "
                   "r('délai dépassé'), " + std::to_string(limit.count()) + "))])");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began);
    std::printf("[ info ] %s : %lld ms\n", name.c_str(), static_cast<long long>(took.count()));
    return {value && value->is_string() ? value->get<std::string>() : "(pas de réponse)", took};
  }
  // The command answered (whatever its answer) within `limit`.
  void answers_within(const std::string& name, const std::string& args, std::chrono::milliseconds limit) {
    auto [answer, took] = invoke(name, args, limit + kSlack);
    EXPECT_NE(answer, "délai dépassé") << name;
    EXPECT_NE(answer, "(pas de réponse)") << name;
    EXPECT_LT(took, limit + kSlack) << name;
  }

  void quit_from_the_tray() {
    QJsonObject clicked;
    EXPECT_TRUE(eventually([&] { return (clicked = desktop.call("Click", {QStringLiteral("Quitter Tolvane")}))["ok"].toBool(); }, 30s));
  }
};

struct StalledKeyringSession : StalledSession, ::testing::WithParamInterface<const char*> {};

TEST_P(StalledKeyringSession, ThePageSignInSignOutARefusedLoginThePauseAndQuitAnswer) {
  StalledKeyring keyring(GetParam());
  ASSERT_TRUE(keyring.start());
  configure();
  start();

  // The page's view, asked while the keyring has not answered: at once, without a password.
  auto [view, took] = invoke("get_view", "{}", 30s);
  ASSERT_TRUE(view.starts_with("ok ")) << view;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(nlohmann::json::parse(view.substr(3))["has_password"], false);

  // A refused login: the wipe question, then no password to sign in with: the settings window.
  server.revoke_token(config.token);
  ASSERT_TRUE(server.wait_for_requests("GET", "/api/devices/wipe", 1, 60s));
  answers_within("get_view", "{}", 5s);
  EXPECT_TRUE(server.requests("POST", "/api/auth/login").empty());

  answers_within("pause", "{}", kStopWait + 3s);
  answers_within("resume", "{}", 3s);
  std::string login = R"({"server":")" + server.base_url() +
                      R"(","login":"marie","password":"secret","device":"Portable","remember":true})";
  auto [signed_in_answer, sign_in_took] = invoke("login", login, kStopWait + kKeyringWait + kSlack);
  EXPECT_TRUE(signed_in_answer.starts_with("ok ")) << signed_in_answer;
  EXPECT_LT(sign_in_took, kStopWait + kKeyringWait + kSlack);
  answers_within("logout", "{}", kStopWait + 10s + kKeyringWait);

  auto began = Steady::now();
  quit_from_the_tray();
  EXPECT_EQ(program.wait_exit(kStopWait + kSlack), 0);
  std::printf("[ info ] Quitter : %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count()));
}

INSTANTIATE_TEST_SUITE_P(Keyrings, StalledKeyringSession, ::testing::Values("silent", "locked"));

// Opening the folder starts xdg-open, a fork of the whole program: from the page and from the
// tray it runs off the main thread, and a start that fails is the page command's error.
TEST_F(StalledSession, TheFolderOpensFromThePageAndTheTrayAndAFailedStartIsTheCommandsError) {
  TempDir tools;
  fs::path calls = tools.path() / "calls";
  fs::path xdg_open = tools.path() / "xdg-open";
  write_text(xdg_open, "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n");
  fs::permissions(xdg_open, fs::perms::owner_all);
  // Only this xdg-open can be found: none of the session's opens anything during the test.
  program.env().insert("PATH", QString::fromStdString(tools.path().string()));
  configure();
  start();
  const std::string folder_url = "file://" + (home.path() / "Docs").string() + "\n";

  auto [opened, took] = invoke("open_folder", "{}", 30s);
  EXPECT_EQ(opened, "ok null");
  ASSERT_TRUE(eventually([&] { return fs::exists(calls) && read_text(calls) == folder_url; }, 30s));
  ASSERT_TRUE(eventually([&] { return desktop.call("Click", {QStringLiteral("Ouvrir le dossier Tolvane")})["ok"].toBool(); }, 30s));
  ASSERT_TRUE(eventually([&] { return read_text(calls) == folder_url + folder_url; }, 30s));

  fs::remove(xdg_open);
  EXPECT_EQ(invoke("open_folder", "{}", 30s).first, "refus impossible de lancer xdg-open");
  answers_within("get_view", "{}", 5s);  // the main thread went on meanwhile

  quit_from_the_tray();
  EXPECT_EQ(program.wait_exit(kStopWait + kSlack), 0);
}

// How the program is ended, and whether the server orders a wipe first.
struct Ending {
  const char* name;
  bool sigterm;
  bool wipe;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

struct StalledServerSession : StalledSession, ::testing::WithParamInterface<Ending> {};

TEST_P(StalledServerSession, PauseResumeAndTheEndAnswerWhileTheServerHoldsEveryRequest) {
  configure();
  for (const char* path : {"/api/auth/login", "/api/auth/handoff", "/api/devices/wiped", "/api/devices/heartbeat"}) {
    server.inject(Fault::on("POST", path).always().stall());
  }
  start();
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/devices/heartbeat", 1, 60s));

  // A sign-in and the explorer's hand-off wait on the server (the page stops waiting for them),
  // and, when ordered, the report of the wipe.
  std::string login = R"({"server":")" + server.base_url() +
                      R"(","login":"marie","password":"secret","device":"Portable","remember":false})";
  EXPECT_EQ(invoke("login", login, 1s).first, "délai dépassé");
  (void)invoke("open_web", "{}", 1s);
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/auth/login", 1, 60s));
  ASSERT_TRUE(server.wait_for_requests("POST", "/api/auth/handoff", 1, 60s));
  if (GetParam().wipe) {
    ASSERT_TRUE(server.order_wipe(*config.device_id));
    ASSERT_TRUE(server.wait_for_requests("POST", "/api/devices/wiped", 1, 60s));
  }

  answers_within("pause", "{}", kStopWait + 3s);
  auto beats = server.requests("POST", "/api/devices/heartbeat").size();
  answers_within("resume", "{}", 3s);
  answers_within("get_view", "{}", 5s);
  if (!GetParam().wipe) {
    // Synchronising again, and again held by its heartbeats when the end comes.
    ASSERT_TRUE(server.wait_for_requests("POST", "/api/devices/heartbeat", beats + 1, 60s));
  }

  auto began = Steady::now();
  if (GetParam().sigterm) {
    program.terminate();
  } else {
    quit_from_the_tray();
  }
  EXPECT_EQ(program.wait_exit(kStopWait + kSlack), 0);
  std::printf("[ info ] fin (%s) : %lld ms\n", GetParam().name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began).count()));
}

INSTANTIATE_TEST_SUITE_P(Endings, StalledServerSession,
                         ::testing::Values(Ending{"quit", false, false}, Ending{"sigterm", true, false},
                                           Ending{"wipe", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::desktop::testing
