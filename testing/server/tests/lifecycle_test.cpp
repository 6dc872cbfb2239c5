/*
 * Checks a test server from start to stop, both inside the test process and as a separate
 * executable. The in-process tests load it from several threads, stop it while connections are in
 * different states, and look at what remains on disk. The TLS tests hand the server's own
 * certificate to the clients as their authority. The executable tests start a child process, learn
 * its port from the first line it prints, steer it through "/_test" requests and finally expect a
 * clean exit on SIGTERM.
 */
#include "server_fixture.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using LifecycleTest = ServerTest;

// The threads count failures in an atomic instead of using assertions, and the main thread checks
// the total after joining them. Each thread has its own HttpClient, as one client drives a single
// connection and is not made for sharing.
TEST_F(LifecycleTest, ManyClientsAtOnce) {
  constexpr int kClients = 8, kFiles = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      HttpClient client(server.port());
      for (int i = 0; i < kFiles; ++i) {
        const std::string client_no = std::to_string(c), file_no = std::to_string(i);
        std::string content = std::string("client ").append(client_no).append(" file ").append(file_no);
        std::string path = std::string("c").append(client_no).append("/f").append(file_no).append(".txt");
        auto r = client.request("PUT", "/api/files/" + path,
                                {{"authorization", "Bearer " + alice.token},
                                 {"x-tolvane-hash", blake3_hex(content)},
                                 {"x-tolvane-mtime", "1"},
                                 {"x-tolvane-base", ""}},
                                content);
        auto g = client.request("GET", "/api/files/" + path, {{"authorization", "Bearer " + alice.token}});
        // 201 shows that the file was new, and the body read back must be the one this thread
        // wrote, not another client's.
        if (r.status != 201 || g.body != content) ++failures;
      }
      if (client.connections_made() != 1) ++failures;  // everything went over one kept-alive connection
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto snap = server.snapshot("alice");
  // Each client adds 40 files and the folder that holds them: 8 * (40 + 1) = 328 entries.
  EXPECT_EQ(snap.size(), static_cast<std::size_t>(kClients * (kFiles + 1)));
}

// The six uploads name the hash of "v0" as their base. The first one accepted changes the content,
// so that base no longer matches for the other five: one 200 and five 409. Another outcome enters
// neither counter and makes the totals fail.
TEST_F(LifecycleTest, ConcurrentUploadsOnOneBaseHaveOneWinner) {
  ASSERT_EQ(put("shared.txt", "v0", alice).status, 201);
  constexpr int kClients = 6;
  std::vector<std::thread> threads;
  std::atomic<int> won{0}, refused{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      HttpClient client(server.port());
      std::string content = "from " + std::to_string(c);
      auto r = client.request("PUT", "/api/files/shared.txt",
                              {{"authorization", "Bearer " + alice.token},
                               {"x-tolvane-hash", blake3_hex(content)},
                               {"x-tolvane-mtime", "1"},
                               {"x-tolvane-base", blake3_hex("v0")}},
                              content);
      if (r.status == 200) ++won;
      else if (r.status == 409 && r.code() == "changed_on_server") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, kClients - 1);
}

TEST_F(LifecycleTest, StopsCleanlyWithOpenConnectionsSocketsAndStalls) {
  std::string big(8 * 1024 * 1024, 'z');
  ASSERT_EQ(put("big", big, alice).status, 201);
  HttpClient idle(server.port());
  ASSERT_EQ(idle.request("GET", "/api/me", bearer(alice)).status, 200);  // kept alive, idle
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  // The stall keeps one request unanswered. It runs in its own thread because the client blocks,
  // with a 20 s time-out so that the client does not give up before the server is stopped.
  server.inject(Fault::on("GET", "/api/devices").stall());
  std::thread stalled([&] {
    HttpClient c(server.port());
    c.request("GET", "/api/devices", bearer(alice), "", 20s);
  });
  // Stopping before the request has arrived would not test a stalled one.
  ASSERT_TRUE(server.wait_for_requests("GET", "/api/devices", 1));
  // A raw connection that sent half a request.
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends the headers is left out, so the server is still waiting for the rest
  // of the request.
  std::string half = "GET /api/me HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(raw, half.data(), half.size()), static_cast<ssize_t>(half.size()));

  // At this point there is an idle kept-alive connection, a WebSocket, a stalled request and a
  // half-sent one.
  server.stop();
  EXPECT_FALSE(server.running());
  stalled.join();
  EXPECT_FALSE(ws.read(5s));
  // The client still believes its connection is open, and send does not retry, so the failure
  // shows as status 0.
  EXPECT_EQ(idle.request("GET", "/api/me", bearer(alice), "", 2s).status, 0);
  char byte;
  // 0 is an orderly end and -1 a reset; both mean the connection is gone. A 1 would be a byte of
  // an answer.
  EXPECT_LE(::read(raw, &byte, 1), 0);
  ::close(raw);
  server.stop();  // twice is harmless
}

