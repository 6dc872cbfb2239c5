/*
 * Plays a device, a browser and the server's own side against each other: heartbeats, questions,
 * wipe orders, notifications, web sign-in and update files. One side acts through HTTP with
 * alice's or bob's token, the other through calls on the server handle, and a test sets state on
 * one side and checks it on the other. Alice starts with a single device, which is why several
 * tests read entry 0 of her device list; once a second one is added they search by id. Wipe orders
 * and handoff codes change what later requests get, so the order of calls in those tests matters.
 */
#include "server_fixture.hpp"

namespace tolvane::testing {
namespace {

using DevicesTest = ServerTest;

// Builds a body that passes the server's checks, with the two values that tests vary as
// parameters. Every key has to be there, so last_error is sent as null rather than left out.
std::string heartbeat(const std::string& state = "up_to_date", std::int64_t pending = 0) {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["pending_count"] = pending;
  j["last_sync_ok_at"] = 1700000000;
  j["last_error"] = nullptr;
  j["client_version"] = "0.1.0";
  j["locked"] = false;
  return j.dump();
}

TEST_F(DevicesTest, HeartbeatsAreRecordedInOrderAndShownInTheDeviceList) {
  auto hb = [&](const std::string& body) {
    return http->request("POST", "/api/devices/heartbeat", bearer(alice, json_type()), body);
  };
  ASSERT_EQ(hb(heartbeat("syncing", 3)).status, 200);
  ASSERT_EQ(hb(heartbeat("up_to_date", 0)).status, 200);
  // The handle returns the whole history, oldest first, whereas the device list further down shows
  // the state of the latest heartbeat.
  auto recorded = server.heartbeats(alice.device_id);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].state, "syncing");
  EXPECT_EQ(recorded[0].pending_count, 3);
  EXPECT_EQ(recorded[1].state, "up_to_date");
  EXPECT_EQ(recorded[1].last_sync_ok_at, 1700000000);
  // A JSON null in the body is read back as no value.
  EXPECT_FALSE(recorded[1].last_error);
  // Two heartbeats are already recorded, so the condition waited for is met when the call is made.
  EXPECT_TRUE(server.wait_for_heartbeats(alice.device_id, 2));

  auto list = get("/api/devices", alice).json();
  // Still one entry after two heartbeats: they update the device the token belongs to and do not
  // add another.
  ASSERT_EQ(list.size(), 1u);
  auto& d = list[0];
  for (auto key : {"id", "user_login", "name", "platform", "client_version", "state", "status", "last_seen_at",
                   "pending_count", "last_sync_ok_at", "last_error", "question", "question_at"})
    EXPECT_TRUE(d.contains(key)) << key;
  EXPECT_EQ(d["id"], alice.device_id);
  EXPECT_EQ(d["user_login"], "alice");
  EXPECT_EQ(d["state"], "up_to_date");
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["client_version"], "0.1.0");
}

// The state "up_to_date" is shown as "ok"; the other five are shown under the name the device
// reported. Each round sends a new heartbeat, so the latest one decides.
TEST_F(DevicesTest, StatusFollowsTheReportedState) {
  struct Case { const char* state; const char* status; } cases[] = {
      {"up_to_date", "ok"}, {"syncing", "syncing"}, {"blocked", "blocked"},
      {"sleeping", "sleeping"}, {"stopped", "stopped"}, {"paused", "paused"}};
  for (auto& c : cases) {
    ASSERT_EQ(http->request("POST", "/api/devices/heartbeat", bearer(alice, json_type()), heartbeat(c.state)).status, 200);
    EXPECT_EQ(get("/api/devices", alice).json()[0]["status"], c.status) << c.state;
  }
  // This device has sent no heartbeat, so there is no reported state to follow and its status is
  // "disconnected".
  auto other = server.add_device("alice", "Sans nouvelles");
  ASSERT_TRUE(other);
  // Alice now has two devices, so the entry is found by its id instead of relying on a position in
  // the list.
  for (auto& d : get("/api/devices", alice).json())
    if (d["id"] == *other) {
      EXPECT_EQ(d["status"], "disconnected");
    }
  // The status can also be set from the server's side, with no heartbeat from the device.
  ASSERT_TRUE(server.set_device_status(*other, "lost"));
  for (auto& d : get("/api/devices", alice).json())
    if (d["id"] == *other) {
      EXPECT_EQ(d["status"], "lost");
    }
  // A word that is not a known status is refused and reported as false.
  EXPECT_FALSE(server.set_device_status(*other, "perdu"));
}

