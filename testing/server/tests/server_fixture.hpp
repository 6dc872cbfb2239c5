/*
 * Each test gets its own server, and SetUp runs in order: start, add users, issue tokens, build
 * the client. The request helpers go through that one client, so they work only after SetUp, and
 * take the Session whose token they send. The free functions build a login body and pick apart
 * tree answers.
 */
#pragma once
// A started server with two users, and short-hands for the requests the tests make.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_client.hpp"
#include "tolvane/blake3.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::testing {

using client::Headers;
using client::HttpClient;
using client::Response;
using client::WsClient;

inline std::string login_body(const std::string& login, const std::string& password,
                              const std::optional<std::string>& device_id = std::nullopt, bool web = false) {
  nlohmann::ordered_json j;
  j["login"] = login;
  j["password"] = password;
  j["device_name"] = "Mac de test";
  j["platform"] = "macos";
  j["client_version"] = "0.1.0";
  // A missing device id is sent as an explicit null, not left out.
  j["device_id"] = device_id ? nlohmann::ordered_json(*device_id) : nlohmann::ordered_json(nullptr);
  j["web"] = web;
  return j.dump();
}

inline Headers json_type() { return {{"content-type", "application/json"}}; }

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(ServerOptions options = {}) : server(std::move(options)) {}

  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(server.add_user({.login = "alice", .password = "secret", .role = "admin"}));
    ASSERT_TRUE(server.add_user({.login = "bob", .password = "hunter2"}));
    auto a = server.issue_token("alice", "Mac d'Alice");
    ASSERT_TRUE(a);
    alice = *a;
    auto b = server.issue_token("bob", "Mac de Bob");
    ASSERT_TRUE(b);
    bob = *b;
    // Built last because the port and certificate are read from the started server.
    http = std::make_unique<HttpClient>(server.port(), server.certificate_pem());
  }

  Headers bearer(const Session& s, Headers more = {}) {
    more.emplace_back("authorization", "Bearer " + s.token);
    return more;
  }
  Response get(const std::string& target, const Session& s) { return http->request("GET", target, bearer(s)); }
  // encoded_path is pasted in as is, so callers percent-encode it. By default an empty base header
  // is sent; nullopt leaves the header out. Passing hash announces a value other than the
  // content's own.
  Response put(const std::string& encoded_path, const std::string& content, const Session& s,
               std::optional<std::string> base = std::string(), std::int64_t mtime = 1700000000123,
               std::optional<std::string> hash = std::nullopt) {
    Headers h = bearer(s, {{"x-tolvane-hash", hash.value_or(blake3_hex(content))},
                           {"x-tolvane-mtime", std::to_string(mtime)}});
    if (base) h.emplace_back("x-tolvane-base", *base);
    return http->request("PUT", "/api/files/" + encoded_path, h, content);
  }
  // Unlike put, no base header is sent unless one is given.
  Response del(const std::string& encoded_path, const Session& s, std::optional<std::string> base = std::nullopt) {
    Headers h = bearer(s);
    if (base) h.emplace_back("x-tolvane-base", *base);
    return http->request("DELETE", "/api/files/" + encoded_path, h);
  }
  Response mkdir(const std::string& encoded_path, const Session& s) {
    return http->request("POST", "/api/dirs/" + encoded_path, bearer(s));
  }
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value; the body is
  // parsed even when the status differs.
  nlohmann::json tree(const std::string& query, const Session& s, int expect_status = 200) {
    auto r = get("/api/tree?" + query, s);
    EXPECT_EQ(r.status, expect_status) << r.body;
    return r.json();
  }

  // Declared before http, so the client is destroyed first.
  TestServer server;
  Session alice, bob;
  std::unique_ptr<HttpClient> http;
};

// Paths of a tree answer, in order.
inline std::vector<std::string> paths_of(const nlohmann::json& entries) {
  std::vector<std::string> out;
  // An error object gives an empty list.
  if (!entries.is_array()) return out;
  for (auto& e : entries) out.push_back(e["path"].get<std::string>());
  return out;
}

// The pointer leads into entries: a temporary tree may be passed only if the result is used within
// the same expression. Null when no path matches.
inline const nlohmann::json* find_entry(const nlohmann::json& entries, const std::string& path) {
  for (auto& e : entries)
    if (e["path"] == path) return &e;
  return nullptr;
}

}  // namespace tolvane::testing
