/*
 * One thread accepts connections and gives each a thread of its own, which loops over reading a
 * request, asking the handler for a Reply, recording the request and sending the bytes. A scripted
 * server is the same loop with a handler that takes replies from a queue shared by all
 * connections. The destructor writes one byte into a pipe that every wait also watches, so blocked
 * threads end and can be joined. One mutex guards the recorded requests and the list of connection
 * threads.
 */
#pragma once
// A scripted HTTP peer on 127.0.0.1 for byte-level tests of the server client: it records every
// request exactly as received and answers with raw bytes chosen by the test (possibly stalling
// or cutting the connection), so both sides of the wire can be checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::loopback {

struct RawRequest {
  std::string raw;  // head and body, exactly as read
  std::string method;
  std::string target;  // path and query as sent
  // Kept in the order received, with names in their original case and duplicates preserved.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case and gives the first match; count() tells whether a header was sent more than
  // once.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += lower(k) == lower(name);
    return n;
  }
  // Changes ASCII letters only, so the result does not depend on the locale.
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
};

// The parts apply in a fixed order: `raw`, then `paced_body`, then `stall`, then `close`. With
// none of the last two set, the connection stays open for the next request.
struct Reply {
  std::string raw;                  // bytes sent back
  bool close = false;               // close the connection after sending
  bool stall = false;               // after sending `raw`, send nothing more until the fixture stops
  bool read_body = true;            // scripted replies only: read the request body before answering
  // Nothing adds these bytes to a Content-Length, so the head in `raw` has to announce them
  // itself.
  std::string paced_body{};         // after `raw`: sent one byte at a time, `pace` apart
  std::chrono::milliseconds pace{0};
};

// "HTTP/1.1 {status} X" with Content-Length and the given headers.
inline Reply reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // The length is that of the body given here: reply(200, "ok") ends with "Content-Length: 2", a
  // blank line and "ok".
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Reply{std::move(raw)};
}
inline Reply json_reply(int status, std::string body) {
  return reply(status, std::move(body), {{"Content-Type", "application/json"}});
}

class Server {
 public:
  using Handler = std::function<Reply(const RawRequest&)>;

  // The handler runs on the connection threads without mutex_ held, so one that keeps state must
  // lock it itself when several connections are open.
  explicit Server(Handler handler) : handler_(std::move(handler)) { start(); }
  // Answers in order; requests beyond the script get a 500.
  explicit Server(std::vector<Reply> script) {
    // Shared pointers let both lambdas below use one script and one position, and keep the lambdas
    // copyable as std::function requires.
    auto queue = std::make_shared<std::vector<Reply>>(std::move(script));
    auto next = std::make_shared<std::size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    handler_ = [queue, next, mutex](const RawRequest&) {
      std::lock_guard lock(*mutex);
      if (*next < queue->size()) return (*queue)[(*next)++];
      return reply(500, "script exhausted");
    };
    // Looks at the reply that the next handler call will take without advancing, because the
    // choice to read the body comes before that call. Past the end of the script the body is read.
    wants_body_ = [queue, next, mutex] {
      std::lock_guard lock(*mutex);
      return *next >= queue->size() || (*queue)[*next].read_body;
    };
    // Comes last: the threads read handler_ and wants_body_ without a lock, so both must be set
    // before any thread starts.
    start();
  }
  // The byte is never read, so the pipe stays readable and wakes every waiting thread, not just
  // one. The acceptor is joined first; after that no new connection thread can appear.
  ~Server() {
    stopping_ = true;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out and joined without the lock, since a connection thread may still
      // need mutex_ to record its request and would otherwise deadlock with the join.
      conns.swap(connections_);
    }
    for (auto& t : conns) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  RawRequest last() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? RawRequest{} : requests_.back();
  }
  // Blocks until at least `n` requests have been read.
  void wait_for_requests(std::size_t n) const {
    // There is no timeout: a request that never comes blocks the test here.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  int connections_accepted() const { return accepted_.load(); }

 private:
  void start() {
    if (::pipe(wake_) != 0) std::abort();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below. The socket
    // already listens when the constructor returns, so url() can be used at once.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(listen_fd_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Waits until `fd` is readable; false when the fixture stops first.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) return false;
      // Tested before `fd`, so once the fixture stops, pending data or connections are left alone.
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  void accept_loop() {
    while (!stopping_) {
      if (!wait_readable(listen_fd_)) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    // Lives as long as the connection: bytes read beyond one request are the start of the next.
    std::string buffer;
    auto fill = [&]() -> bool {
      if (!wait_readable(fd)) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return;
      RawRequest req;
      std::string head = buffer.substr(0, end + 4);
      parse_head(head, req);
      std::size_t length = 0;
      // Only Content-Length gives the body size; without it the body counts as empty.
      if (auto cl = req.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
      // A scripted reply may answer before the body has arrived.
      bool read_body = !wants_body_ || wants_body_();
      if (read_body) {
        // `end` is where the blank line starts: with end = 50 and a length of 10, the request is
        // complete at 64 bytes.
        while (buffer.size() < end + 4 + length)
          if (!fill()) return;
        req.body = buffer.substr(end + 4, length);
        req.raw = buffer.substr(0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
      } else {
        req.raw = head;
        buffer.erase(0, end + 4);
      }
      Reply r = handler_(req);
      {
        // Recorded after the handler ran but before anything is sent, so a client that has its
        // answer will find its request in requests(), while a handler does not see its own there.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      if (!send_all(fd, r.raw)) return;
      for (char byte : r.paced_body) {
        pollfd p{wake_[0], POLLIN, 0};
        // The poll serves as a sleep that can be interrupted: 0 means the pause has passed and the
        // next byte goes out, anything else ends the connection.
        if (::poll(&p, 1, static_cast<int>(r.pace.count())) != 0) return;  // the fixture stops
        if (!send_all(fd, std::string_view(&byte, 1))) return;
      }
      if (r.stall) {
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        return;
      }
      if (r.close) return;
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static void parse_head(const std::string& head, RawRequest& req) {
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The first and last spaces bound the target: in "GET /a?b=1 HTTP/1.1" they are at 3 and 10,
    // which leaves the six characters "/a?b=1".
    std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // A line without a colon becomes a name with an empty value.
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
  }

  Handler handler_;
  // Empty when the server was built from a handler; request bodies are then always read.
  std::function<bool()> wants_body_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> connections_;
  std::vector<RawRequest> requests_;
};

}  // namespace tolvane::loopback
