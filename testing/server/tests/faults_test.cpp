/*
 * Injects faults into the running server and checks what clients see while a fault lasts and after
 * it is used up. A fault names a method, a path pattern, an effect and how often it applies; those
 * given no count here act on one request. Tests therefore often repeat the same request: the first
 * meets the fault, the next gets the normal answer. Status 0 from the client means that no
 * complete answer arrived.
 */
#include "server_fixture.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using FaultsTest = ServerTest;

TEST_F(FaultsTest, RespondAppliesToTheNextMatchingRequestsOnly) {
  auto id = server.inject(Fault::on("GET", "/api/me").respond(503, "unavailable", "en maintenance").times(2));
  for (int i = 0; i < 2; ++i) {
    auto r = get("/api/me", alice);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.code(), "unavailable");
    EXPECT_EQ(r.json()["message"], "en maintenance");
  }
  EXPECT_EQ(get("/api/me", alice).status, 200);
  // Three requests were sent but the count stays at 2: the last one came after the fault was used
  // up and was served normally.
  EXPECT_EQ(server.fault_hits(id), 2u);
}

TEST_F(FaultsTest, MatchingIsByMethodAndPathGlob) {
  // The star also matches across slashes, so Docs/b%20c/d.txt is hit as well as Docs/a.txt. With
  // always() the fault stays in force until clear_faults.
  server.inject(Fault::on("PUT", "/api/files/Docs/*").respond(500, "boom").always());
  EXPECT_EQ(put("Docs/a.txt", "x", alice).status, 500);
  EXPECT_EQ(put("Docs/b%20c/d.txt", "x", alice).status, 500);
  EXPECT_EQ(put("Other/a.txt", "x", alice).status, 201);
  EXPECT_EQ(get("/api/files/Other/a.txt", alice).status, 200);
  // The injected answer replaces the upload itself: nothing was stored, which is why the later put
  // answers 201 as for a new file.
  EXPECT_FALSE(server.item("alice", "Docs/a.txt"));
  server.clear_faults();
  EXPECT_EQ(put("Docs/a.txt", "x", alice).status, 201);
}

TEST_F(FaultsTest, RawBodiesAreSentAsGiven) {
  // The empty method lets the fault apply to this GET, and the pattern matches although the
  // request carries a query.
  server.inject(Fault::on("", "/api/tree").respond_raw(502, "<html>Bad gateway</html>"));
  auto r = get("/api/tree?path=&recursive=true", alice);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "<html>Bad gateway</html>");
  EXPECT_EQ(r.header("content-type"), "text/html");
}

TEST_F(FaultsTest, DelayedRequestsStillSucceed) {
  // The delay comes on top of the normal handling and does not replace it.
  server.inject(Fault::on("GET", "/api/me").delay(50ms));
  EXPECT_EQ(get("/api/me", alice).status, 200);
}

TEST_F(FaultsTest, DropClosesWithoutAnswerAndDoesNothing) {
  // The connection is closed before the upload is carried out. The second put answers 201 and so
  // creates the file for the first time.
  server.inject(Fault::on("PUT", "*").drop());
  auto r = put("lost.txt", "x", alice);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(server.item("alice", "lost.txt"));
  EXPECT_EQ(put("lost.txt", "x", alice).status, 201);
}

TEST_F(FaultsTest, DropAfterCarriesTheRequestOutButLosesTheAnswer) {
  server.inject(Fault::on("PUT", "*").drop_after());
  EXPECT_EQ(put("kept.txt", "x", alice).status, 0);
  // The client got nothing back, yet the file is there: a lost answer does not mean that the
  // upload failed.
  EXPECT_EQ(server.read_file("alice", "kept.txt").value_or(""), "x");
  // Uploading again with the old base now meets the precondition.
  EXPECT_EQ(put("kept.txt", "x", alice, "").code(), "changed_on_server");
}

TEST_F(FaultsTest, StallKeepsTheRequestWithoutAnswer) {
  server.inject(Fault::on("GET", "/api/me").stall());
  // A second client takes the stalled request, so the shared one stays free to show that the
  // server still answers. The stalled client gives up by its own timeout of 300 ms.
  HttpClient other(server.port());
  auto stalled = other.request("GET", "/api/me", bearer(alice), "", 300ms);
  EXPECT_EQ(stalled.status, 0);
  EXPECT_EQ(get("/api/me", alice).status, 200);  // the server goes on serving others
  server.inject(Fault::on("GET", "/api/me").stall(20ms));
  auto ended = other.request("GET", "/api/me", bearer(alice));
  EXPECT_EQ(ended.status, 0);  // closed once the stall ended, still without an answer
}

TEST_F(FaultsTest, CorruptAndTruncatedDownloads) {
  std::string content(300000, 'a');
  ASSERT_EQ(put("f.bin", content, alice).status, 201);
  // Status and length are as they should be, so comparing hashes is what reveals the damage.
  server.inject(Fault::on("GET", "/api/files/f.bin").corrupt_body());
  auto corrupt = get("/api/files/f.bin", alice);
  EXPECT_EQ(corrupt.status, 200);
  EXPECT_EQ(corrupt.body.size(), content.size());
  EXPECT_NE(blake3_hex(corrupt.body), blake3_hex(content));
  // The body ends before the announced length, so the client reports 0 rather than a short file
  // with status 200. The last download is whole again: both faults touch the answer and not the
  // stored file.
  server.inject(Fault::on("GET", "/api/files/f.bin").truncate_body());
  EXPECT_EQ(get("/api/files/f.bin", alice).status, 0);
  EXPECT_EQ(get("/api/files/f.bin", alice).body, content);
}

TEST_F(FaultsTest, TreeTweaks) {
  ASSERT_EQ(put("a.txt", "x", alice).status, 201);
  ASSERT_EQ(put("b/c.txt", "y", alice).status, 201);
  server.inject(Fault::on("GET", "/api/tree").upper_case_hash());
  auto upper = tree("path=&recursive=true", alice);
  auto h = blake3_hex("x");
  for (auto& c : h) c = static_cast<char>(toupper(c));
  EXPECT_EQ((*find_entry(upper, "a.txt"))["hash"], h);
  // The pattern covers the folder b as well as b/c.txt, leaving a.txt alone. The next listing is
  // complete, so nothing was removed from the space.
  server.inject(Fault::on("GET", "/api/tree").omit_entries("b*"));
  EXPECT_EQ(paths_of(tree("path=&recursive=true", alice)), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(paths_of(tree("path=&recursive=true", alice)), (std::vector<std::string>{"a.txt", "b", "b/c.txt"}));
}

TEST_F(FaultsTest, WebSocketHandshakeCanBeRefused) {
  server.inject(Fault::on("GET", "/api/ws").respond(503, "unavailable"));
  WsClient ws;
  // connect returns the HTTP status of the handshake; 101 is the switch to the WebSocket protocol.
  EXPECT_EQ(ws.connect(server.port(), alice.token), 503);
  WsClient again;
  EXPECT_EQ(again.connect(server.port(), alice.token), 101);
}

TEST_F(FaultsTest, LoginCanFailLikeAnOverloadedServer) {
  // The login and password are right, so the refusal comes from the fault alone, and repeating the
  // same request succeeds.
  server.inject(Fault::on("POST", "/api/auth/login").respond(429, "too_many_requests"));
  auto r = http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret")).status, 200);
}

}  // namespace
}  // namespace tolvane::testing