TEST_F(DevicesTest, HeartbeatBodyIsChecked) {
  // Starts from a valid body and spoils one key at a time, first by removing it and then by giving
  // it a value of the wrong kind.
  auto full = nlohmann::json::parse(heartbeat());
  for (auto key : {"state", "pending_count", "last_sync_ok_at", "last_error", "client_version", "locked"}) {
    auto j = full;
    j.erase(key);
    EXPECT_EQ(http->request("POST", "/api/devices/heartbeat", bearer(alice, json_type()), j.dump()).status, 400) << key;
  }
  // The state is compared with a fixed set of words, so hyphens instead of underscores are
  // refused. The count must be a whole number, and 0 does not pass for the boolean false.
  struct Case { const char* key; nlohmann::json value; } wrong[] = {
      {"state", "up-to-date"}, {"pending_count", 1.5}, {"pending_count", nullptr}, {"locked", 0}, {"last_error", 3}};
  for (auto& c : wrong) {
    auto j = full;
    j[c.key] = c.value;
    EXPECT_EQ(http->request("POST", "/api/devices/heartbeat", bearer(alice, json_type()), j.dump()).status, 400) << c.key;
  }
  // The body is valid here but no content type is sent, which is a 415 and not a 400.
  EXPECT_EQ(http->request("POST", "/api/devices/heartbeat", bearer(alice), full.dump()).status, 415);
  // None of the refused heartbeats left a trace: the checks come before anything is recorded.
  EXPECT_TRUE(server.heartbeats(alice.device_id).empty());
  auto web = server.issue_token("alice", "", std::nullopt, true);
  ASSERT_TRUE(web);
  // Body and content type are both right, so this 400 is due to the web token itself.
  EXPECT_EQ(http->request("POST", "/api/devices/heartbeat", bearer(*web, json_type()), full.dump()).status, 400);
}

// A question is put from the server's side, shows up in the device list, and is cleared together
// with its time once the device answers over HTTP. The answer is kept and can be read through the
// handle.
TEST_F(DevicesTest, QuestionsAndAnswers) {
  ASSERT_TRUE(server.ask_device(alice.device_id, "ask", 1700000100));
  auto d = get("/api/devices", alice).json()[0];
  EXPECT_EQ(d["question"], "ask");
  EXPECT_EQ(d["question_at"], 1700000100);
  auto target = "/api/devices/" + alice.device_id + "/answer";
  EXPECT_EQ(http->request("POST", target, bearer(alice, json_type()), R"({"answer":"intended"})").status, 200);
  // Comparing the whole list also proves that the answer was recorded once.
  EXPECT_EQ(server.device_answers(alice.device_id), std::vector<std::string>{"intended"});
  d = get("/api/devices", alice).json()[0];
  EXPECT_TRUE(d["question"].is_null());
  EXPECT_TRUE(d["question_at"].is_null());
  // Another user's device, an unknown one, a bad body.
  EXPECT_EQ(http->request("POST", target, bearer(bob, json_type()), R"({"answer":"x"})").status, 404);
  // An id that does not exist gets the same 404 as another user's device, so the answer does not
  // reveal which ids are in use.
  EXPECT_EQ(http->request("POST", "/api/devices/nope/answer", bearer(alice, json_type()), R"({"answer":"x"})").status, 404);
  // This is alice's own device, so the request gets as far as the body, where the key "answer" is
  // missing.
  EXPECT_EQ(http->request("POST", target, bearer(alice, json_type()), R"({"reponse":"x"})").status, 400);
}

