#pragma once
// What every test of the desktop program shares: the client library's temporary folders and
// environment settings, polling for what happens on other threads or processes, small files, and
// an account of the local test server.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "test_support.hpp"  // the client library's: TempDir, ScopedEnv
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop::testing {

using tolvane::ScopedEnv;
using tolvane::TempDir;

// Polls `ready` in real time for up to `limit`: generous, as the sanitizer build's program takes
// some 20 s to show its first window on a busy two-core machine.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A configuration signed in to `server` as a new user "marie" on a new device, without folders.
inline ClientConfig signed_in(tolvane::testing::TestServer& server) {
  ClientConfig config;
  if (!server.add_user({.login = "marie", .password = "secret"})) return config;
  auto session = server.issue_token("marie", "Portable");
  if (!session) return config;
  config.server = server.base_url();
  config.login = "marie";
  config.token = session->token;
  config.device_id = session->device_id;
  config.instance_id = server.instance_id();
  return config;
}

// The states of the heartbeats the server received from the configuration's device.
inline std::vector<std::string> heartbeat_states(const tolvane::testing::TestServer& server, const ClientConfig& config) {
  std::vector<std::string> states;
  for (const auto& h : server.heartbeats(config.device_id.value_or(""))) states.push_back(h.state);
  return states;
}

}  // namespace tolvane::desktop::testing
