/*
 * Tests the realtime listener: the connected flags and kicks it sends on two channels, the waits
 * between its attempts and the way it stops. Listener runs run_realtime on a thread against a
 * local WebSocket fixture or a port that refuses. A test takes a flag, reads the wait that follows
 * a failure from the manual clock, then advances that clock to let the next attempt go. Where the
 * test server is available, the same rules are run with real file changes from several devices.
 */
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tolvane/api/api_client.hpp"
#include "tolvane/engine/realtime.hpp"
#include "tolvane/util/channel.hpp"
#include "tolvane/util/clock.hpp"
#include "test_support.hpp"
#include "ws_fixture.hpp"

#if TOLVANE_HAVE_TEST_SERVER
#include "tolvane/testing/test_server.hpp"
#endif

namespace tolvane::engine {
namespace {

using namespace std::chrono_literals;
using testing_ws::Certificate;
using testing_ws::WsFixture;

// The messages below carry this same text as device_id when they stand for a change made by this
// computer.
constexpr const char* kThisDevice = "dev-ce-poste";
constexpr const char* kToken = "jeton-de-test";

// A port on 127.0.0.1 that is bound but does not listen, for as long as the object lives:
// connections are refused at once and nobody else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads the buffer size from len before writing the real length back, so it must
    // be set first.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// run_realtime on a thread of its own, with a manual clock and the two channels.
struct Listener {
  ManualClock clock;
  std::pair<Sender<bool>, Receiver<bool>> connected = Channel<bool>::create();
  std::pair<Sender<Kick>, Receiver<Kick>> kicks = Channel<Kick>::create();
  // run_realtime gets its token from this source and not from the jthread's own, so the jthread's
  // destructor alone would not stop it; end() has to ask first.
  std::stop_source stop;
  // The thread uses the members above through this: it stays declared last, and a Listener must
  // not move while it runs.
  std::jthread thread;

  void start(const std::string& base, std::optional<std::string> token,
             std::optional<std::string> device_id = kThisDevice, RealtimeOptions options = {}) {
    auto client = new_api_client(base, std::move(token));
    ASSERT_TRUE(client) << client.error().render_full();
    // Replaces whatever clock the caller put in options, so that backoff() and the listener look
    // at the same one.
    options.clock = &clock;
    thread = std::jthread([this, c = *client, device_id, options] {
      run_realtime(c, device_id, connected.first, kicks.first, stop.get_token(), options);
    });
  }
  ~Listener() { end(); }
  // May be called twice, by a test and then by the destructor: the second stop request changes
  // nothing and a joined thread is no longer joinable.
  void end() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }

  // The next connected flag; nullopt only when none came (a broken listener).
  std::optional<bool> next_flag() {
    // The limit is in real time, as the manual clock stands still unless a test moves it.
    auto r = connected.second.recv_until(SteadyClock::now() + 20s);
    return r ? std::optional<bool>(*r) : std::nullopt;
  }
  bool next_kick() { return kicks.second.recv_until(SteadyClock::now() + 20s).has_value(); }
  std::size_t pending_kicks() { return kicks.second.size(); }
  // The listener waits before its next attempt; the length of that wait.
  std::optional<Duration> backoff() {
    // Blocks until the listener has begun its wait. Advancing the clock before that would put the
    // deadline later than the test expects, and the listener would not wake.
    if (!clock.wait_for_waiters(1, kRealtimeWaitTag)) return std::nullopt;
    auto d = clock.earliest_deadline(kRealtimeWaitTag);
    if (!d) return std::nullopt;
    // The clock has not moved since the wait began, so the time left is the full delay.
    return *d - clock.now();
  }
};

TEST(Realtime, WebSocketAddressReplacesTheFirstHttp) {
  // Swapping the first "http" for "ws" turns "https" into "wss", as the s stays. A later "http" in
  // the host or path is kept, and an address without one just gets the path added.
  struct Case { const char* server; const char* url; } cases[] = {
      {"https://cloud.example.org", "wss://cloud.example.org/api/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/ws"},
      {"https://http.example/httpdocs", "wss://http.example/httpdocs/api/ws"},
      {"http://shttp.example", "ws://shttp.example/api/ws"},
      {"ftp://files.example", "ftp://files.example/api/ws"},
      {"", "/api/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url(c.server), c.url) << c.server;
}

TEST(Realtime, ConnectionSendsTrueThenOneKickWithTheBearerToken) {
  WsFixture server;
  Listener l;
  l.start(server.base_url(), kToken);
  EXPECT_EQ(l.next_flag(), true);
  EXPECT_TRUE(l.next_kick());
  // The server counts on its own thread and may lag behind the client, hence a wait rather than a
  // plain comparison.
  ASSERT_TRUE(server.wait_for([](auto& c) { return c.opened == 1; }));
  EXPECT_EQ(server.authorizations(), std::vector<std::string>{"Bearer jeton-de-test"});
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/ws"});
  EXPECT_EQ(l.pending_kicks(), 0u);
}

TEST(Realtime, KicksForChangesExceptNotificationsAndThisDevice) {
  // Text that cannot be read as a change still kicks, even when it names this device: without a
  // path, the device_id alone does not silence it. Binary messages are ignored, and with no device
  // id of its own the listener cannot recognise its own changes, so they kick too.
  struct Case {
    const char* what;
    bool text;
    std::string message;
    std::optional<std::string> device_id;  // this computer's
    bool kicks;
  } cases[] = {
      {"from another device", true, R"({"path":"a.txt","device_id":"autre"})", kThisDevice, true},
      {"from this device", true, R"({"path":"a.txt","device_id":"dev-ce-poste"})", kThisDevice, false},
      {"from the web", true, R"({"path":"a.txt","device_id":null})", kThisDevice, true},
      {"with a notification", true,
       R"({"path":"","notification":{"id":4,"kind":"info","title":"t","body":"b","link":null,"created_at":1,"read":false}})",
       kThisDevice, false},
      {"not JSON", true, "bonjour", kThisDevice, true},
      {"not a change event", true, R"({"device_id":"dev-ce-poste"})", kThisDevice, true},
      {"binary", false, R"({"path":"a.txt","device_id":"autre"})", kThisDevice, false},
      {"this computer has no device id", true, R"({"path":"a.txt","device_id":"dev-ce-poste"})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    WsFixture server;
    Listener l;
    l.start(server.base_url(), kToken, c.device_id);
    ASSERT_EQ(l.next_flag(), true) << c.what;
    // Taken off the channel first, so that the count at the end is about the message alone.
    ASSERT_TRUE(l.next_kick()) << c.what;  // the connection's own
    ASSERT_TRUE(server.wait_opened(1));
    if (c.text) server.send_text(c.message);
    else server.send_binary(c.message);
    // The listener handles what it reads in order and says "not connected" after the close:
    // once that flag is in, every kick of the message is in too.
    server.close_all();
    ASSERT_EQ(l.next_flag(), false) << c.what;
    EXPECT_EQ(l.pending_kicks(), c.kicks ? 1u : 0u) << c.what;
  }
}

TEST(Realtime, BacksOffDoublingUpToAMinuteWhileTheServerRefuses) {
  RefusingPort refusing;
  Listener l;
  l.start(refusing.base_url(), kToken);
  std::vector<Duration> waits;
  for (int i = 0; i < 8; ++i) {
    // The flag comes before the wait, so it has to be read first in each round.
    ASSERT_EQ(l.next_flag(), false);  // one false per failed attempt
    auto d = l.backoff();
    ASSERT_TRUE(d);
    waits.push_back(*d);
    // Advancing by exactly the wait is enough to release the listener. The sixth delay would be 64
    // s and is cut to 60 s.
    l.clock.advance(*d);
  }
  EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(l.pending_kicks(), 0u);
}

TEST(Realtime, OnlyAConnectionLongerThanAMinuteResetsTheDelay) {
  // The limit is strict: 60 s connected still continues the series 2, 4, 8, while 61 s starts
  // again at 2 s.
  struct Case { Duration lasted; Duration next_wait; } cases[] = {
      {600s, 2s}, {61s, 2s}, {60s, 8s}, {30s, 8s},
  };
  for (const auto& c : cases) {
    WsFixture server;
    Listener l;
    server.set_mode(WsFixture::Mode::refuse);
    l.start(server.base_url(), kToken);
    // Two refusals: the delay has grown to 8 s.
    for (Duration expected : {2s, 4s}) {
      ASSERT_EQ(l.next_flag(), false);
      ASSERT_EQ(l.backoff(), std::optional<Duration>(expected));
      // Set before the clock moves, because the advance lets the listener try again at once.
      if (expected == 4s) server.set_mode(WsFixture::Mode::accept);
      l.clock.advance(expected);
    }
    ASSERT_EQ(l.next_flag(), true);
    ASSERT_TRUE(server.wait_opened(1));
    // The length of a connection is measured on the manual clock, so this stands for a connection
    // of that age without any real waiting.
    l.clock.advance(c.lasted);
    server.close_all();
    ASSERT_EQ(l.next_flag(), false);
    EXPECT_EQ(l.backoff(), std::optional<Duration>(c.next_wait)) << c.lasted.count();
  }
}

TEST(Realtime, ReconnectsAfterTheServerClosesOrDropsTheConnection) {
  WsFixture server;
  Listener l;
  l.start(server.base_url(), kToken);
  ASSERT_EQ(l.next_flag(), true);
  ASSERT_TRUE(l.next_kick());
  std::size_t opened = 1;
  for (bool drop : {false, true}) {
    // Waits for 1 then 2 connections opened since the start. The 3 after the loop are the first
    // one and its two reconnections.
    ASSERT_TRUE(server.wait_opened(opened++));
    if (drop) server.drop_all();
    else server.close_all();
    ASSERT_EQ(l.next_flag(), false) << drop;
    // No manual time passes while connected, so the delay is not reset between the rounds; the
    // test takes it as it comes.
    auto d = l.backoff();
    ASSERT_TRUE(d) << drop;
    l.clock.advance(*d);
    ASSERT_EQ(l.next_flag(), true) << drop;
    EXPECT_TRUE(l.next_kick());  // each connection catches up with one kick
  }
  EXPECT_TRUE(server.wait_opened(3));
}

TEST(Realtime, RefusedTokenIsNotAConnection) {
  WsFixture server;
  Listener l;
  l.start(server.base_url(), "mauvais-jeton");
  ASSERT_EQ(l.next_flag(), false);
  // A refused token is retried after a wait like other failures; it does not end the listener.
  ASSERT_TRUE(l.backoff());
  EXPECT_TRUE(server.wait_for([](auto& c) { return c.refused == 1; }));
  EXPECT_EQ(server.counts().opened, 0u);
  EXPECT_EQ(l.pending_kicks(), 0u);
}

TEST(Realtime, NoTokenMeansNoConnectionAtAll) {
  WsFixture server;
  Listener l;
  l.start(server.base_url(), std::nullopt);
  // Joined without a stop request: a listener that did not return by itself would hang the test
  // here.
  l.thread.join();  // returns by itself
  EXPECT_EQ(server.counts().accepted, 0u);
  // Empty rather than a closed channel, because Listener still holds the sender.
  EXPECT_TRUE(l.connected.second.try_recv().error() == RecvError::Empty);
}

TEST(Realtime, StopEndsTheListenerWhereverItIs) {
  enum Where { connected, backing_off, connecting };
  for (Where where : {connected, backing_off, connecting}) {
    WsFixture server;
    Listener l;
    if (where == backing_off) server.set_mode(WsFixture::Mode::refuse);
    if (where == connecting) server.set_mode(WsFixture::Mode::stall);
    l.start(server.base_url(), kToken);
    if (where == connected) {
      ASSERT_EQ(l.next_flag(), true);
    } else if (where == backing_off) {
      ASSERT_EQ(l.next_flag(), false);
      // Nobody advances the clock after this, so only the stop can wake the listener from its
      // wait.
      ASSERT_TRUE(l.backoff());
    } else {
      // A stalled attempt sends no flag; the accepted socket is the one sign that the listener is
      // in the middle of connecting.
      ASSERT_TRUE(server.wait_for([](auto& c) { return c.accepted == 1; }));
    }
    l.end();
    // Nothing more is said after a stop, and no other attempt is made.
    EXPECT_EQ(l.connected.second.try_recv().error(), RecvError::Empty) << where;
    EXPECT_EQ(server.counts().accepted, 1u) << where;
    if (where == connected) {
      EXPECT_TRUE(server.wait_for([](auto& c) { return c.ended == 1; }));
    }
  }
}

// Calls realtime_session directly, without the retry loop, to see its errors. The count of one
// accepted connection at the end belongs to the tab case, so the rejected cases did not reach the
// server.
TEST(Realtime, SessionRejectsBadAddressesAndTokensBeforeConnecting) {
  WsFixture server;
  auto [ctx, crx] = Channel<bool>::create();
  auto [ktx, krx] = Channel<Kick>::create();
  std::string good = websocket_url(server.base_url());
  struct Case { std::string url, token, error_part; } cases[] = {
      {good, "a\nb", "jeton invalide"},
      {good, std::string("a\0b", 3), "jeton invalide"},
      {good, "a\x7f", "jeton invalide"},
      {"ws://[zz/api/ws", kToken, "adresse temps réel invalide"},
      {"ftp://127.0.0.1/api/ws", kToken, "non prise en charge"},
  };
  for (const auto& c : cases) {
    auto r = realtime_session(c.url, c.token, ctx, ktx, kThisDevice, {});
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().render_full().find(c.error_part), std::string::npos) << r.error().render_full();
  }
  // A tab is allowed in a header value.
  server.set_mode(WsFixture::Mode::refuse);
  auto r = realtime_session(good, "a\tb", ctx, ktx, kThisDevice, {});
  ASSERT_FALSE(r);
  // The 503 is the server's own refusal, which proves that the token with a tab got past the local
  // check.
  EXPECT_NE(r.error().render_full().find("HTTP 503"), std::string::npos) << r.error().render_full();
  EXPECT_EQ(server.counts().accepted, 1u);
}

TEST(Realtime, SecureConnectionVerifiesPeerAndName) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "good");
  std::filesystem::create_directory(dir.path() / "other");
  Certificate good = Certificate::make(dir.path() / "good", "IP:127.0.0.1");
  Certificate other = Certificate::make(dir.path() / "other", "DNS:example.invalid");
  ASSERT_TRUE(std::filesystem::exists(good.cert)) << "openssl could not make a certificate";
  // Giving a certificate as its own ca is what makes it trusted; without ca the good one must be
  // rejected too.
  struct Case { const char* what; Certificate cert; std::optional<std::filesystem::path> ca; bool connects; } cases[] = {
      {"trusted, right address", good, good.cert, true},
      {"not trusted", good, std::nullopt, false},
      {"trusted, other name", other, other.cert, false},
  };
  for (const auto& c : cases) {
    WsFixture server(WsFixture::Options{kToken, c.cert});
    auto [ctx, crx] = Channel<bool>::create();
    auto [ktx, krx] = Channel<Kick>::create();
    std::string url = websocket_url(server.base_url());
    ASSERT_TRUE(url.starts_with("wss://"));
    if (c.connects) {
      // A session that connects blocks until the connection ends, so it needs its own thread;
      // close_all lets it return without an error. The failing cases return by themselves and run
      // in place.
      std::jthread t([&] {
        auto r = realtime_session(url, kToken, ctx, ktx, kThisDevice, {}, RealtimeOptions{nullptr, c.ca});
        EXPECT_TRUE(r) << r.error().render_full();
      });
      EXPECT_EQ(crx.recv_until(SteadyClock::now() + 20s), true) << c.what;
      ASSERT_TRUE(server.wait_opened(1));
      server.close_all();
    } else {
      auto r = realtime_session(url, kToken, ctx, ktx, kThisDevice, {}, RealtimeOptions{nullptr, c.ca});
      ASSERT_FALSE(r) << c.what;
      // Looks for TLS in the error so that a failure of another kind does not pass for a rejected
      // certificate.
      EXPECT_NE(r.error().render_full().find("TLS"), std::string::npos) << r.error().render_full();
      EXPECT_EQ(server.counts().opened, 0u);
    }
  }
}

#if TOLVANE_HAVE_TEST_SERVER
// The same rules against the local Tolvane server.
struct ServerListener {
  tolvane::testing::TestServer server;
  tolvane::testing::Session me;
  std::string other_device;
  // Declared last, so destroyed first: the listener's thread has ended before the server goes
  // away.
  Listener l;