// Acting as a device is allowed only with a device of that user: another user's device or an
// unknown id is refused by every verb, and the space stays as it was.
TEST_F(DevicesTest, ActingDeviceMustBelongToTheUser) {
  ASSERT_TRUE(server.as_web("alice").put("d/f.txt", "gardé"));
  auto own = server.add_device("alice", "Autre poste");
  ASSERT_TRUE(own);
  struct Case { const char* what; std::string device; bool allowed; };
  // The allowed case comes first and puts everything back, so the two refused cases start from the
  // same content: d/f.txt present, p.txt and neuf absent.
  const Case cases[] = {{"poste d'alice", *own, true}, {"poste de bob", bob.device_id, false}, {"inconnu", "dev-0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Getting an actor for a foreign or unknown device does not fail in itself; the refusal shows
    // in the result of each verb.
    Actor as = server.as_device("alice", c.device);
    EXPECT_EQ(as.put("p.txt", "x").has_value(), c.allowed);
    EXPECT_EQ(as.mkdir("neuf").has_value(), c.allowed);
    EXPECT_EQ(as.remove("d").has_value(), c.allowed);
    // The results are checked against the stored items as well. With alice's own device p.txt and
    // neuf now exist and d/f.txt is gone, with the other two devices it is the reverse, hence the
    // negation on the last line.
    EXPECT_EQ(server.item("alice", "p.txt").has_value(), c.allowed);
    EXPECT_EQ(server.item("alice", "neuf").has_value(), c.allowed);
    EXPECT_EQ(server.item("alice", "d/f.txt").has_value(), !c.allowed);
    if (c.allowed) {  // back as it was for the next case
      ASSERT_TRUE(server.as_web("alice").remove("p.txt"));
      ASSERT_TRUE(server.as_web("alice").remove("neuf"));
      ASSERT_TRUE(server.as_web("alice").put("d/f.txt", "gardé"));
    }
  }
}

// Ordering a wipe makes the device's token useless for ordinary requests, yet the device must
// still learn that it has to wipe and be able to say that it did. The two wipe endpoints therefore
// accept this refused token.
TEST_F(DevicesTest, WipeIsAnsweredEvenToARefusedToken) {
  EXPECT_EQ(get("/api/devices/wipe", alice).body, R"({"wipe":false})");
  ASSERT_TRUE(server.order_wipe(alice.device_id));
  EXPECT_EQ(get("/api/me", alice).status, 401);
  EXPECT_EQ(get("/api/devices/wipe", alice).body, R"({"wipe":true})");
  // Having asked for the order is not enough: the wipe counts as reported after the device posts
  // to the wiped endpoint.
  EXPECT_FALSE(server.wipe_reported(alice.device_id));
  EXPECT_EQ(http->request("POST", "/api/devices/wiped", bearer(alice)).status, 200);
  EXPECT_TRUE(server.wipe_reported(alice.device_id));
  // Once reported, the order is no longer given, so the device is not told to wipe a second time.
  EXPECT_EQ(get("/api/devices/wipe", alice).body, R"({"wipe":false})");
  // Unknown tokens stay refused there too.
  EXPECT_EQ(get("/api/devices/wipe", Session{"bogus", ""}).status, 401);
  // Bob is not concerned.
  EXPECT_EQ(get("/api/devices/wipe", bob).body, R"({"wipe":false})");
}

TEST_F(DevicesTest, NotificationsComeAfterTheMarkerInAscendingOrder) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    NotificationSpec n;
    n.title = "t" + std::to_string(i);
    n.body = "b";
    // Only the second notification is marked as read; it is checked below by its position.
    n.read = i == 1;
    ids.push_back(server.add_notification("alice", n).value());
  }
  // Bob's notification is there to show that it stays out of alice's list, which must hold exactly
  // five.
  ASSERT_TRUE(server.add_notification("bob", NotificationSpec{}));
  auto all = get("/api/notifications?after=0&limit=50", alice).json();
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(all[i]["id"], ids[i]);
  for (auto key : {"id", "kind", "title", "body", "link", "created_at", "read"}) EXPECT_TRUE(all[0].contains(key)) << key;
  EXPECT_EQ(all[1]["read"], true);
  // The marker itself is left out: after the second id with a limit of 2 come the third and the
  // fourth, and the fifth waits for the next page. A client can thus pass the last id it has seen.
  auto page = get("/api/notifications?after=" + std::to_string(ids[1]) + "&limit=2", alice).json();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], ids[2]);
  EXPECT_EQ(page[1]["id"], ids[3]);
  EXPECT_EQ(get("/api/notifications?after=" + std::to_string(ids[4]) + "&limit=50", alice).body, "[]");
  // Both parameters are required, the marker must be a number, and a limit of 0 is refused instead
  // of giving an empty page.
  for (std::string q : {"limit=50", "after=0", "after=x&limit=50", "after=0&limit=0"})
    EXPECT_EQ(get("/api/notifications?" + q, alice).status, 400) << q;
}

