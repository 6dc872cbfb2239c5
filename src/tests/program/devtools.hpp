#pragma once
// The web pages of the program under test, seen from outside through the web view's debugging
// endpoint (QTWEBENGINE_REMOTE_DEBUGGING, set for tests only): the list of pages with their
// addresses and titles, and scripts evaluated in one of them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace tolvane::desktop::testing {

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct WebPage {
  std::string url;
  std::string title;
  std::string socket_url;  // the page's debugging WebSocket
};

class DevTools {
 public:
  DevTools() : port_(free_port()) {}
  std::uint16_t port() const { return port_; }
  // The value for QTWEBENGINE_REMOTE_DEBUGGING.
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The pages open now (none while the endpoint is not up).
  std::vector<WebPage> pages() const {
    std::vector<WebPage> out;
    try {
      namespace http = boost::beast::http;
      boost::asio::io_context io;
      boost::beast::tcp_stream stream(io);
      stream.expires_after(std::chrono::seconds(5));
      stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
      http::request<http::empty_body> req{http::verb::get, "/json/list", 11};
      req.set(http::field::host, endpoint());
      http::write(stream, req);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      auto list = nlohmann::json::parse(res.body(), nullptr, false);
      if (!list.is_array()) return out;
      for (const auto& p : list) {
        if (p.value("type", "") != "page") continue;
        out.push_back({p.value("url", ""), p.value("title", ""), p.value("webSocketDebuggerUrl", "")});
      }
    } catch (const std::exception&) {
    }
    return out;
  }

  // The first page whose address begins with `prefix`.
  std::optional<WebPage> page(const std::string& prefix) const {
    for (auto& p : pages()) {
      if (p.url.starts_with(prefix)) return p;
    }
    return std::nullopt;
  }

  // One call of the debugging protocol in the page; its "result", or nothing on failure.
  std::optional<nlohmann::json> call(const WebPage& page, const std::string& method, nlohmann::json params) const {
    try {
      namespace ws = boost::beast::websocket;
      std::string rest = page.socket_url.substr(page.socket_url.find("//") + 2);
      std::string target = rest.substr(rest.find('/'));
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
      ws::stream<boost::asio::ip::tcp::socket> stream(std::move(socket));
      stream.handshake(endpoint(), target);
      nlohmann::json request = {{"id", 1}, {"method", method}, {"params", std::move(params)}};
      stream.write(boost::asio::buffer(request.dump()));
      for (;;) {
        boost::beast::flat_buffer buffer;
        stream.read(buffer);
        auto answer = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!answer.is_object() || !answer.contains("id") || answer["id"] != 1) continue;
        boost::system::error_code ignored;
        stream.close(ws::close_code::normal, ignored);
        if (!answer.contains("result")) return std::nullopt;
        return answer["result"];
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Evaluates `expression` in the page (awaiting a promise) and gives its value.
  std::optional<nlohmann::json> evaluate(const WebPage& page, const std::string& expression) const {
    auto result = call(page, "Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!result) return std::nullopt;
    auto value = (*result)["result"];
    return value.contains("value") ? value["value"] : nlohmann::json(nullptr);
  }

  // A PNG of what the page shows, to look at.
  bool screenshot(const WebPage& page, const std::string& file) const {
    auto result = call(page, "Page.captureScreenshot", {{"format", "png"}});
    if (!result || !(*result)["data"].is_string()) return false;
    std::string data = (*result)["data"].get<std::string>();
    std::string bytes;
    bytes.resize(boost::beast::detail::base64::decoded_size(data.size()));
    auto [n, used] = boost::beast::detail::base64::decode(bytes.data(), data.data(), data.size());
    (void)used;
    bytes.resize(n);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return true;
  }

 private:
  std::uint16_t port_;
};

}  // namespace tolvane::desktop::testing
