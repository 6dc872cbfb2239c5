// The server client against the local test server: sign-in, tree, upload and download, deletion,
// heartbeat, HTTPS, a stalled request stopped by its token, and the limit on a refused answer's body.
#if TOLVANE_HAVE_TEST_SERVER

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane/api/limits.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/blake3.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane {
namespace {

// Each test gets a freshly started server, so accounts, files, heartbeats and injected faults do
// not carry over from one test to the next. The session gives both the token used by client_ and
// the device id that the heartbeat test looks up. An ASSERT failing in SetUp keeps the test body
// from running with a half-built client.
class ApiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.add_user({.login = "alice", .password = "secret"}));
    auto session = server_.issue_token("alice", "Poste de test");
    ASSERT_TRUE(session);
    session_ = *session;
    // A slash is appended here and not in SignsIn, so both forms of the base URL must reach the
    // same endpoints.
    auto c = new_api_client(server_.base_url() + "/", session_.token);
    ASSERT_TRUE(c);
    client_ = *c;
  }

  testing::TestServer server_;
  testing::Session session_;
  ApiClient client_;
};

TEST_F(ApiEndToEnd, SignsIn) {
  auto anon = new_api_client(server_.base_url(), std::nullopt);
  ASSERT_TRUE(anon);
  LoginRequest request;
  request.login = "alice";
  request.password = "secret";
  request.device_name = "Mac de test";
  auto login = post_login(*anon, request);
  ASSERT_TRUE(login) << login.error().render_full();
  EXPECT_FALSE(login->token.empty());
  EXPECT_EQ(login->user.login, "alice");
  EXPECT_EQ(login->instance_id, server_.instance_id());
  ASSERT_TRUE(login->device_id);

  // Fetching the account with the token just received proves that the server accepts it, not
  // merely that the field was filled.
  auto with_token = new_api_client(server_.base_url(), login->token);
  ASSERT_TRUE(with_token);
  auto me = fetch_me(*with_token);
  ASSERT_TRUE(me) << me.error().render_full();
  EXPECT_EQ(me->login, "alice");

  request.password = "wrong";
  auto refused = post_login(*anon, request);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is_api()) << refused.error().render_full();
  EXPECT_EQ(refused.error().api_error()->status, 401);
  EXPECT_FALSE(refused.error().is_refused_login());  // wrong credentials, not a refused token
}

TEST_F(ApiEndToEnd, ARefusedAnswersBodyIsReadOnlyUpToItsLimit) {
  // The sizes sit on the limit, one byte past it, and far past it at 64 MiB (67,108,864 bytes).
  struct Case {
    std::size_t size;
    bool kept;
  } cases[] = {{kMaxErrorBodyBytes, true}, {kMaxErrorBodyBytes + 1, false}, {64u << 20, false}};
  for (const auto& c : cases) {
    // The fault is injected anew on each pass because it serves one request: after the loop,
    // fetch_me succeeds without anything being cleared.
    server_.inject(testing::Fault::on("GET", "/api/me").respond_raw(500, std::string(c.size, 'x'), "text/plain"));
    auto me = fetch_me(client_);
    ASSERT_FALSE(me);
    const ApiError* e = me.error().api_error();
    ASSERT_TRUE(e) << me.error().render_full();
    EXPECT_EQ(e->status, 500);
    // The limit is inclusive, and going over it drops the text instead of cutting it: one byte too
    // many leaves an empty message, while the status is still reported.
    EXPECT_EQ(e->message.size(), c.kept ? c.size : 0u) << c.size;
  }
  // The connection given up on is not reused: the next request is answered normally.
  auto me = fetch_me(client_);
  ASSERT_TRUE(me) << me.error().render_full();
}

