#pragma once
// Server records of the account, the server and the devices (same reading rules as entry.hpp).
//
// Threads: plain values; the readers are pure functions of the text; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/util/error.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane {

struct UserInfo {
  std::string id;
  std::string login;
  std::optional<std::string> display_name;
  std::string role;
  std::string status;
  std::string auth_source;
  std::optional<std::int64_t> quota_bytes;
  std::int64_t created_at = 0;
  std::optional<std::string> email;
  bool has_avatar = false;
  bool notify_share = true;
  bool notify_drop = true;
  bool operator==(const UserInfo&) const = default;
};

struct LoginResponse {
  std::string token;
  UserInfo user;
  std::optional<std::string> device_id;
  std::string instance_id;
};

struct ServerDetails {
  std::int64_t uptime_secs = 0;
  std::optional<std::int64_t> disk_total_bytes;
  std::optional<std::int64_t> disk_free_bytes;
  std::int64_t users_active = 0;
  std::int64_t users_total = 0;
  std::int64_t devices = 0;
  std::int64_t devices_alert = 0;
  std::int64_t used_bytes = 0;
  std::int64_t trash_bytes = 0;
  bool operator==(const ServerDetails&) const = default;
};

struct ServerInfo {
  std::string login;
  std::optional<std::string> display_name;
  std::string role;
  std::string version;
  std::int64_t used_bytes = 0;
  std::optional<std::int64_t> quota_bytes;
  std::int64_t trash_bytes = 0;
  std::optional<ServerDetails> server;
};

// The server's judgement of a device; any other text makes the DeviceInfo invalid.
enum class DeviceState { Ok, Syncing, Sleeping, Stopped, Paused, Blocked, Lost, Disconnected };
// "ok", "syncing", "sleeping", "stopped", "paused", "blocked", "lost", "disconnected"
std::string_view device_state_text(DeviceState s);
std::optional<DeviceState> parse_device_state(std::string_view text);

struct DeviceInfo {
  std::string id;
  std::string user_login;
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> client_version;
  std::string state;  // what the device reported, any text
  DeviceState status = DeviceState::Ok;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t pending_count = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::string> question;
  std::optional<std::int64_t> question_at;
};

Result<UserInfo> read_user_info(std::string_view text);
Result<LoginResponse> read_login_response(std::string_view text);
Result<ServerInfo> read_server_info(std::string_view text);
Result<std::vector<DeviceInfo>> read_device_list(std::string_view text);

Result<UserInfo> read_user_info(json::Reader& r);
Result<ServerDetails> read_server_details(json::Reader& r);
Result<DeviceInfo> read_device_info(json::Reader& r);

// null when absent, else the nine keys in field order (null for an absent disk figure).
json::Ordered server_details_json(const std::optional<ServerDetails>& details);
// Sets the member "server" of `object` to server_details_json(details).
void write_server_details(json::Ordered& object, const std::optional<ServerDetails>& details);
// The eight keys of ServerInfo in field order, absent values as null.
json::Ordered server_info_json(const ServerInfo& info);

}  // namespace tolvane
