// Tests only: serves the embedded settings page over HTTP on 127.0.0.1 (a port the system
// picks), through the same serving code as the program's scheme handler, so that a browser can
// load it under the same policy. Prints its address on the first line; ends when its standard
// input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pages/app_context.hpp"
#include "pages/page_server.hpp"

namespace {

using namespace tolvane::desktop;

// send may take only part of the data, hence the loop. On an error the rest is dropped, and
// MSG_NOSIGNAL makes a connection closed by the browser such an error instead of a signal that
// ends the process.
void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void answer(int fd, const AppContext& context) {
  std::string request;
  char buf[4096];
  // The header can arrive in pieces: reading goes on until its blank line, the end of the stream,
  // an error or 64 KiB.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = request.find("\r\n");
  std::string line = request.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string status = "404 Not Found", type = "text/plain", body = "introuvable";
  // "GET /app.js?v=2 HTTP/1.1" gives the path "/app.js". Another method or a line without two
  // spaces keeps the 404 set above.
  if (sp1 != std::string::npos && sp2 != std::string::npos && line.substr(0, sp1) == "GET") {
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    // find_asset falls back to "/index.html", so without this test the browser's icon request
    // would be answered with the settings page.
    if (path != "/favicon.ico") {
      if (auto file = serve_file(context.assets, context.csp, path)) {
        status = "200 OK";
        type = file->mime + "; charset=utf-8";
        body = std::move(file->body);
      }
    }
  }
  send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main() {
  // The detached connection threads hold a reference to this context, so it must last as long as
  // the process.
  static const AppContext context = build_app_context(embedded_assets());
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into addr for the
  // line printed below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tolvane-page-test-server");
    return 1;
  }
  std::printf("http://127.0.0.1:%u\n", ntohs(addr.sin_port));
  // Output to a pipe is buffered, so without the flush a waiting test would not see the address.
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // _Exit runs no destructors, so connection threads still at work do not lose the static
    // context under them.
    std::_Exit(0);
  }).detach();
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(answer, fd, std::cref(context)).detach();
  }
}
