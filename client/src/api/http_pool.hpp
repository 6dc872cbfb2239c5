#pragma once
// The libcurl side of an ApiClient: a share (DNS cache, TLS sessions) with its locks, and a small
// pool of transfer slots reused across requests. Each slot is an easy handle driven by a multi
// handle of its own: the multi handle keeps that slot's open connections between requests and
// lets a stop request wake a transfer that is waiting on the network.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "tolvane/api/api_client.hpp"

namespace tolvane::detail {

struct Transfer {
  Method method = Method::Get;
  std::string url;
  std::string server;  // the address failures name: the client's base, without the request's path
  std::vector<std::string> header_lines;  // "Name: value" or "Name;" for an empty value
  enum class Body { None, Json, File } body = Body::None;
  const std::string* json = nullptr;
  int fd = -1;
  std::uint64_t file_size = 0;
  const BodySink* sink = nullptr;  // null: the whole body goes into Response::body
};

class HttpPool {
 public:
  static Result<std::shared_ptr<HttpPool>> create(const ApiClientOptions& options);
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  Result<Response> perform(const Transfer& transfer, std::stop_token stop);

 private:
  struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  HttpPool() = default;
  Result<Slot> acquire();
  void release(Slot slot);
  static void destroy(Slot slot);

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_share(CURL*, curl_lock_data data, void* self);

  ApiClientOptions options_;
  CURLSH* share_ = nullptr;
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];
  std::mutex pool_mutex_;
  std::vector<Slot> idle_;
};

}  // namespace tolvane::detail
