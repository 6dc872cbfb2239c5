/*
 * Signs in, presents tokens and asks for account data over HTTP, then checks the status, error
 * code, JSON keys and content type of the answers. Tests take a client, a handle on the running
 * server and signed-in sessions for alice and bob from the shared fixture. State is changed either
 * by a request or directly through the handle, and its effect is then read back over HTTP. The
 * expected figures rest on the fixture's accounts: alice is an admin, bob is not, and the two make
 * up the whole user count.
 */
#include "server_fixture.hpp"

namespace tolvane::testing {
namespace {

using AuthTest = ServerTest;

// Both the login answer and /api/me must carry these keys. The tests look for presence, so a key
// holding null still passes.
const char* const kUserKeys[] = {"id", "login", "display_name", "role", "status", "auth_source",
                                 "quota_bytes", "created_at", "email", "has_avatar", "notify_share", "notify_drop"};

TEST_F(AuthTest, LoginAnswersTokenUserInstanceAndDevice) {
  auto r = http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  // Both values must be strings before the Session below is built from them: converting a JSON
  // null to std::string throws and would hide which key was missing.
  ASSERT_TRUE(j["token"].is_string());
  ASSERT_TRUE(j["device_id"].is_string());
  EXPECT_EQ(j["instance_id"], server.instance_id());
  for (auto key : kUserKeys) EXPECT_TRUE(j["user"].contains(key)) << key;
  EXPECT_EQ(j["user"]["login"], "alice");
  EXPECT_EQ(j["user"]["role"], "admin");

  // The session is built from this answer rather than taken from the fixture, so the second
  // request proves that the token just issued really opens the API.
  Session s{j["token"], j["device_id"]};
  auto me = get("/api/me", s);
  ASSERT_EQ(me.status, 200);
  for (auto key : kUserKeys) EXPECT_TRUE(me.json().contains(key)) << key;
  EXPECT_EQ(me.json()["login"], "alice");
}

TEST_F(AuthTest, LoginIgnoresLetterCaseAndAnswersTheStoredLogin) {
  auto r = http->request("POST", "/api/auth/login", json_type(), login_body("ALICE", "secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["user"]["login"], "alice");
}

TEST_F(AuthTest, LoginReusesTheUsersOwnDeviceIdOnly) {
  auto first = http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret")).json();
  std::string dev = first["device_id"];
  auto again = http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret", dev)).json();
  EXPECT_EQ(again["device_id"], dev);
  // Keeping the device does not keep the token: signing in twice on one device gives two different
  // tokens.
  EXPECT_NE(again["token"], first["token"]);
  // Bob cannot take Alice's device.
  auto other = http->request("POST", "/api/auth/login", json_type(), login_body("bob", "hunter2", dev)).json();
  EXPECT_NE(other["device_id"], dev);
  // An unknown id gives a new device.
  auto unknown = http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret", "nope")).json();
  EXPECT_NE(unknown["device_id"], "nope");
}

// A wrong password, a login with no account (carol) and an empty password get the same status and
// code, so the answer does not tell which logins exist. The empty password is a valid string in
// the body, hence 401 and not 400.
TEST_F(AuthTest, WrongPasswordOrUnknownLoginIsInvalidCredentials) {
  // Deduction turns the literals into const char*, so the three pairs have one type in spite of
  // their different lengths, which the braced list needs.
  for (auto [login, password] : {std::pair{"alice", "wrong"}, std::pair{"carol", "x"}, std::pair{"alice", ""}}) {
    auto r = http->request("POST", "/api/auth/login", json_type(), login_body(login, password));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), "invalid_credentials");
    EXPECT_TRUE(r.json()["message"].is_string());
  }
}

TEST_F(AuthTest, LoginRequestMustHoldEveryKeyWithItsType) {
  // One valid body is copied for each case and changed in a single key, so a 400 can be put down
  // to that key.
  auto full = nlohmann::json::parse(login_body("alice", "secret"));
  for (auto key : {"login", "password", "device_name", "platform", "client_version", "device_id", "web"}) {
    auto j = full;
    j.erase(key);
    auto r = http->request("POST", "/api/auth/login", json_type(), j.dump());
    EXPECT_EQ(r.status, 400) << "sans " << key;
  }
  // Here the key is present but its value has the wrong type. The string "false" does not pass for
  // a boolean, and null does not stand for a missing web flag.
  struct Case { const char* key; nlohmann::json value; } wrong[] = {
      {"login", nullptr}, {"password", 3}, {"device_name", false}, {"web", "false"}, {"web", nullptr}};
  for (auto& c : wrong) {
    auto j = full;
    j[c.key] = c.value;
    EXPECT_EQ(http->request("POST", "/api/auth/login", json_type(), j.dump()).status, 400) << c.key;
  }
  // Text that is not JSON is a 400, while a perfectly good body under another content type is a
  // 415.
  EXPECT_EQ(http->request("POST", "/api/auth/login", json_type(), "{nope").status, 400);
  EXPECT_EQ(http->request("POST", "/api/auth/login", {{"content-type", "text/plain"}}, full.dump()).status, 415);
}

TEST_F(AuthTest, UnknownMissingAndRevokedTokensAreUnauthorized) {
  Session nobody{"0123", ""};
  // Three ways to have no valid token: one the server does not know, no authorization header, and
  // a header with another scheme than Bearer.
  Response cases[] = {get("/api/me", nobody), http->request("GET", "/api/me"),
                      http->request("GET", "/api/me", {{"authorization", "Basic abc"}})};
  for (auto& r : cases) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), "unauthorized");
  }
  // The same request succeeds just before the revocation, so the 401 that follows comes from
  // revoke_token and from nothing else in the session.
  EXPECT_EQ(get("/api/me", alice).status, 200);
  server.revoke_token(alice.token);
  auto r = get("/api/me", alice);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.code(), "unauthorized");
  EXPECT_EQ(get("/api/tree?path=&recursive=true", alice).status, 401);
}

