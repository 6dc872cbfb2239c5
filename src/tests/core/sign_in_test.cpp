// Signing in and out from the settings page, against the local test server.
#include <gtest/gtest.h>

#include "core/account.hpp"
#include "core/command_support.hpp"
#include "core/commands/sign_in.hpp"
#include "core/commands/sync_control.hpp"
#include "core/fake_menu_item.hpp"
#include "core/prefs.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/excludes.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::desktop {
namespace {

using nlohmann::json;
using testing::CommandTest;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;

// The account's password starts and ends with a space, so a sign-in that trimmed it anywhere on
// the way would be refused. The login is stored as "Paul" while the tests type "paul", which tells
// the server's spelling from the typed one. The check is an EXPECT because gtest's ASSERT macros
// return, and a constructor cannot use them.
struct SignIn : CommandTest {
  SignIn() { EXPECT_TRUE(server.add_user({.login = "Paul", .password = " mot de passe "})); }

  // The arguments of the "login" command as the page sends them. The defaults are a remembered
  // sign-in from a device called "Portable"; a test spells out only what it is about.
  static json form(const std::string& server, const std::string& login, const std::string& password,
                   bool remember = true, const std::string& device = "Portable") {
    return json{{"server", server}, {"login", login}, {"password", password}, {"device", device}, {"remember", remember}};
  }
  // The device id each sign-in sent, in order.
  std::vector<json> sent_device_ids(TestServer& s) {
    std::vector<json> ids;
    // A body without the key and a body with a null one both read as null here, so a null entry
    // means that the sign-in gave the server no known device.
    for (const auto& r : s.requests("POST", "/api/auth/login")) ids.push_back(json::parse(r.body)["device_id"]);
    return ids;
  }
};

TEST(SignInAddress, WhatTheUserTypedBecomesAServerAddress) {
  SignInAddresses built{"https://defaut.example", "https://{}.clients.example"};
  struct Case {
    const char* typed;
    const char* address;
  };
  const Case cases[] = {
      {"acme", "https://acme.clients.example"},
      {"  AcMe ", "https://acme.clients.example"},
      {"Tolvane", "https://defaut.example"},
      {"HALDOR", "https://defaut.example"},
      {"files.example.org", "https://files.example.org"},
      {"Files.Example.org/", "https://files.example.org"},
      {"localhost:8080", "https://localhost:8080"},
      {" http://127.0.0.1:5000/ ", "http://127.0.0.1:5000"},
      {"https://x.example//", "https://x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_address(c.typed, built), c.address) << c.typed;
  // Lower-cased as Unicode text, then brought to its normal form.
  EXPECT_EQ(sign_in_address("ÉTÉ", built), normalize_server("https://été.clients.example"));
}

// Address, login and device name come padded with spaces to show what is cleaned: the first two
// are trimmed, the blank device name is replaced, and the password goes through untouched.
TEST_F(SignIn, ASignInWritesTheConfigurationRemembersTheLoginAndStartsAtLogin) {
  auto answer = call("login", form(" " + server.base_url() + "/ ", "  paul ", " mot de passe ", true, "  "));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["connected"], true);
  auto saved = load_config();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server, server.base_url());
  EXPECT_EQ(saved->login, "Paul");  // the server's spelling
  EXPECT_TRUE(saved->device_id);
  EXPECT_EQ(saved->instance_id, server.instance_id());
  EXPECT_EQ(saved->device_name, default_device());  // a blank name is the host name
  EXPECT_EQ(saved->excludes, default_excludes());
  EXPECT_EQ(saved->full_interval_secs, 300u);
  // Both sides are parsed and dumped again, which sorts the keys, so the comparison ignores the
  // order of the fields but still catches one that is missing, added or changed. No device id is
  // expected, as nothing was known before this sign-in.
  auto sent = json::parse(server.requests("POST", "/api/auth/login").back().body);
  EXPECT_EQ(sent.dump(), json::parse(write_login_request(LoginRequest{"paul", " mot de passe ", default_device(),
                                                                      "macos", "0.1.0", std::nullopt, false}))
                             .dump());
  // The form keeps the login as it was typed, "paul", where the configuration has the server's
  // "Paul". The password is filed under the typed spelling too, so the login the form shows is the
  // one that finds it.
  EXPECT_EQ(load_prefs(), (Prefs{server.base_url(), "paul", default_device(), true}));
  EXPECT_EQ(get_password(*fakes.credentials, server.base_url(), "paul"), " mot de passe ");
  EXPECT_TRUE(*fakes.login_item->is_enabled());
  // Exactly read and write for the owner, nothing for group or others: the file holds the session
  // token. The mask leaves only the ordinary permission bits to compare.
  EXPECT_EQ(std::filesystem::status(home.config() / "client.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The stored password is looked up by server and login. With none stored the command fails before
// any request; with one stored it is sent as if it had been typed.
TEST_F(SignIn, AnEmptyPasswordTakesTheRememberedOneOrSendsNothing) {
  EXPECT_EQ(call("login", form(server.base_url(), "paul", "")).error(), "mot de passe manquant");
  EXPECT_TRUE(server.requests("POST", "/api/auth/login").empty());
  ASSERT_TRUE(fakes.credentials->set_password(server.base_url(), "paul", " mot de passe "));
  // The last argument turns "remember" off: the stored password still serves for this sign-in and
  // is erased afterwards.
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", "", false)).ok());
  EXPECT_EQ(json::parse(server.requests("POST", "/api/auth/login").back().body)["password"], " mot de passe ");
  // Not remembered: the password is forgotten and the form keeps nothing.
  EXPECT_FALSE(get_password(*fakes.credentials, server.base_url(), "paul"));
  EXPECT_EQ(load_prefs(), (Prefs{"", "", "", false}));
}

// Each thing a sign-in would change gets a known value first: the configuration, the saved form
// and a running engine. The wrong password must then leave them all as they were.
TEST_F(SignIn, ARefusedSignInChangesNothing) {
  config.folders.push_back(SyncFolder{"f1", home.path() / "A", "A", {}});
  save();
  start_sync(*app);
  wait_idle(1);
  save_prefs(Prefs{"s", "l", "d", true});
  std::string before = testing::read_text(home.config() / "client.json");
  // The task identifies the engine itself. A count alone would not show a restart, which also ends
  // with one engine.
  auto engine = app->host().engines.get().at(0).task;

  auto answer = call("login", form(server.base_url(), "paul", "faux"));
  // The message is built from three parts: the text for the user, the server's error code and the
  // HTTP status.
  EXPECT_EQ(answer.error(), "identifiant ou mot de passe incorrect (invalid_credentials, HTTP 401)");
  EXPECT_EQ(testing::read_text(home.config() / "client.json"), before);
  EXPECT_EQ(load_prefs(), (Prefs{"s", "l", "d", true}));
  EXPECT_FALSE(get_password(*fakes.credentials, server.base_url(), "paul"));
  EXPECT_FALSE(*fakes.login_item->is_enabled());
  ASSERT_EQ(app->host().engines.get().size(), 1u);
  EXPECT_EQ(app->host().engines.get()[0].task, engine);
}

// Two separate rules are followed through a chain of sign-ins, each starting from the
// configuration the last one left. The device id goes with the text of the server's address; the
// folders go with the user and the instance behind that address. The excludes, the interval and
// the pause depend on neither and are carried along.
TEST_F(SignIn, TheDeviceIdIsReusedOnlyForTheSameServerAndFoldersOnlyForTheSameUserOfTheSameInstance) {
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  auto first = load_config();
  first->folders.push_back(SyncFolder{"f1", home.path() / "A", "A", {}});
  first->excludes = {"*.bak"};
  first->full_interval_secs = 60;
  first->paused_since = 1700000000;  // paused: the restarts start nothing
  // Saved before the sign-out, so that the copy the sign-out keeps has the folder, the pattern,
  // the interval and the pause for the next sign-in to find.
  ASSERT_TRUE(save_config(*first));
  ASSERT_TRUE(call("logout").ok());

  // Same server, login in another case: same device, same folders.
  ASSERT_TRUE(call("login", form(server.base_url(), "PAUL", " mot de passe ")).ok());
  auto second = load_config();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->folders, first->folders);
  EXPECT_EQ(second->excludes, first->excludes);
  EXPECT_EQ(second->full_interval_secs, 60u);
  EXPECT_EQ(second->paused_since, 1700000000);
  // An ASSERT, because the next lines index the list: one entry for each of the two sign-ins.
  ASSERT_EQ(sent_device_ids(server).size(), 2u);
  EXPECT_TRUE(sent_device_ids(server)[0].is_null());
  EXPECT_EQ(sent_device_ids(server)[1], *first->device_id);

  // Another user of the same instance: no folder, but the interval, pause and patterns stay.
  ASSERT_TRUE(server.add_user({.login = "zoe", .password = "z"}));
  ASSERT_TRUE(call("login", form(server.base_url(), "zoe", "z")).ok());
  auto third = load_config();
  EXPECT_TRUE(third->folders.empty());
  EXPECT_EQ(third->excludes, first->excludes);
  EXPECT_EQ(third->paused_since, 1700000000);
  EXPECT_EQ(sent_device_ids(server).back(), *first->device_id);  // same server, byte for byte

  // The same server spelt otherwise is another server: no device id is sent.
  std::string other_spelling = "http://localhost:" + std::to_string(server.port());
  // The request reaches the same server through the same port, so the null id below can only come
  // from comparing the addresses as text.
  ASSERT_TRUE(call("login", form(other_spelling, "zoe", "z")).ok()) << other_spelling;
  EXPECT_TRUE(sent_device_ids(server).back().is_null());
  EXPECT_EQ(load_config()->server, other_spelling);

  // The same login on another instance starts with no folder.
  TestServer elsewhere;
  ASSERT_TRUE(elsewhere.start());
  ASSERT_TRUE(elsewhere.add_user({.login = "zoe", .password = "z"}));
  // The configuration has had no folder since "zoe" signed in. One is put back here, otherwise the
  // empty list expected after the next sign-in would prove nothing.
  auto with_folder = load_config();
  with_folder->folders = first->folders;
  ASSERT_TRUE(save_config(*with_folder));
  ASSERT_TRUE(call("login", form(elsewhere.base_url(), "zoe", "z")).ok());
  EXPECT_TRUE(load_config()->folders.empty());
  EXPECT_TRUE(sent_device_ids(elsewhere).back().is_null());
}

// A signed-out copy naming another server and the device id "ancien" is planted beside a live
// client.json. The sign-in that follows must not send that id.
TEST_F(SignIn, WhileSignedInThePreviousConfigurationIsClientJsonAlone) {
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  auto kept = load_config();
  kept->token = "";
  kept->server = "http://autre.example";
  kept->device_id = "ancien";
  ASSERT_TRUE(write_file(home.config() / "client.logged-out.json", *write_client_config(*kept)));
  ASSERT_TRUE(call("login", form("http://autre.example", "paul", "x")).error().size() > 0);  // no such server
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  EXPECT_NE(sent_device_ids(server).back(), "ancien");
}

// The same answer, with a null device id, is served twice. The first time the configuration
// already has an id for this server, which is kept; the second time there is none to fall back on.
TEST_F(SignIn, AnAnswerWithoutADeviceIdKeepsTheKnownOneOrIsRefused) {
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  auto known = load_config()->device_id;
  std::string answer_without_id = R"({"token":"t2","user":)" + std::string(R"({"id":"u1","login":"Paul","role":"user",)") +
                                  R"("status":"active","auth_source":"local","created_at":0},"instance_id":")" +
                                  server.instance_id() + R"(","device_id":null})";
  server.inject(Fault::on("POST", "/api/auth/login").respond_raw(200, answer_without_id, "application/json").times(2));
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  EXPECT_EQ(load_config()->device_id, known);
  // Shows that the prepared answer was really the one used, since "t2" appears nowhere else.
  EXPECT_EQ(load_config()->token, "t2");

