/*
 * Checks the event stream at "/api/ws": who may open it, which changes it announces and in what
 * order, and how it ends. The tests open a stream, wait until the server counts it, make a change
 * through HTTP or directly on the server, and read the next event. Where something must not be
 * announced, a permitted change follows it and has to be the next event, which avoids waiting for
 * a time-out.
 */
#include "server_fixture.hpp"

namespace tolvane::testing {
namespace {

using RealtimeTest = ServerTest;

TEST_F(RealtimeTest, HandshakeNeedsAValidBearerToken) {
  WsClient none, bad, good;
  EXPECT_EQ(none.connect(server.port(), ""), 401);
  EXPECT_EQ(bad.connect(server.port(), "not-a-token"), 401);
  EXPECT_EQ(good.connect(server.port(), alice.token), 101);
  // The client can have its 101 before the server has counted the stream, so the count is checked
  // after waiting.
  ASSERT_TRUE(server.wait_for_websockets(1));
  EXPECT_EQ(server.websocket_count(), 1u);
  server.revoke_token(bob.token);
  WsClient revoked;
  EXPECT_EQ(revoked.connect(server.port(), bob.token), 401);
  auto log = server.requests("GET", "/api/ws");
  // The refused attempts are logged too, in order: no token, bad token, valid token, revoked
  // token. Index 2 is therefore the 101.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[2].status, 101);
}

TEST_F(RealtimeTest, PlainGetOfTheSocketAddressIsRefused) {
  EXPECT_EQ(get("/api/ws", alice).status, 426);
}

TEST_F(RealtimeTest, EveryChangeIsAnnouncedWithItsDevice) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));

  ASSERT_EQ(put("n.txt", "x", alice).status, 201);
  auto e = ws.read_json();
  EXPECT_EQ(e["path"], "n.txt");
  EXPECT_EQ(e["device_id"], alice.device_id);
  EXPECT_TRUE(e.contains("notification"));
  EXPECT_TRUE(e["notification"].is_null());

  // A change made as the web user belongs to no device, so device_id is null rather than missing.
  ASSERT_TRUE(server.as_web("alice").put("w.txt", "y"));
  e = ws.read_json();
  EXPECT_EQ(e["path"], "w.txt");
  EXPECT_TRUE(e["device_id"].is_null());

  auto other = server.add_device("alice", "Autre poste");
  ASSERT_TRUE(other);
  ASSERT_TRUE(server.as_device("alice", *other).remove("w.txt"));
  e = ws.read_json();
  EXPECT_EQ(e["path"], "w.txt");
  // The event names the device that made the change, not the one whose token opened the stream.
  EXPECT_EQ(e["device_id"], *other);

  ASSERT_EQ(mkdir("d", alice).status, 201);
  EXPECT_EQ(ws.read_json()["path"], "d");
  ASSERT_EQ(del("d", alice).status, 200);
  EXPECT_EQ(ws.read_json()["path"], "d");
  // Deleting the file passes the hash of its current content as base; a stale one is refused with
  // 409, as another test here shows.
  ASSERT_EQ(del("n.txt", alice, blake3_hex("x")).status, 200);
  EXPECT_EQ(ws.read_json()["path"], "n.txt");
}

TEST_F(RealtimeTest, CreatedParentsAreAnnouncedBeforeTheFile) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  // One upload creates two folders and a file, so three events come, from the outermost folder
  // inwards.
  ASSERT_EQ(put("p/q/r.txt", "x", alice).status, 201);
  EXPECT_EQ(ws.read_json()["path"], "p");
  EXPECT_EQ(ws.read_json()["path"], "p/q");
  EXPECT_EQ(ws.read_json()["path"], "p/q/r.txt");
}

TEST_F(RealtimeTest, RefusedChangesAreNotAnnounced) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  ASSERT_EQ(put("a", "1", alice).status, 201);
  ASSERT_EQ(ws.read_json()["path"], "a");
  // An empty base fits a file that does not exist yet; "a" already does, hence the 409.
  EXPECT_EQ(put("a", "2", alice, "").status, 409);
  EXPECT_EQ(del("a", alice, "stale").status, 409);
  ASSERT_EQ(put("b", "3", alice).status, 201);
  EXPECT_EQ(ws.read_json()["path"], "b");  // nothing came in between
}

TEST_F(RealtimeTest, OtherUsersChangesAreNotSent) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  ASSERT_EQ(put("bob.txt", "x", bob).status, 201);
  // Bob's change came first, so an event leaking to Alice's stream would be read before this one.
  ASSERT_EQ(put("alice.txt", "x", alice).status, 201);
  EXPECT_EQ(ws.read_json()["path"], "alice.txt");
}

TEST_F(RealtimeTest, NotificationsTravelInsideAnEvent) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  auto id = server.add_notification("alice", {.kind = "share", .title = "Partage", .body = "Bob partage X"});
  ASSERT_TRUE(id);
  auto e = ws.read_json();
  ASSERT_TRUE(e["notification"].is_object());
  EXPECT_EQ(e["notification"]["id"], *id);
  EXPECT_EQ(e["notification"]["title"], "Partage");
  EXPECT_EQ(e["notification"]["read"], false);
  EXPECT_TRUE(e["device_id"].is_null());
  // A notification uses the same event shape as a change, so path is still a string although no
  // file changed.
  EXPECT_TRUE(e["path"].is_string());
}

TEST_F(RealtimeTest, CloseAllEndsEveryStream) {
  WsClient a, b;
  ASSERT_EQ(a.connect(server.port(), alice.token), 101);
  ASSERT_EQ(b.connect(server.port(), bob.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(2));
  server.close_websockets();
  EXPECT_FALSE(a.read());
  EXPECT_FALSE(b.read());
  // This error means that a WebSocket close was received, as opposed to a connection that simply
  // broke off.
  EXPECT_EQ(a.last_error, client::websocket::error::closed);
  // A new connection works afterwards.
  WsClient c;
  EXPECT_EQ(c.connect(server.port(), alice.token), 101);
}

TEST_F(RealtimeTest, RevokingATokenClosesItsStreams) {
  WsClient a, b;
  ASSERT_EQ(a.connect(server.port(), alice.token), 101);
  ASSERT_EQ(b.connect(server.port(), bob.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(2));
  server.revoke_token(alice.token);
  EXPECT_FALSE(a.read());
  // Bob's stream must survive the revocation of Alice's token, and his own change arriving on it
  // proves that.
  ASSERT_EQ(put("still.txt", "x", bob).status, 201);
  EXPECT_EQ(b.read_json()["path"], "still.txt");
}

}  // namespace
}  // namespace tolvane::testing