TEST_F(AuthTest, LogoutRevokesTheToken) {
  EXPECT_EQ(http->request("POST", "/api/auth/logout", bearer(alice)).status, 200);
  auto r = get("/api/me", alice);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.code(), "unauthorized");
  // Bob's session still works, so logging out ends the token that was sent and not everybody's.
  EXPECT_EQ(get("/api/me", bob).status, 200);
}

TEST_F(AuthTest, ServerInfoShowsServerFiguresToAdminsOnly) {
  // Five bytes stored for bob and nothing for alice: bob's own used_bytes and the server-wide
  // used_bytes further down must therefore both be 5.
  ASSERT_TRUE(server.as_web("bob").put("a.txt", "12345"));
  auto admin = get("/api/server/info", alice).json();
  auto user = get("/api/server/info", bob).json();
  for (auto key : {"login", "display_name", "role", "version", "used_bytes", "quota_bytes", "trash_bytes", "server"}) {
    EXPECT_TRUE(admin.contains(key)) << key;
    EXPECT_TRUE(user.contains(key)) << key;
  }
  // The key is there for bob too but holds null, so a client can read it without first checking
  // the role.
  EXPECT_TRUE(user["server"].is_null());
  EXPECT_EQ(user["used_bytes"], 5);
  ASSERT_TRUE(admin["server"].is_object());
  for (auto key : {"uptime_secs", "disk_total_bytes", "disk_free_bytes", "users_active", "users_total", "devices",
                   "devices_alert", "used_bytes", "trash_bytes"})
    EXPECT_TRUE(admin["server"].contains(key)) << key;
  EXPECT_EQ(admin["server"]["users_total"], 2);
  EXPECT_EQ(admin["server"]["used_bytes"], 5);
}

TEST_F(AuthTest, AvatarIsServedByLogin) {
  // Bob asks for alice's avatar throughout: reading one is not limited to its owner. Until an
  // image is set the answer is 404 and has_avatar is false.
  EXPECT_EQ(get("/api/avatars/alice", bob).status, 404);
  EXPECT_EQ(get("/api/me", alice).json()["has_avatar"], false);
  ASSERT_TRUE(server.set_avatar("alice", std::string("\x89PNG\r\n\x1a\n", 8)));
  auto r = get("/api/avatars/alice", bob);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(get("/api/me", alice).json()["has_avatar"], true);
}

// The encoded slash becomes part of the login "a/b@c". File paths differ: there an encoded slash
// is refused with 400.
TEST_F(AuthTest, AvatarLoginIsDecodedAsAWhole) {
  ASSERT_TRUE(server.add_user({.login = "a/b@c", .password = "p"}));
  ASSERT_TRUE(server.set_avatar("a/b@c", "img"));
  EXPECT_EQ(get("/api/avatars/a%2Fb%40c", alice).body, "img");
}

TEST_F(AuthTest, UnknownEndpointsAndMethods) {
  EXPECT_EQ(get("/api/nothing", alice).status, 404);
  EXPECT_EQ(http->request("DELETE", "/api/me", bearer(alice)).status, 405);
  // No token is sent here and the answer is still 405 rather than 401, since signing in cannot
  // require a token.
  EXPECT_EQ(http->request("GET", "/api/auth/login").status, 405);
}

// What answers first when a request is wrong in more than one way: the token, then the path, then
// the method; item paths are checked before the method; pages answer in HTML.
TEST_F(AuthTest, RoutingAnswersTokenThenPathThenMethod) {
  struct Case {
    const char* method;
    const char* target;
    bool with_token;
    int status;
    const char* content_type;
  };
  // Reading the table: DELETE /api/me without a token is 401 although the method is wrong as well.
  // With a token, POST on the bad path files/a%2Fb is 400 while on files/a.txt it is 405. For dirs
  // the bad path gives 400 to POST but 405 to GET. %6D is the letter m, so /api/%6De reaches
  // /api/me.
  const Case cases[] = {
      {"GET", "/api/nothing", false, 401, "application/json"},
      {"DELETE", "/api/me", false, 401, "application/json"},
      {"DELETE", "/api/devices/wipe", true, 405, "application/json"},
      {"POST", "/api/files/a%2Fb", true, 400, "application/json"},
      {"POST", "/api/files/a.txt", true, 405, "application/json"},
      {"GET", "/api/dirs/a%2Fb", true, 405, "application/json"},
      {"POST", "/api/dirs/a%2Fb", true, 400, "application/json"},
      {"GET", "/api/devices/x/answer", true, 405, "application/json"},
      // Too short to hold a device id between its two ends.
      {"POST", "/api/devices/answer", true, 404, "application/json"},
      {"POST", "/api/ws", true, 426, "application/json"},
      {"GET", "/api/%6De", true, 200, "application/json"},
      {"POST", "/updates/latest.json", false, 405, "application/json"},
      {"PUT", "/login", false, 405, "text/html; charset=utf-8"},
      {"POST", "/files/", false, 405, "text/html; charset=utf-8"},
      {"DELETE", "/", false, 302, "text/html; charset=utf-8"},
      {"GET", "/nulle-part", false, 404, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The JSON content type and an empty object go with all the requests, so the cases differ in
    // method, target and token alone.
    Headers h = c.with_token ? bearer(alice, json_type()) : json_type();
    auto r = http->request(c.method, c.target, h, "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), c.content_type);
  }
}

}  // namespace
}  // namespace tolvane::testing