  void start() {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.add_user({.login = "alice", .password = "secret"}));
    auto s = server.issue_token("alice", "Mac de test");
    ASSERT_TRUE(s);
    me = *s;
    auto other = server.add_device("alice", "Autre poste");
    ASSERT_TRUE(other);
    other_device = *other;
    // The listener takes the device id that came with its token, so changes put under me.device_id
    // count as its own.
    l.start(server.base_url(), me.token, me.device_id);
    ASSERT_EQ(l.next_flag(), true);
    ASSERT_TRUE(l.next_kick());
    ASSERT_TRUE(server.wait_for_websockets(1));  // the server now sends us its changes
  }
  // The server closes the connection; once the listener says so, every kick of what it read
  // before is in.
  void settle() {
    // Leaves the listener waiting to reconnect; the caller must advance the clock by backoff() to
    // go on.
    server.close_websockets();
    ASSERT_EQ(l.next_flag(), false);
  }
};

TEST(RealtimeWithServer, ChangesOfOtherDevicesKickAndOwnChangesDoNot) {
  ServerListener s;
  s.start();
  ASSERT_TRUE(s.server.as_device("alice", s.other_device).put("Docs/a.txt", "bonjour"));
  EXPECT_TRUE(s.l.next_kick());
  ASSERT_TRUE(s.server.as_web("alice").put("Docs/web.txt", "du web"));
  EXPECT_TRUE(s.l.next_kick());
  // One change may come as several messages: start again from a clean slate.
  s.settle();
  // Drops the kicks left over from the two changes above, which would spoil the final count of
  // zero.
  while (s.l.kicks.second.try_recv()) {
  }
  auto d = s.l.backoff();
  ASSERT_TRUE(d);
  s.l.clock.advance(*d);
  ASSERT_EQ(s.l.next_flag(), true);
  ASSERT_TRUE(s.l.next_kick());
  // Without this wait the changes could be made before the server knows the new socket, and no
  // kick would come whatever the listener did.
  ASSERT_TRUE(s.server.wait_for_websockets(1));
  ASSERT_TRUE(s.server.as_device("alice", s.me.device_id).put("Docs/b.txt", "de moi"));
  // Docs/a.txt was written by the other device, but what counts is who makes the change, and this
  // deletion is ours.
  ASSERT_TRUE(s.server.as_device("alice", s.me.device_id).remove("Docs/a.txt"));
  s.settle();
  EXPECT_EQ(s.l.pending_kicks(), 0u);  // the changes made by this device gave none
}

