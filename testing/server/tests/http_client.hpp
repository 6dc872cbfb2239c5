#pragma once
// A small HTTP/1.1 and WebSocket client for the test server's own tests (Boost.Beast), kept
// apart from the desktop client's code on purpose. Every operation is bounded by a time-out so
// that a broken server fails a test instead of hanging it. The Beast streams live in
// http_client.cpp, so that each test file does not compile them again.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

namespace tolvane::testing::client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

struct Response {
  int status = 0;  // 0: no answer (see error)
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// One keep-alive connection (re-opened when the server closed it).
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string ca_pem = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Response request(const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = {}, std::chrono::milliseconds timeout = 10s);
  // Sends a request as given (for odd framings: no Content-Length, Expect, ...). No retry: a
  // failure is the test's to see.
  Response send(http::request<http::string_body>& req, std::chrono::milliseconds timeout = 10s);
  void close();
  int connections_made() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client of "/api/ws".
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Answers the handshake's HTTP status: 101 when connected.
  int connect(std::uint16_t port, const std::string& token, std::string ca_pem = {},
              std::chrono::milliseconds timeout = 10s);
  // The next text message, or nullopt when the stream ended (or nothing came in time).
  std::optional<std::string> read(std::chrono::milliseconds timeout = 10s);
  nlohmann::json read_json(std::chrono::milliseconds timeout = 10s);
  void close();
  beast::error_code last_error;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing::client