// A client holding a bearer token asks for a code, and a browser trades that code for a session
// cookie. The bearer token itself does not appear in the address the browser opens.
TEST_F(DevicesTest, HandoffCodeOpensAWebSessionOnce) {
  auto r = http->request("POST", "/api/auth/handoff", bearer(alice));
  ASSERT_EQ(r.status, 200);
  std::string code = r.json()["code"];
  // The target page is percent-encoded so that its own "?" and "=" stay inside the next parameter;
  // it decodes to /files/?view=mirror.
  auto first = http->request("GET", "/auth/handoff?code=" + code + "&next=%2Ffiles%2F%3Fview%3Dmirror");
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("location"), "/files/?view=mirror");
  std::string cookie = first.header("set-cookie");
  ASSERT_TRUE(cookie.starts_with("tolvane_session=")) << cookie;
  // Keeps the name=value part in front of the first semicolon. The attributes after it are meant
  // for the browser and are not sent back in a cookie header.
  std::string session = cookie.substr(0, cookie.find(';'));
  auto page = http->request("GET", "/files/?view=mirror", {{"cookie", session}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Vue miroir"), std::string::npos);
  // Alice is an admin, so the session opens the admin page too. Unlike the code, the cookie serves
  // for several requests.
  EXPECT_EQ(http->request("GET", "/admin/", {{"cookie", session}}).status, 200);
  EXPECT_EQ(http->request("GET", "/files/", {{"cookie", session}}).status, 200);
  // Used once only; without a session the pages send to the sign-in form.
  EXPECT_EQ(http->request("GET", "/auth/handoff?code=" + code + "&next=/files/").status, 403);
  auto anonymous = http->request("GET", "/files/");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_TRUE(anonymous.header("location").starts_with("/login"));
}

TEST_F(DevicesTest, HandoffRedirectsOnlyToPathsOfThisServer) {
  // In turn: a full address, one starting with two slashes, one with a slash and a backslash
  // (which browsers read like two slashes), a relative path and nothing. All fall back to /files/,
  // and the sign-in goes through all the same.
  for (std::string next : {"https%3A%2F%2Fevil.example%2F", "%2F%2Fevil.example", "%2F%5Cevil", "files", ""}) {
    // A code works once, so each round needs its own.
    std::string code = http->request("POST", "/api/auth/handoff", bearer(alice)).json()["code"];
    auto r = http->request("GET", "/auth/handoff?code=" + code + "&next=" + next);
    EXPECT_EQ(r.status, 302) << next;
    EXPECT_EQ(r.header("location"), "/files/") << next;
  }
}

// The form posts the login, password and next fields URL-encoded. A wrong password is answered
// with 401, the right one with a redirect to the decoded next path and a cookie.
TEST_F(DevicesTest, WebSignInFormGivesASession) {
  auto refused = http->request("POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}},
                               "login=alice&password=nope&next=%2Fadmin%2F");
  EXPECT_EQ(refused.status, 401);
  auto r = http->request("POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}},
                         "login=alice&password=secret&next=%2Fadmin%2F");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/admin/");
  EXPECT_FALSE(r.header("set-cookie").empty());
}

TEST_F(DevicesTest, UpdateManifestAndPackageAreServedWhenSet) {
  // The update requests carry no token, so a client can look for updates before signing in.
  // Without a manifest the address answers 404.
  EXPECT_EQ(http->request("GET", "/updates/latest.json").status, 404);
  server.set_update_manifest(R"({"version":"0.2.0"})");
  // The length must be given because the last byte is zero: built from the literal alone, the
  // string would stop after three bytes.
  server.set_update_file("tolvane-0.2.0.tar.gz", std::string("\x1f\x8b\x08\x00", 4));
  auto m = http->request("GET", "/updates/latest.json");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, R"({"version":"0.2.0"})");
  EXPECT_EQ(m.header("content-type"), "application/json");
  EXPECT_EQ(http->request("GET", "/updates/tolvane-0.2.0.tar.gz").body, std::string("\x1f\x8b\x08\x00", 4));
  // Passing no value withdraws the manifest again.
  server.set_update_manifest(std::nullopt);
  EXPECT_EQ(http->request("GET", "/updates/latest.json").status, 404);
}

}  // namespace
}  // namespace tolvane::testing