TEST_F(ApiEndToEnd, UploadsListsDownloadsAndDeletes) {
  TempDir dir;
  std::string content = "Bonjour, été !\n";
  content.append(200 * 1024, 'z');
  auto local = dir.path() / "a.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(local, std::ios::binary) << content;
  int fd = ::open(local.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string hash = blake3_hex(content);

  ASSERT_TRUE(create_remote_dir(client_, "Mes docs"));
  ASSERT_TRUE(create_remote_dir(client_, "Mes docs"));  // already there: still a success
  // The name mixes non-ASCII letters, a space, a plus and a hash sign. Sent unescaped, the hash
  // sign would start a URL fragment and cut the path short.
  auto up = upload_file(client_, "Mes docs/é t+#.txt", hash, 1700000000123, std::string_view(""),
                        {fd, content.size()});
  ::close(fd);
  ASSERT_TRUE(up) << up.error().render_full();
  EXPECT_EQ(up->path, "Mes docs/é t+#.txt");
  EXPECT_EQ(up->hash, hash);

  auto tree = fetch_tree(client_, "Mes docs", true);
  ASSERT_TRUE(tree) << tree.error().render_full();
  // Points into tree, which stays alive and unmodified to the end of the test, so found->path
  // remains usable after the remote file is deleted.
  const Entry* found = nullptr;
  for (const Entry& e : *tree)
    if (e.path == "Mes docs/é t+#.txt") found = &e;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(found->mtime, 1700000000123);
  EXPECT_EQ(found->hash, hash);

  std::string received;
  // The head callback is left null because this test needs just the bytes; chunks are appended in
  // the order they arrive.
  BodySink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                  received.append(chunk);
                  return {};
                }};
  auto head = fetch_file(client_, found->path, sink);
  ASSERT_TRUE(head) << head.error().render_full();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of over 200 KB.
  EXPECT_TRUE(received == content);

  // A stale base is refused; the right one deletes; a second deletion finds nothing and succeeds.
  auto stale = delete_remote_file(client_, found->path, std::string_view("0000"));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().has_status(409, "changed_on_server")) << stale.error().render_full();
  ASSERT_TRUE(delete_remote_file(client_, found->path, std::string_view(hash)));
  ASSERT_TRUE(delete_remote_file(client_, found->path, std::string_view(hash)));
  auto missing = fetch_file(client_, found->path, sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().api_error()->status, 404);
}

TEST_F(ApiEndToEnd, SendsHeartbeats) {
  Heartbeat hb;
  hb.state = "syncing";
  hb.pending_count = 2;
  hb.last_error = "✗ erreur";
  ASSERT_TRUE(post_heartbeat(client_, hb));
  // The heartbeat body carries no device id, so finding it under this one shows that the server
  // tied it to the device through the token.
  auto beats = server_.heartbeats(session_.device_id);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].state, "syncing");
  EXPECT_EQ(beats[0].pending_count, 2);
  // Fields the test never set arrive with their defaults: no last sync here, then version 0.1.0
  // and unlocked below.
  EXPECT_FALSE(beats[0].last_sync_ok_at);
  EXPECT_EQ(beats[0].last_error, "✗ erreur");
  EXPECT_EQ(beats[0].client_version, "0.1.0");
  EXPECT_FALSE(beats[0].locked);

  auto devices = fetch_devices(client_);
  ASSERT_TRUE(devices) << devices.error().render_full();
  bool mine = false;
  for (const DeviceInfo& d : *devices) mine = mine || d.id == session_.device_id;
  EXPECT_TRUE(mine);
}

TEST_F(ApiEndToEnd, StalledRequestStopsOnItsToken) {
  server_.inject(testing::Fault::on("GET", "/api/tree").stall());
  std::stop_source stop;
  std::optional<Result<std::vector<Entry>>> result;
  // The call blocks until it is cancelled, hence the second thread. stop and result are declared
  // before the thread so that they outlive it, and result is read after join, which makes the
  // write visible here.
  std::jthread caller([&] { result = fetch_tree(client_, "", true, stop.get_token()); });
  // Waiting for the server to see the request ensures that the stop interrupts a call in flight,
  // not one that has yet to start.
  ASSERT_TRUE(server_.wait_for_requests("GET", "/api/tree", 1));
  stop.request_stop();
  caller.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().render_full(), "requête annulée");
}

TEST(ApiEndToEndTls, TrustsTheServerOnlyThroughItsCertificate) {
  testing::ServerOptions options;
  options.tls = true;
  testing::TestServer server(options);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.add_user({.login = "alice", .password = "secret"}));
  auto session = server.issue_token("alice");
  ASSERT_TRUE(session);
  auto plain = new_api_client(server.base_url(), session->token);
  ASSERT_TRUE(plain);
  // Without the CA file the certificate cannot be verified, so the exchange ends before any HTTP
  // status exists and the error is not an API one.
  auto refused = fetch_me(*plain);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_api());
  auto trusted = new_api_client(server.base_url(), session->token, {.ca_file = server.certificate_file()});
  ASSERT_TRUE(trusted);
  auto me = fetch_me(*trusted);
  ASSERT_TRUE(me) << me.error().render_full();
  EXPECT_EQ(me->login, "alice");
}

}  // namespace
}  // namespace tolvane

#endif  // TOLVANE_HAVE_TEST_SERVER
