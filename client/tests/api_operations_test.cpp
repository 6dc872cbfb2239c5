/*
 * Runs the client's operations against a loopback server that plays scripted replies and records
 * the raw requests. Some tests compare those records with exact targets, headers and bodies;
 * others feed crafted answers and check the value or error that comes back. Replies given as a
 * list are consumed in order, so the calls must follow the list, whereas a handler function
 * chooses its reply for each request. Clients come from make_client, which takes std::nullopt
 * where no token must be sent.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api_test_support.hpp"
#include "loopback_fixture.hpp"
#include "test_support.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/blake3.hpp"

namespace tolvane {
namespace {

using loopback::json_reply;
using loopback::RawRequest;
using loopback::Reply;
using loopback::reply;
using loopback::Server;

using api_test::kUser;
using api_test::make_client;

// The closing brace must stay the last character: the field-error table cuts it off to append one
// more key.
const std::string kEntry =
    R"({"id":"e1","path":"docs/a.txt","name":"a.txt","is_dir":false,"size":5,"hash":"h","mtime":1,"version":2})";
const std::string kDevice =
    R"({"id":"d1","user_login":"bob","name":"Mac","state":"up_to_date","status":"ok","pending_count":0})";
const std::string kNotification = R"({"id":3,"kind":"k","title":"t","body":"b","created_at":1,"read":false})";
const std::string kServerInfo = R"({"login":"bob","role":"user","version":"1","used_bytes":1,"trash_bytes":0})";
// A value nested 20,000 levels deep under a key no record knows (about 40 KB).
const std::string kDeep = std::string(20000, '[') + std::string(20000, ']');

// Every operation sends the documented method, target, content type and body.
TEST(ApiOperations, EachEndpointIsCalledAsDocumented) {
  // Paths are matched whole where a longer one exists, so /api/devices does not capture
  // /api/devices/wipe. Anything unlisted gets an empty 204, which is enough for the calls that
  // return no data, such as logout, deletion and heartbeat.
  Server server([](const RawRequest& r) -> Reply {
    const std::string& t = r.target;
    if (t == "/api/auth/login") return json_reply(200, R"({"token":"T","user":)" + kUser + R"(,"instance_id":"I"})");
    if (t == "/api/me") return json_reply(200, kUser);
    if (t == "/api/devices") return json_reply(200, "[" + kDevice + "]");
    if (t.starts_with("/api/notifications")) return json_reply(200, "[" + kNotification + "]");
    if (t.starts_with("/api/tree")) return json_reply(200, "[" + kEntry + "]");
    if (t == "/api/auth/handoff") return json_reply(200, R"({"code":"C1"})");
    if (t == "/api/server/info") return json_reply(200, kServerInfo);
    if (t == "/api/devices/wipe") return json_reply(200, R"({"wipe":true,"other":1})");
    // The explicit length of 6 keeps the bytes after the embedded NUL, which would otherwise end
    // the string at 4.
    if (t.starts_with("/api/avatars/")) return reply(200, std::string("\x89PNG\0\x01", 6), {{"Content-Type", "image/png"}});
    return reply(204);
  });
  ApiClient anon = make_client(server.url(), std::nullopt);
  ApiClient client = make_client(server.url());

  LoginRequest login;
  login.login = "bob";
  // The quote in the password checks JSON escaping: it must travel as a backslash followed by a
  // quote.
  login.password = "pa\"ss";
  auto lr = post_login(anon, login);
  ASSERT_TRUE(lr) << lr.error().render_full();
  EXPECT_EQ(lr->token, "T");
  ASSERT_TRUE(post_logout(client));
  ASSERT_TRUE(fetch_me(client));
  ASSERT_EQ(fetch_devices(client)->size(), 1u);
  ASSERT_TRUE(post_device_answer(client, "d1", "intended"));
  ASSERT_EQ(fetch_notifications(client, 0)->size(), 1u);
  ASSERT_EQ(fetch_notifications(client, 42)->at(0).id, 3);
  // The login must remain one path segment, so its slash becomes %2F and its at sign %40.
  auto avatar = fetch_avatar(client, "b/o@b");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(*avatar, std::string("\x89PNG\0\x01", 6));
  ASSERT_EQ(fetch_tree(client, "docs", true)->at(0).path, "docs/a.txt");
  ASSERT_TRUE(create_remote_dir(client, "Nouveau dossier"));
  ASSERT_TRUE(delete_remote_file(client, "docs/a b.txt", std::string_view("h1")));
  ASSERT_TRUE(delete_remote_file(client, "docs", std::nullopt));
  EXPECT_EQ(*post_handoff(client), "C1");
  ASSERT_TRUE(fetch_server_info(client));
  EXPECT_TRUE(*fetch_wipe(client));
  ASSERT_TRUE(post_wiped(client));
  Heartbeat hb;
  hb.state = "up_to_date";
  ASSERT_TRUE(post_heartbeat(client, hb));

  // Rows follow the order of the calls above, because they are matched by index. A call added or
  // moved there needs the same change here, and shifts the indexes 10 and 11 used for the two
  // deletions at the end.
  struct Expected {
    std::string method, target, content_type, body;
  } expected[] = {
      {"POST", "/api/auth/login", "application/json",
       R"({"login":"bob","password":"pa\"ss","device_name":null,"platform":"macos","client_version":"0.1.0","device_id":null,"web":false})"},
      {"POST", "/api/auth/logout", "", ""},
      {"GET", "/api/me", "", ""},
      {"GET", "/api/devices", "", ""},
      {"POST", "/api/devices/d1/answer", "application/json", R"({"answer":"intended"})"},
      {"GET", "/api/notifications?after=0&limit=50", "", ""},
      {"GET", "/api/notifications?after=42&limit=50", "", ""},
      {"GET", "/api/avatars/b%2Fo%40b", "", ""},
      {"GET", "/api/tree?path=docs&recursive=true", "", ""},
      {"POST", "/api/dirs/Nouveau%20dossier", "", ""},
      {"DELETE", "/api/files/docs/a%20b.txt", "", ""},
      {"DELETE", "/api/files/docs", "", ""},
      {"POST", "/api/auth/handoff", "", ""},
      {"GET", "/api/server/info", "", ""},
      {"GET", "/api/devices/wipe", "", ""},
      {"POST", "/api/devices/wiped", "", ""},
      {"POST", "/api/devices/heartbeat", "application/json",
       R"({"state":"up_to_date","pending_count":0,"last_sync_ok_at":null,"last_error":null,"client_version":"0.1.0","locked":false})"},
  };
  auto reqs = server.requests();
  // Stops the test on a differing count, so the loop cannot index past the end of the table.
  ASSERT_EQ(reqs.size(), std::size(expected));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    const auto& e = expected[i];
    EXPECT_EQ(r.method, e.method) << e.target;
    EXPECT_EQ(r.target, e.target);
    // A missing header reads as an empty string, which is how the rows without a body express that
    // no content type is expected.
    EXPECT_EQ(r.header("content-type").value_or(""), e.content_type) << e.target;
    EXPECT_EQ(r.body, e.body) << e.target;
    // An Expect header would make the client wait for the server's go-ahead before sending a body.
    EXPECT_EQ(r.count("expect"), 0) << e.target;
    // Request 0 is the sign-in made by the client without a token; the others must carry the
    // header exactly once.
    EXPECT_EQ(r.count("authorization"), i == 0 ? 0 : 1) << e.target;
  }
  // Request 10 deletes with a base and request 11 without one: no base means no header at all, not
  // an empty one.
  EXPECT_EQ(reqs[10].header("x-tolvane-base"), "h1");
  EXPECT_EQ(reqs[11].count("x-tolvane-base"), 0);
}

TEST(ApiOperations, BodiesHoldEveryKeyEvenWhenNull) {
  LoginRequest l;
  l.login = "a";
  l.password = "b";
  // These two fields start out filled (the previous test sees "macos" and "0.1.0"), so they have
  // to be reset to be written as null. The other optional fields start empty.
  l.platform.reset();
  l.client_version.reset();
  // Comparing the whole text fixes the order of the keys as well as their presence.
  EXPECT_EQ(write_login_request(l),
            R"({"login":"a","password":"b","device_name":null,"platform":null,"client_version":null,"device_id":null,"web":false})");
  l.device_name = "Mac de Léa";
  l.device_id = "d-7";
  l.web = true;
  EXPECT_EQ(write_login_request(l),
            R"({"login":"a","password":"b","device_name":"Mac de Léa","platform":null,"client_version":null,"device_id":"d-7","web":true})");
  Heartbeat h;
  h.state = "paused";
  // A negative count is written as it stands, without clamping.
  h.pending_count = -3;
  h.last_sync_ok_at = 1700000000;
  h.last_error = "✗ échec";
  h.client_version.reset();
  h.locked = true;
  EXPECT_EQ(write_heartbeat(h),
            R"({"state":"paused","pending_count":-3,"last_sync_ok_at":1700000000,"last_error":"✗ échec","client_version":null,"locked":true})");
}

TEST(ApiOperations, DeletionAndFolderCreationTolerateTheirStatus) {
  // One reply per call, in order. A 404 is success for a deletion and a 409 is success for
  // creating a folder; swapped, each is an error. The last 409 goes to post_wiped, which tolerates
  // neither.
  Server server({
      json_reply(404, R"({"error":"not_found","message":"absent"})"),
      json_reply(409, R"({"error":"changed_on_server","message":"modifié"})"),
      reply(409, "<html>whatever</html>"),
      json_reply(404, R"({"error":"not_found","message":"parent absent"})"),
      json_reply(409, R"({"error":"x","message":"y"})"),
  });
  ApiClient client = make_client(server.url());
  EXPECT_TRUE(delete_remote_file(client, "gone.txt", std::string_view("h")));
  auto changed = delete_remote_file(client, "changed.txt", std::string_view("h"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().has_status(409, "changed_on_server"));
  // The reply's body is HTML, so the 409 status alone decides that the folder already exists.
  EXPECT_TRUE(create_remote_dir(client, "exists"));
  auto parent = create_remote_dir(client, "a/b");
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().has_status(404, "not_found"));
  // Only the status named for each operation is tolerated.
  EXPECT_FALSE(post_wiped(client));
}

TEST(ApiOperations, DeviceIdIsOneSegment) {
  Server server([](const RawRequest&) { return reply(204); });
  ApiClient client = make_client(server.url());
  // Left unescaped, this id would climb out of /api/devices, add a query and drop the "/answer"
  // suffix as part of a fragment.
  ASSERT_TRUE(post_device_answer(client, "../../auth/logout?x=1#f", "later"));
  // Dots need no escaping once the slashes around them are encoded, since "..%2F.." is no longer a
  // step up.
  EXPECT_EQ(server.last().target, "/api/devices/..%2F..%2Fauth%2Flogout%3Fx%3D1%23f/answer");
  // Ids that a path would read as a step up or nothing are refused outright.
  for (std::string_view id : {"", ".", ".."}) {
    // Percent-encoding cannot help here: dots are unreserved characters and an empty id has
    // nothing to encode. The error is not an API one because no request is made, as the count of 1
    // below confirms.
    auto r = post_device_answer(client, id, "later");
    ASSERT_FALSE(r) << id;
    EXPECT_FALSE(r.error().is_api());
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// Holds a file open for reading for as long as an upload needs its descriptor. The name is fixed,
// so a second instance in the same TempDir would overwrite the first one's file, and the directory
// has to outlive the object.
class TempFile {
 public:
  TempFile(const TempDir& dir, std::string content) : path_(dir.path() / "f.bin") {
    // The unnamed stream closes at the end of the statement, so the content is on file before open
    // runs.
    std::ofstream(path_, std::ios::binary) << content;
    fd_ = ::open(path_.c_str(), O_RDONLY);
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_;
};

TEST(ApiOperations, UploadStreamsTheFileWithItsHeaders) {
  TempDir dir;
  // 3 MiB plus 17 bytes, or 3,145,745, so the body does not end on a round buffer boundary.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The cast keeps the product modulo 256. As 7 is odd, each run of 256 bytes holds every byte
  // value once, including NUL, CR and LF, which a text-minded transfer would damage.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  TempFile file(dir, content);
  Server server({json_reply(200, kEntry), json_reply(200, kEntry)});
  ApiClient client = make_client(server.url());
  std::string hash = blake3_hex(content);
  // The empty base is a value in its own right and must produce a header, and the modification
  // time may be negative.
  auto e = upload_file(client, "docs/été.bin", hash, -12, std::string_view(""), {file.fd(), content.size()});
  ASSERT_TRUE(e) << e.error().render_full();
  EXPECT_EQ(e->id, "e1");
  // Without a base the header is absent; only the announced size is sent.
  ASSERT_TRUE(upload_file(client, "x", hash, 5, std::nullopt, {file.fd(), 10}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The folder separator stays a slash while each é becomes its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(reqs[0].target, "/api/files/docs/%C3%A9t%C3%A9.bin");
  EXPECT_EQ(reqs[0].header("x-tolvane-hash"), hash);
  EXPECT_EQ(reqs[0].header("x-tolvane-mtime"), "-12");
  // Counting the header separates one sent empty from one not sent, which the value alone would
  // not make plain.
  EXPECT_EQ(reqs[0].count("x-tolvane-base"), 1);
  EXPECT_EQ(reqs[0].header("x-tolvane-base"), "");
  // The size is known beforehand, so it is announced in Content-Length and no chunked encoding is
  // used.
  EXPECT_EQ(reqs[0].header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(reqs[0].count("expect"), 0);
  EXPECT_EQ(reqs[0].count("transfer-encoding"), 0);
  EXPECT_TRUE(reqs[0].body == content);
  EXPECT_EQ(reqs[1].count("x-tolvane-base"), 0);
  // Both uploads share one descriptor, and the first read it to its end. Getting the first 10
  // bytes here shows that reading starts at the beginning of the file, wherever the previous
  // upload left off.
  EXPECT_EQ(reqs[1].body, content.substr(0, 10));
}

TEST(ApiOperations, UploadFailures) {
  TempDir dir;
  // Holds 5 bytes: announcing 100 triggers the shortage below, while announcing 5 lets the other
  // uploads go through.
  TempFile file(dir, "short");
  // One peer per case: the short upload may stop before any byte of it leaves.
  Server early({Reply{"HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\n{}", false, false, false}});
  Server server({
      json_reply(200, R"({"id":"e1"})"),
      json_reply(409, R"({"error":"changed_on_server","message":"m"})"),
  });
  ApiClient client = make_client(server.url());
  // The file is shorter than announced: fail rather than send a truncated body.
  auto shorter = upload_file(make_client(early.url()), "a", "h", 1, std::string_view("b"), {file.fd(), 100});
  ASSERT_FALSE(shorter);
  EXPECT_FALSE(shorter.error().is_api());
  EXPECT_NE(shorter.error().render_full().find("raccourci"), std::string::npos) << shorter.error().render_full();
  // The answer must read as an Entry.
  auto unreadable = upload_file(client, "a", "h", 1, std::string_view("b"), {file.fd(), 5});
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().is_api());
  EXPECT_TRUE(unreadable.error().render_full().starts_with("réponse illisible : missing field `path`"))
      << unreadable.error().render_full();
  auto conflict = upload_file(client, "a", "h", 1, std::string_view("b"), {file.fd(), 5});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().has_status(409, "changed_on_server"));
}

TEST(ApiOperations, FetchFileStreamsChunks) {
  std::string body(5 * 1024 * 1024 + 3, 'x');
  // Marks every 4099th byte with its index modulo 256 (0, then 3, then 6), so chunks lost or
  // delivered out of order would change the hash.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>(i);
  Server server({
      reply(200, body, {{"Content-Type", "application/octet-stream"}}),
      reply(200, ""),
      json_reply(404, R"({"error":"not_found","message":"absent"})"),
      reply(200, body),
  });
  ApiClient client = make_client(server.url());

  // The sink's lambdas capture these by reference, so they accumulate over every download that
  // uses the sink. The hash is checked after the first one, and the counters are reset before they
  // are checked again.
  Blake3 hasher;
  std::size_t total = 0, chunks = 0;
  int heads = 0;
  // Runs once per accepted answer, ahead of the data, so a caller can prepare its destination from
  // the status and headers. Returning an empty Result lets the transfer go on.
  BodySink sink{[&](const Response& head) -> Result<void> {
                  ++heads;
                  EXPECT_EQ(head.status, 200);
                  EXPECT_EQ(total, 0u);  // before any chunk
                  return {};
                },
                [&](std::string_view chunk) -> Result<void> {
                  EXPECT_EQ(heads, 1);
                  hasher.update(chunk);
                  total += chunk.size();
                  ++chunks;
                  return {};
                }};
  auto head = fetch_file(client, "a/b c.bin", sink);
  ASSERT_TRUE(head) << head.error().render_full();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/octet-stream");
  // The bytes went to the sink, so the returned head does not hold a second copy of them.
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(total, body.size());
  // More than one chunk shows that the 5 MiB body is passed on in pieces, not gathered first.
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(hasher.hex(), blake3_hex(body));
  EXPECT_EQ(server.requests()[0].target, "/api/files/a/b%20c.bin");

  // An empty body still announces its head.
  heads = 0;
  total = 0;
  ASSERT_TRUE(fetch_file(client, "empty", sink));
  // The head callback cannot depend on the first chunk, or an empty file would never be announced.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(total, 0u);

  // A refused answer never reaches the sink.
  heads = 0;
  // The 404 body is read as an error and kept from the sink, which might otherwise write it to
  // disk as file content.
  auto missing = fetch_file(client, "missing", sink);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().has_status(404, "not_found"));
  EXPECT_EQ(heads, 0);

  // The sink's own failure stops the transfer and is the error.
  BodySink failing{nullptr, [](std::string_view) -> Result<void> { return fail("disque plein"); }};
  // The message comes back exactly as the sink gave it, with no transport error wrapped around it.
  auto full = fetch_file(client, "big", failing);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().render_full(), "disque plein");
}

using api_test::drop;

TEST(ApiOperations, UnreadableSuccessAnswersNameTheField) {
  // Each answer has status 200 but cannot be read as the type expected; drop brings the different
  // result types down to Result<void> so that they share one table. Columns count from 1 and point
  // at the last byte read: in {"wipe":"yes"} the closing quote is byte 13. In the nested user, 8
  // bytes precede the brackets, so column 136 is the 128th of them: the depth limit holds even
  // inside a key that would be skipped.
  struct Case {
    Reply answer;
    std::function<Result<void>(const ApiClient&)> call;
    std::string error;
  } cases[] = {
      {json_reply(200, "<html>proxy</html>"), [](const ApiClient& c) { return drop(fetch_me(c)); },
       "réponse illisible : expected value at line 1 column 1"},
      {json_reply(200, R"({"wipe":"yes"})"), [](const ApiClient& c) { return drop(fetch_wipe(c)); },
       "réponse illisible : invalid type: string \"yes\", expected a boolean at line 1 column 13"},
      {json_reply(200, R"({"other":true})"), [](const ApiClient& c) { return drop(fetch_wipe(c)); },
       "réponse illisible : missing field `wipe` at line 1 column 14"},
      {json_reply(200, "{}"), [](const ApiClient& c) { return drop(post_handoff(c)); },
       "réponse illisible : missing field `code` at line 1 column 2"},
      {json_reply(200, "[" + kEntry + ",{}]"),
       [](const ApiClient& c) { return drop(fetch_tree(c, "", true)); },
       "réponse illisible : missing field `id` at line 1 column"},
      {json_reply(200, R"([{"id":1}])"), [](const ApiClient& c) { return drop(fetch_devices(c)); },
       "réponse illisible : invalid type: integer `1`, expected a string at line 1 column 8"},
      {json_reply(200, kUser + "x"), [](const ApiClient& c) { return drop(fetch_me(c)); },
       "réponse illisible : trailing characters"},
      {json_reply(200, ""), [](const ApiClient& c) { return drop(fetch_server_info(c)); },
       "réponse illisible : EOF while parsing a value"},
      {json_reply(200, R"({"token":"t","instance_id":"i","user":{}})"),
       [](const ApiClient& c) { return drop(post_login(c, LoginRequest{})); },
       "réponse illisible : missing field `id`"},
      {json_reply(200, R"([{"id":1,"kind":"k","title":"t","body":"b","created_at":1.5,"read":false}])"),
       [](const ApiClient& c) { return drop(fetch_notifications(c, 0)); },
       "réponse illisible : invalid type: floating point `1.5`, expected i64"},
      {json_reply(200, R"({"deep":)" + kDeep + "," + kUser.substr(1)), [](const ApiClient& c) { return drop(fetch_me(c)); },
       "réponse illisible : recursion limit exceeded at line 1 column 136"},
      {json_reply(200, "[" + kEntry.substr(0, kEntry.size() - 1) + R"(,"deep":)" + kDeep + "}]"),
       [](const ApiClient& c) { return drop(fetch_tree(c, "", true)); },
       "réponse illisible : recursion limit exceeded at line 1 column"},
  };
  for (auto& c : cases) {
    // A new server per case, holding a single reply, keeps one case from consuming the answer of
    // another.
    Server server({c.answer});
    auto r = c.call(make_client(server.url()));
    ASSERT_FALSE(r) << c.error;
    EXPECT_FALSE(r.error().is_api());
    // Compares the start of the message only, since some rows stop before a column that depends on
    // the length of a shared sample.
    EXPECT_TRUE(r.error().render_full().starts_with(c.error)) << r.error().render_full();
    // The plain form must say the same as the full one, so nothing is lost wherever the shorter
    // rendering is shown.
    EXPECT_EQ(r.error().render_plain(), r.error().render_full());
  }
}

// An error body nested too deep is no error body: the answer's text becomes the message.
TEST(ApiOperations, DeeplyNestedErrorBodyIsKeptAsText) {
  // Without the deep value this would read as code "x" and message "m". Because parsing gives up,
  // the code falls back to "http" and the whole text is kept, which also requires these 40 KB to
  // fit within the limit on error bodies.
  const std::string body = R"({"error":"x","message":"m","deep":)" + kDeep + "}";
  Server server({json_reply(500, body)});
  auto r = fetch_me(make_client(server.url()));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_api());
  EXPECT_EQ(r.error().api_error()->code, "http");
  EXPECT_EQ(r.error().api_error()->message, body);
}

}  // namespace
}  // namespace tolvane