TEST(RealtimeWithServer, ReconnectsWhenTheServerClosesEverySocket) {
  ServerListener s;
  s.start();
  s.settle();
  auto d = s.l.backoff();
  ASSERT_EQ(d, std::optional<Duration>(2s));
  s.l.clock.advance(*d);
  ASSERT_EQ(s.l.next_flag(), true);
  EXPECT_TRUE(s.l.next_kick());
  ASSERT_TRUE(s.server.wait_for_websockets(1));
  // A change after the reconnection shows that the new socket receives messages, not just that it
  // opened.
  ASSERT_TRUE(s.server.as_device("alice", s.other_device).put("apres.txt", "x"));
  EXPECT_TRUE(s.l.next_kick());
}

TEST(RealtimeWithServer, RevokedTokenNeverConnects) {
  ServerListener s;
  s.start();
  s.server.revoke_token(s.me.token);  // also closes its WebSocket
  ASSERT_EQ(s.l.next_flag(), false);
  // Goes through two more attempts, since a single failed one would not show that later ones fail
  // as well.
  for (int i = 0; i < 2; ++i) {
    auto d = s.l.backoff();
    ASSERT_TRUE(d);
    s.l.clock.advance(*d);
    ASSERT_EQ(s.l.next_flag(), false);
  }
  // start() already took the kick of the first connection, so one found here would mean that a
  // refused attempt had kicked.
  EXPECT_EQ(s.l.pending_kicks(), 0u);
}

TEST(RealtimeWithServer, StopWhileConnectedClosesTheSocket) {
  ServerListener s;
  s.start();
  s.l.end();
  // The server notices the closed socket on its own time; the wait is bounded only as a guard.
  bool closed = false;
  // 4000 rounds of 5 ms bound the wait at about 20 s of real time.
  for (int i = 0; i < 4000 && !closed; ++i) {
    closed = s.server.websocket_count() == 0;
    if (!closed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  // The true flag was read in start(), so an empty channel means that a requested stop does not
  // send a final false.
  EXPECT_EQ(s.l.connected.second.try_recv().error(), RecvError::Empty);
}
#endif

}  // namespace
}  // namespace tolvane::engine