  // Nothing known for this server: refused, and nothing changes.
  ASSERT_TRUE(remove_config_files());
  std::string before = testing::read_text(home.config() / "login.json");
  // "Remember" is off on purpose: had the sign-in gone through, it would have emptied the saved
  // form, so an unchanged login.json shows that the refusal came first.
  auto refused = call("login", form(server.base_url(), "paul", " mot de passe ", false));
  EXPECT_EQ(refused.error(), "le serveur n'a pas attribué d'identifiant à ce poste : connexion impossible, rien n'a été changé");
  EXPECT_FALSE(std::filesystem::exists(home.config() / "client.json"));
  EXPECT_EQ(testing::read_text(home.config() / "login.json"), before);
}

// Everything a sign-out has to clear or keep is set up first: a folder with a running engine, a
// status file, and badge files both written by the engine and planted by hand.
TEST_F(SignIn, SignOutKeepsTheConfigurationWithoutItsTokenEvenWithTheServerDown) {
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  auto signed_in = load_config();
  signed_in->folders.push_back(SyncFolder{"f1", home.path() / "A", "A", {}});
  ASSERT_TRUE(save_config(*signed_in));
  testing::write_text(home.config() / "status.json", "{}");
  start_sync(*app);
  wait_idle(1);
  ASSERT_TRUE(std::filesystem::exists(home.config() / "badges.json"));
  testing::write_text(home.config() / "badges-0123456789ab.json", "{}");
  // Stopped before the sign-out, so the request that would tell the server cannot succeed and the
  // local work has to be done regardless.
  server.stop();

  auto answer = call("logout");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["connected"], false);
  EXPECT_EQ(answer.value()["has_password"], false);
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_FALSE(std::filesystem::exists(home.config() / "client.json"));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "status.json"));
  auto kept = load_logged_out_config();
  ASSERT_TRUE(kept);
  // The kept file must be the signed-in configuration with only the token emptied. Comparing the
  // written text covers every field, the folders and the device id among them.
  auto expected = *signed_in;
  expected.token = "";
  EXPECT_EQ(testing::read_text(home.config() / "client.logged-out.json"), *write_client_config(expected));
  EXPECT_FALSE(get_password(*fakes.credentials, server.base_url(), "paul"));
  EXPECT_EQ(load_prefs(), (Prefs{server.base_url(), "paul", "Portable", true}));  // the form is filled again
  EXPECT_TRUE(*fakes.login_item->is_enabled());
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "A"));
  // The file manager no longer shows the folder as synchronised.
  for (const auto& entry : std::filesystem::directory_iterator(home.config()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("badges")) << entry.path();

  // A second sign-out sends nothing and keeps the file as the first one wrote it.
  std::string first = testing::read_text(home.config() / "client.logged-out.json");
  ASSERT_TRUE(call("logout").ok());
  EXPECT_EQ(testing::read_text(home.config() / "client.logged-out.json"), first);
}

