/*
 * Exercises the API client against loopback servers that play scripted replies and record what
 * reached them. A scripted server answers its requests in order, so the calls in a test must
 * follow the order of its script. Most tests check both sides: the result or error the caller
 * gets, and the recorded request or the number of connections. A recurring distinction is between
 * API errors, which carry an HTTP status, and failures of the transfer itself, for which is_api()
 * is false.
 */
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "api_test_support.hpp"
#include "loopback_fixture.hpp"
#include "test_support.hpp"
#include "tls_fixture.hpp"
#include "tolvane/api/api_client.hpp"
#include "tolvane/api/operations.hpp"

namespace tolvane {
namespace {

using loopback::json_reply;
using loopback::Reply;
using loopback::reply;
using loopback::Server;

using api_test::kUser;
using api_test::make_client;

// Two extra slashes are put on the base: base() must drop both, and the joined URL must match what
// really goes over the wire.
TEST(ApiClient, JoinsBaseAndPathWithOneSlash) {
  Server server({json_reply(200, std::string(kUser))});
  ApiClient client = make_client(server.url() + "//");
  EXPECT_EQ(client.base(), server.url());
  EXPECT_EQ(api_request(client, Method::Get, "/api/me").url(), server.url() + "/api/me");
  ASSERT_TRUE(fetch_me(client));
  EXPECT_EQ(server.last().target, "/api/me");
  EXPECT_EQ(server.last().method, "GET");
}

// Slashes and dot segments pass unchanged because they structure the path. Other reserved
// characters are escaped byte by byte, so "é" becomes %C3%A9, and an existing "%" becomes %25.
TEST(ApiClient, EncodesRemotePaths) {
  struct Case { std::string_view in, out; } cases[] = {
      {"Mes documents/été/a+b#c.txt", "Mes%20documents/%C3%A9t%C3%A9/a%2Bb%23c.txt"},
      {"dossier/", "dossier/"},
      {"/a//b/", "/a//b/"},
      {"~-._", "~-._"},
      {"100%?&=", "100%25%3F%26%3D"},
      {"", ""},
      {"a/../b", "a/../b"},
      {"AZaz09", "AZaz09"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_remote_path(c.in), c.out) << c.in;
  // A single segment must not split into two, so here the slash is escaped as well.
  EXPECT_EQ(encode_path_segment("a/b@c d~"), "a%2Fb%40c%20d~");
}

// The rules differ from those for paths: a space becomes "+", the slash and "~" are escaped, and
// "*" stays. The two encoders are therefore not interchangeable.
TEST(ApiClient, FormEncodesLikeTheUrlStandard) {
  struct Case { std::string_view in, out; } cases[] = {
      {"Mes docs/été", "Mes+docs%2F%C3%A9t%C3%A9"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"*-._~", "*-._%7E"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

// Builds a response in memory, so check_response can be tested without a server. Without a content
// type the header is absent, not empty.
Response answer(std::uint16_t status, std::string body, std::optional<std::string> content_type = std::nullopt) {
  Response r;
  r.status = status;
  if (content_type) r.headers.emplace_back("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

// Writes the low byte of each unit first. U+1F600 is the surrogate pair D83D DE00, so it comes out
// as 3D D8 00 DE.
std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Success is exactly 200 to 299: the cases sit on both sides of each limit. A redirect status that
// reaches this check counts as an error.
TEST(ApiClient, CheckResponseStatusBoundaries) {
  struct Case { std::uint16_t status; bool ok; } cases[] = {
      {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {404, false}, {500, false},
  };
  for (const auto& c : cases) {
    auto r = check_response(answer(c.status, "corps"));
    EXPECT_EQ(bool(r), c.ok) << c.status;
    if (r) {
      EXPECT_EQ(r->body, "corps");  // left for the caller
    } else {
      ASSERT_TRUE(r.error().is_api());
      EXPECT_EQ(r.error().api_error()->status, c.status);
    }
  }
}

// The code and message come from the body only when all of it is one JSON object with both "error"
// and "message" as strings; extra fields are ignored. A missing message, a numeric error or
// trailing text makes the code "http" and keeps the whole decoded text as the message. The JSON is
// recognised even without a content type.
TEST(ApiClient, CheckResponseReadsErrorBodies) {
  struct Case {
    // Bytes are decoded before the JSON is looked at, which is why the UTF-16 body still yields
    // code "x". A byte-order mark outranks the declared charset; an unknown or absent charset is
    // read as UTF-8, with invalid bytes replaced by U+FFFD.
    Response response;
    std::string code, message;
  } cases[] = {
      {answer(404, R"({"error":"not_found","message":"introuvable"})", "application/json"), "not_found", "introuvable"},
      {answer(502, "<html><body>Bad gateway</body></html>", "text/html"), "http", "<html><body>Bad gateway</body></html>"},
      {answer(500, R"({"error":"boom"})", "application/json"), "http", R"({"error":"boom"})"},
      {answer(409, R"({"error":"changed_on_server","message":"m","extra":[1]})"), "changed_on_server", "m"},
      {answer(400, R"({"error":5,"message":"m"})"), "http", R"({"error":5,"message":"m"})"},
      {answer(400, R"({"error":"a","message":"m"} trailing)"), "http", R"({"error":"a","message":"m"} trailing)"},
      {answer(503, ""), "http", ""},
      // Charset of the Content-Type, then a byte-order mark first.
      {answer(500, "caf\xE9", "text/plain; charset=ISO-8859-1"), "http", "café"},
      {answer(500, "\x80 caf\xE9", "text/plain;charset=\"windows-1252\""), "http", "€ café"},
      {answer(500, "caf\xC3\xA9", "text/plain; charset=nonsense-42"), "http", "café"},
      {answer(500, "caf\xC3\xA9\xFF", "text/plain"), "http", "café\uFFFD"},
      {answer(500, "\xFF\xFE" + utf16le(u"{\"error\":\"x\",\"message\":\"\u00e9\U0001F600\"}"), "text/plain; charset=iso-8859-1"),
       "x", "é😀"},
      {answer(500, "\xEF\xBB\xBF{\"error\":\"bom\",\"message\":\"ok\"}", "application/json; charset=utf-16"), "bom", "ok"},
      {answer(500, std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE"), "http", "hi"},
      {answer(500, "\xC5\xBC", "text/plain; charset=iso-8859-2"), "http", "Ĺź"},
  };
  for (const auto& c : cases) {
    auto r = check_response(c.response);
    ASSERT_FALSE(r);
    const ApiError* e = r.error().api_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, c.response.status);
    EXPECT_EQ(e->code, c.code) << c.response.body;
    EXPECT_EQ(e->message, c.message) << c.response.body;
  }
  // The full rendering puts the message first, then the code and status in brackets.
  auto nf = check_response(answer(404, R"({"error":"not_found","message":"introuvable"})"));
  EXPECT_EQ(nf.error().render_full(), "introuvable (not_found, HTTP 404)");
}

// The same error rules, now through real transfers, where the body can also fail to arrive. The
// last two replies, 299 and 204, go to calls that need no user in the answer.
TEST(ApiClient, ErrorAnswersOverTheWire) {
  Server server({
      json_reply(404, R"({"error":"not_found","message":"introuvable"})"),
      reply(502, "<html>oops</html>", {{"Content-Type", "text/html"}}),
      // The head arrives, then the connection breaks inside the body: the text is empty.
      Reply{"HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\n{\"error\"", true},
      reply(300, "multiple"),
      reply(299, "fine"),
      reply(204),
  });
  ApiClient client = make_client(server.url());
  auto a = fetch_me(client);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().render_full(), "introuvable (not_found, HTTP 404)");
  auto b = fetch_me(client);
  ASSERT_TRUE(b.error().is_api());
  EXPECT_EQ(b.error().api_error()->code, "http");
  EXPECT_EQ(b.error().api_error()->message, "<html>oops</html>");
  auto c = fetch_me(client);
  ASSERT_TRUE(c.error().is_api()) << c.error().render_full();
  // The head promised 100 bytes and only 8 came. The status is kept because it was already known,
  // and the fragment does not leak into the message.
  EXPECT_EQ(*c.error().api_error(), (ApiError{500, "http", ""}));
  auto d = fetch_me(client);
  ASSERT_TRUE(d.error().is_api());
  EXPECT_EQ(d.error().api_error()->status, 300);
  EXPECT_TRUE(post_logout(client));
  EXPECT_TRUE(post_wiped(client));
}

// Without a token the header must be missing altogether, hence the count of 0 instead of a
// comparison with an empty value.
TEST(ApiClient, SendsUserAgentAndBearerOnlyWithToken) {
  Server server({json_reply(200, std::string(kUser)), json_reply(200, std::string(kUser))});
  ASSERT_TRUE(fetch_me(make_client(server.url(), "s3cret")));
  ASSERT_TRUE(fetch_me(make_client(server.url(), std::nullopt)));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].header("user-agent"), "tolvane-client/0.1.0");
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  EXPECT_EQ(reqs[1].count("authorization"), 0);
  EXPECT_EQ(reqs[1].header("user-agent"), "tolvane-client/0.1.0");
}

// A line break in a value would let it add a header of its own, so the client must refuse it
// before it opens a connection. The single scripted reply is left for the last call, the only one
// that may reach the server.
TEST(ApiClient, RefusesControlCharactersInHeadersBeforeSending) {
  Server server({json_reply(200, std::string(kUser))});
  // The explicit length 3 keeps the NUL inside the token; built from the bare literal, the string
  // would end at "a".
  struct Case { std::string token; } tokens[] = {{"abc\r\nX-Evil: 1"}, {"abc\n"}, {std::string("a\0b", 3)}, {"a\x7F"}};
  for (const auto& c : tokens) {
    auto r = fetch_me(make_client(server.url(), c.token));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_api());
    EXPECT_EQ(r.error().render_full().find("abc"), std::string::npos) << "the token must not appear";
  }
  // The same for every other header value (a base that came from the server).
  auto d = delete_remote_file(make_client(server.url()), "a.txt", std::string_view("h\r\nx"));
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().is_api());
  // The message names the header at fault but does not show its value.
  EXPECT_EQ(d.error().render_full(), "en-tête « x-tolvane-base » invalide : caractère de contrôle interdit");
  // Must be checked before the call below, which does connect.
  EXPECT_EQ(server.connections_accepted(), 0);
  // A tab is an allowed character in a header value.
  ASSERT_TRUE(fetch_me(make_client(server.url(), "a\tb")));
}

// An empty value and a missing header are different requests. The count of 1 shows that the header
// arrived, and the raw text shows that its name was sent at the start of a line.
TEST(ApiClient, EmptyHeaderValueIsReallySent) {
  Server server({reply(204)});
  ApiRequest req = api_request(make_client(server.url()), Method::Delete, "/api/files/x");
  req.header("x-tolvane-base", "");
  auto r = req.send();
  ASSERT_TRUE(r) << r.error().render_full();
  EXPECT_EQ(r->status, 204);
  auto last = server.last();
  EXPECT_EQ(last.count("x-tolvane-base"), 1);
  EXPECT_EQ(last.header("x-tolvane-base"), "");
  EXPECT_NE(last.raw.find("\r\nx-tolvane-base:"), std::string::npos);
}

// An empty path still sends "path=", and the parameters keep the order path, recursive. Queries
// use the form encoding, so the space is "+" here and not %20 as in a path.
TEST(ApiClient, QueryKeepsOrderAndEncoding) {
  Server server({json_reply(200, "[]"), json_reply(200, "[]")});
  ApiClient client = make_client(server.url());
  ASSERT_TRUE(fetch_tree(client, "", false));
  ASSERT_TRUE(fetch_tree(client, "Mes docs/été", true));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/api/tree?path=&recursive=false");
  EXPECT_EQ(reqs[1].target, "/api/tree?path=Mes+docs%2F%C3%A9t%C3%A9&recursive=true");
}

// Remote names go out literally. If the client resolved dot segments, "a/../b" would be sent as
// /api/files/b and the deletion would hit another file.
TEST(ApiClient, ServerPathsAreSentAsWritten) {
  Server server({reply(204), reply(204)});
  ApiClient client = make_client(server.url());
  ASSERT_TRUE(delete_remote_file(client, "a/../b", std::nullopt));
  ASSERT_TRUE(delete_remote_file(client, "./x/./y", std::nullopt));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/files/a/../b");
  EXPECT_EQ(reqs[1].target, "/api/files/./x/./y");
}

// Covers a refused connection, malformed addresses and a scheme that is not accepted. In none of
// them does an HTTP status arrive, so there is nothing to build an API error from.
TEST(ApiClient, TransportFailuresAreNotApiErrors) {
  // A port that nobody listens on: bind one, close it.
  int port;
  { Server s(std::vector<Reply>{}); port = s.port(); }
  auto refused = fetch_me(make_client("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_api());

  for (std::string base : {"pas une adresse", "http://exa mple/"}) {
    auto r = fetch_me(make_client(base));
    ASSERT_FALSE(r) << base;
    EXPECT_FALSE(r.error().is_api());
  }

  // The address points to a live server, so zero connections proves that the scheme itself was
  // refused and not that connecting failed.
  Server server({reply(200)});
  auto ftp = fetch_me(make_client("ftp://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_FALSE(ftp);
  EXPECT_FALSE(ftp.error().is_api());
  EXPECT_EQ(server.connections_accepted(), 0);
}

// The first call gets the redirect to a local file and must fail; the second gets the one to
// another HTTP server and must end with that server's user.
TEST(ApiClient, RedirectsStayOnHttp) {
  Server target({json_reply(200, std::string(kUser))});
  Server server({
      reply(302, "", {{"Location", "file:///etc/passwd"}}),
      reply(307, "ignored", {{"Location", target.url() + "/api/me2"}}),
  });
  ApiClient client = make_client(server.url());
  auto file = fetch_me(client);
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().is_api()) << file.error().render_full();
  auto followed = fetch_me(client);
  ASSERT_TRUE(followed) << followed.error().render_full();
  EXPECT_EQ(target.last().target, "/api/me2");
  // The token does not follow to another host (same address, other port).
  EXPECT_EQ(target.last().count("authorization"), 0);
}

// The calls run one after another on one client, so each can take up the connection the previous
// one left open; five connections would mean no reuse.
TEST(ApiClient, ReusesConnections) {
  std::vector<Reply> script(5, json_reply(200, std::string(kUser)));
  Server server(script);
  ApiClient client = make_client(server.url());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch_me(client));
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(ApiClient, SharedAcrossThreads) {
  // A handler replaces the script because 200 requests arrive in no fixed order and all get the
  // same answer.
  Server server([](const loopback::RawRequest&) { return json_reply(200, std::string(kUser)); });
  ApiClient client = make_client(server.url());
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  {
    // The threads live in an inner block: leaving it joins them, so both totals below are read
    // after the last request is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // Each thread works on its own copy, so this covers copying the client at the same time as
        // other threads use it.
        ApiClient copy = client;
        for (int i = 0; i < kEach; ++i) ok += bool(fetch_me(copy));
      });
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

// A transfer stuck on a silent server ends as soon as its stop token is asked to stop.
TEST(ApiClient, StopTokenCancelsATransferInProgress) {
  // The two places where a transfer can hang: waiting for the head, and waiting for the rest of a
  // body that announced 1000000 bytes.
  struct Case { std::string name; Reply stall; } cases[] = {
      {"no head yet", Reply{"", false, true}},
      {"inside the body", Reply{"HTTP/1.1 200 X\r\nContent-Length: 1000000\r\n\r\npartial", false, true}},
  };
  for (const auto& c : cases) {
    Server server({c.stall});
    ApiClient client = make_client(server.url());
    std::stop_source stop;
    // Atomic because the transfer thread adds to it while the test thread polls it.
    std::atomic<std::size_t> received{0};
    // Written by the transfer thread without a lock, so it may be read only after the join. The
    // optional also tells "never finished" from a failed result.
    std::optional<Result<Response>> result;
    std::jthread caller([&] {
      BodySink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                      received += chunk.size();
                      return {};
                    }};
      result = fetch_file(client, "big.bin", sink, stop.get_token());
    });
    // Without this wait the stop could come before the request is sent, which is a different case
    // with its own test.
    server.wait_for_requests(1);
    if (c.name == "inside the body") {
      while (true) {  // wait until the first bytes of the body went through
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (received.load() > 0) break;
      }
    }
    auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    // Returns only if the stop really ends the transfer, since the server will neither send more
    // nor finish by itself.
    caller.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    // The delay is only printed, not checked, so a slow machine does not fail the test.
    std::printf("[ info ] %s: stopped %lld ms after the request\n", c.name.c_str(), static_cast<long long>(took.count()));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << c.name;
    EXPECT_FALSE(result->error().is_api());
    EXPECT_EQ(result->error().render_full(), "requête annulée");
  }
}

// A server that stops sending is given up once nothing has moved for the stall limit, wherever
// the transfer stands; one that sends slowly but steadily is waited for, however long it takes.
TEST(ApiClient, AStalledTransferIsGivenUpAndASlowOneIsNot) {
  using namespace std::chrono_literals;
  // Both waits must be covered by the limit: with no byte received at all, and after the body has
  // begun.
  const std::pair<std::string, Reply> stalls[] = {
      {"no head yet", Reply{"", false, true}},
      {"inside the body", Reply{"HTTP/1.1 200 X\r\nContent-Length: 1000000\r\n\r\npartial", false, true}},
  };
  for (const auto& [name, stall] : stalls) {
    Server server({stall});
    ApiClientOptions options;
    options.stall_limit = 2s;
    auto client = new_api_client(server.url(), std::string("tok"), options);
    ASSERT_TRUE(client);
    auto began = std::chrono::steady_clock::now();
    BodySink sink{nullptr, [](std::string_view) -> Result<void> { return {}; }};
    auto result = fetch_file(*client, "big.bin", sink);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result) << name;
    EXPECT_FALSE(result.error().is_api());
    EXPECT_EQ(result.error().render_full(), "client HTTP : le serveur ne répond plus depuis 2 s") << name;
    // The lower bound shows that the client does not give up early. The upper one lies well below
    // the default of 60 s, so it also shows that the limit from the options was the one used.
    EXPECT_GE(took, 2s) << name;
    EXPECT_LT(took, 30s) << name;
  }

  // 25 bytes, one every 200 ms: 5 s in all, more than twice the limit, never 2 s without a byte.
  Server slow([](const loopback::RawRequest&) {
    Reply r{"HTTP/1.1 200 X\r\nContent-Length: 25\r\n\r\n"};
    // The body is sent apart from the head, at the pace set below; its 25 bytes must match the
    // announced length for the transfer to complete.
    r.paced_body = std::string(25, 'x');
    r.pace = std::chrono::milliseconds(200);
    return r;
  });
  ApiClientOptions options;
  options.stall_limit = 2s;
  auto client = new_api_client(slow.url(), std::string("tok"), options);
  ASSERT_TRUE(client);
  std::string body;
  BodySink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                  body += chunk;
                  return {};
                }};
  // Succeeds only if the wait starts anew with each byte; a limit on the whole transfer would cut
  // it after about 10 bytes.
  auto result = fetch_file(*client, "slow.bin", sink);
  ASSERT_TRUE(result) << result.error().render_full();
  EXPECT_EQ(body, std::string(25, 'x'));
}

// Clients made without a limit of their own take the default of the moment.
TEST(ApiClient, TheDefaultStallLimitIsSixtySecondsAndCanBeChanged) {
  using namespace std::chrono_literals;
  EXPECT_EQ(default_stall_limit(), 60s);
  // The default is shared state outside any client, so it must be changed before the client below
  // is made.
  set_default_stall_limit(1s);
  Server server({Reply{"", false, true}});
  auto result = post_logout(make_client(server.url()));
  // Restored before the assertions: a failing ASSERT leaves the test at once, and the 1 s limit
  // would then apply to the tests that follow.
  set_default_stall_limit(kDefaultStallLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render_full(), "client HTTP : le serveur ne répond plus depuis 1 s");
}

// The error text is the same as for a transfer stopped midway, so callers see one kind of
// cancellation; only the connection count shows that nothing was sent.
TEST(ApiClient, StopRequestedBeforeSendingSendsNothing) {
  Server server({reply(200)});
  std::stop_source stop;
  stop.request_stop();
  auto r = post_logout(make_client(server.url()), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render_full(), "requête annulée");
  EXPECT_EQ(server.connections_accepted(), 0);
}

// Certificates are verified: a self-signed server is refused unless the test trusts its CA.
TEST(ApiClient, HttpsVerifiesTheServer) {
  // Declared before the server that is given its path, so the directory is removed only after the
  // server is gone.
  TempDir dir;
  loopback::TlsServer server(dir.path(), std::string(kUser));
  auto untrusted = fetch_me(make_client(server.url()));
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(untrusted.error().is_api());
  // The client must give up before its request, token included, is answered by a server it could
  // not verify.
  EXPECT_EQ(server.served(), 0);

  ApiClientOptions options;
  // The trust belongs to this client's options. The same server is now accepted, so the first
  // refusal was due to the certificate and not to a broken server.
  options.ca_file = server.ca_file();
  auto client = new_api_client(server.url(), "tok", options);
  ASSERT_TRUE(client);
  auto me = fetch_me(*client);
  ASSERT_TRUE(me) << me.error().render_full();
  EXPECT_EQ(me->login, "bob");
  EXPECT_EQ(server.served(), 1);

}

// A refused login is an error likely to be shown or logged, so neither its full text nor the
// request target may contain the token. The 401 must also be recognised as a refused login.
TEST(ApiClient, TokenIsNotInTheRequestUrlOrErrors) {
  Server server({json_reply(401, R"({"error":"unauthorized","message":"jeton refusé"})")});
  auto r = fetch_me(make_client(server.url(), "very-secret-token"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_refused_login());
  EXPECT_EQ(r.error().render_full().find("very-secret-token"), std::string::npos);
  EXPECT_EQ(server.last().target.find("very-secret-token"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