TEST(LifecycleAlone, StopWithoutStartAndDestructorStops) {
  { TestServer never; }
  auto s = std::make_unique<TestServer>();
  ASSERT_TRUE(s->start());
  // A second start is refused, and the 401 below shows that the first one still serves.
  EXPECT_FALSE(s->start());
  HttpClient c(s->port());
  EXPECT_EQ(c.request("GET", "/api/me").status, 401);
  // Destroys a running server while c still holds its connection.
  s.reset();
}

TEST(LifecycleAlone, DataFolderIsRemovedWithTheServer) {
  std::filesystem::path dir;
  {
    TestServer s;
    ASSERT_TRUE(s.start());
    // Copied out because the folder has to be looked for after the server is destroyed.
    dir = s.data_dir();
    ASSERT_TRUE(s.add_user({.login = "u", .password = "p"}));
    ASSERT_TRUE(s.as_web("u").put("big", std::string(2 * 1024 * 1024, 'b')));  // kept in a file
    EXPECT_EQ(s.read_file("u", "big").value_or("").size(), 2u * 1024 * 1024);
    EXPECT_FALSE(std::filesystem::is_empty(dir / "blobs"));
    ASSERT_TRUE(s.as_web("u").remove("big"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "blobs"));  // a replaced or removed content goes
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

class TlsTest : public ServerTest {
 protected:
  // The base class needs its options before this constructor's body runs, so a lambda called on
  // the spot fills them in.
  TlsTest() : ServerTest([] {
    ServerOptions o;
    o.tls = true;
    return o;
  }()) {}
};

TEST_F(TlsTest, HttpsAndWssWithTheGeneratedCertificate) {
  EXPECT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(server.ws_url().starts_with("wss://127.0.0.1:"));
  ASSERT_FALSE(server.certificate_pem().empty());
  EXPECT_TRUE(std::filesystem::exists(server.certificate_file()));
  auto r = http->request("POST", "/api/auth/login", json_type(), login_body("alice", "secret"));
  ASSERT_EQ(r.status, 200) << r.error;
  // A TLS record carries at most 16384 bytes, so these 600000 need at least 37 records in each
  // direction.
  ASSERT_EQ(put("tls.txt", std::string(600000, 't'), alice).status, 201);
  EXPECT_EQ(get("/api/files/tls.txt", alice).body.size(), 600000u);
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), alice.token, server.certificate_pem()), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  ASSERT_EQ(put("x", "x", alice).status, 201);
  EXPECT_EQ(ws.read_json()["path"], "x");
  // A client that does not trust the certificate is refused.
  HttpClient plain(server.port(), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(plain.request("GET", "/api/me").status, 0);
}

// Runs the executable, reads its first line, and ends it with SIGTERM.
class Executable {
 public:
  explicit Executable(std::vector<std::string> args) {
    int out[2];
    // If the pipe fails, pid_ and fd_ stay at -1 and the destructor has nothing to release.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      // argv points into exe and args, which live until execv replaces the process; the list must
      // end with a null pointer. If execv fails, _exit leaves with 127 without running the test
      // program's exit handlers in the child.
      std::vector<char*> argv;
      std::string exe = TOLVANE_TEST_SERVER_EXE;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps just the reading end. With its writing end closed, a child that exits early
    // gives end of file instead of a read that hangs.
    fd_ = out[0];
  }
  ~Executable() {
    // Reached when an assertion left the test before terminate. waited_ guards against signalling
    // a process number that was already reaped and may be in use again.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads byte by byte so that nothing after the newline is consumed and the next call gets the
  // next line. At end of file it returns what it has, possibly nothing.
  std::string line() {
    std::string s;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // A process killed by the signal gives -1, so an expected 0 proves that the program handled
    // SIGTERM and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
};

TEST(ExecutableTest, PrintsItsAddressServesTheDemoAndHonoursTestControls) {
  // Port 0 lets the system choose a free port, which the printed address then reveals.
  Executable exe({"--port", "0"});
  std::string url = exe.line();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  HttpClient c(port);
  auto login = c.request("POST", "/api/auth/login", json_type(), login_body("demo", "demo"));
  ASSERT_EQ(login.status, 200);
  Session demo{login.json()["token"], login.json()["device_id"]};
  auto t = c.request("GET", "/api/tree?path=&recursive=true", {{"authorization", "Bearer " + demo.token}}).json();
  EXPECT_GE(t.size(), 5u);
  EXPECT_TRUE(find_entry(t, "Projets"));

  EXPECT_EQ(c.request("POST", "/_test/users", json_type(), R"({"login":"eve","password":"pw"})").status, 200);
  auto tok = c.request("POST", "/_test/token", json_type(), R"({"login":"eve"})").json();
  ASSERT_TRUE(tok["token"].is_string());
  EXPECT_EQ(tok["instance_id"], login.json()["instance_id"]);  // what a sign-in would have kept
  EXPECT_EQ(c.request("POST", "/_test/act", json_type(),
                      R"({"login":"eve","op":"put","path":"a/b.txt","content_base64":"aGVsbG8="})").status, 200);
  auto snap = c.request("GET", "/_test/snapshot?login=eve").json();
  // The hash shows that the server stored the decoded content, not the base64 text.
  EXPECT_EQ(snap["a/b.txt"]["hash"], blake3_hex("hello"));
  EXPECT_EQ(c.request("POST", "/_test/faults", json_type(),
                      R"({"method":"GET","path":"/api/me","action":"respond","status":500,"code":"boom"})").status, 200);
  auto me = c.request("GET", "/api/me", {{"authorization", "Bearer " + tok["token"].get<std::string>()}});
  EXPECT_EQ(me.status, 500);
  EXPECT_EQ(me.code(), "boom");
  auto log = c.request("GET", "/_test/requests").json();
  ASSERT_TRUE(log.is_array());
  EXPECT_EQ(log.back()["path"], "/api/me");  // the controls themselves are not logged
  EXPECT_EQ(c.request("PUT", "/_test/updates/latest.json", {}, R"({"version":"9.9.9"})").status, 200);
  EXPECT_EQ(c.request("GET", "/updates/latest.json").body, R"({"version":"9.9.9"})");
  EXPECT_EQ(c.request("POST", "/_test/nothing", json_type(), "{}").status, 404);
  EXPECT_EQ(exe.terminate(), 0);
}

TEST(ExecutableTest, TlsModePrintsAnHttpsAddressAndTheCertificate) {
  Executable exe({"--tls", "--no-demo"});
  std::string url = exe.line();
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  std::string cert_line = exe.line();
  ASSERT_TRUE(cert_line.starts_with("certificat : ")) << cert_line;
  std::ifstream in(cert_line.substr(std::string("certificat : ").size()));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  HttpClient c(port, pem);
  // Without the demo data this account is unknown. The 401 also proves that the TLS connection
  // worked, since a failed one would give 0.
  EXPECT_EQ(c.request("POST", "/api/auth/login", json_type(), login_body("demo", "demo")).status, 401);
  EXPECT_EQ(exe.terminate(), 0);
}

}  // namespace
}  // namespace tolvane::testing