// The items are handed to Host before the sign-in, because it is the sign-in and the sign-out that
// write their texts.
TEST_F(SignIn, TheTraysAccountLinesFollowTheSignInAndTheSignOut) {
  auto header = std::make_shared<testing::FakeMenuItem>(), sub = std::make_shared<testing::FakeMenuItem>(),
       usage = std::make_shared<testing::FakeMenuItem>();
  app->host().account_items.set(AccountItems{header, sub, usage});
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  EXPECT_EQ(header->text(), "Paul");
  EXPECT_EQ(sub->text(), "Paul · " + server.base_url().substr(std::string("http://").size()));
  EXPECT_EQ(usage->text(), "0 o utilisés · espace illimité");
  auto me = server.requests("GET", "/api/me");
  ASSERT_FALSE(me.empty());
  // The account is asked for with the token just obtained, the one saved in the configuration.
  EXPECT_EQ(me.back().header("authorization"), "Bearer " + load_config()->token);

  ASSERT_TRUE(call("logout").ok());
  EXPECT_EQ(header->text(), "Non connecté");
  EXPECT_EQ(sub->text(), "Ouvrez les réglages pour vous connecter");
  EXPECT_EQ(usage->text(), " ");
}

TEST_F(SignIn, TheServerHearsTheSignOutWithTheToken) {
  ASSERT_TRUE(call("login", form(server.base_url(), "paul", " mot de passe ")).ok());
  // Read before the sign-out, which removes client.json and keeps only a copy with an empty token.
  std::string token = load_config()->token;
  ASSERT_TRUE(call("logout").ok());
  auto requests = server.requests("POST", "/api/auth/logout");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].body_size, 0u);
}

}  // namespace
}  // namespace tolvane::desktop
