/*
 * Reads user, login, server and device records from JSON, and writes the server record back as
 * JSON. Each record has a table that ties a key to the function filling one member, and
 * json::read_object is run with that table. The functions taking a Reader read one value inside a
 * larger document, which lets a login response contain a user and a list contain devices; those
 * taking a text go through json::read_document. Device states are converted through one array,
 * indexed by the enum's value.
 */
#include "tolvane/records/account.hpp"

#include <array>

#include "records/fields.hpp"

namespace tolvane {

namespace {

using json::Presence;

using U = json::Field<UserInfo>;
// Each row gives a key, whether it must be present, and a function that fills one member of the
// record. The member pointer is a template argument, so the rows need no code of their own and the
// table is a compile-time constant. A new member needs a row here to be read.
constexpr U kUserFields[] = {
    {"id", Presence::Required, fields::text<UserInfo, &UserInfo::id>},
    {"login", Presence::Required, fields::text<UserInfo, &UserInfo::login>},
    {"display_name", Presence::Optional, fields::opt_text<UserInfo, &UserInfo::display_name>},
    {"role", Presence::Required, fields::text<UserInfo, &UserInfo::role>},
    {"status", Presence::Required, fields::text<UserInfo, &UserInfo::status>},
    {"auth_source", Presence::Required, fields::text<UserInfo, &UserInfo::auth_source>},
    {"quota_bytes", Presence::Optional, fields::opt_i64<UserInfo, &UserInfo::quota_bytes>},
    {"created_at", Presence::Required, fields::i64<UserInfo, &UserInfo::created_at>},
    {"email", Presence::Optional, fields::opt_text<UserInfo, &UserInfo::email>},
    // Defaults (false, true, true) when missing; null is refused.
    {"has_avatar", Presence::Optional, fields::flag<UserInfo, &UserInfo::has_avatar>},
    {"notify_share", Presence::Optional, fields::flag<UserInfo, &UserInfo::notify_share>},
    {"notify_drop", Presence::Optional, fields::flag<UserInfo, &UserInfo::notify_drop>},
};

// An adapter: a row's function receives the enclosing record, here LoginResponse, while
// read_user_info returns a UserInfo. An error inside the user is passed on and fails the login
// response too.
Result<void> read_login_user(json::Reader& r, LoginResponse& v) {
  TRY_ASSIGN(v.user, read_user_info(r));
  return {};
}

using L = json::Field<LoginResponse>;
constexpr L kLoginFields[] = {
    {"token", Presence::Required, fields::text<LoginResponse, &LoginResponse::token>},
    {"user", Presence::Required, read_login_user},
    {"device_id", Presence::Optional, fields::opt_text<LoginResponse, &LoginResponse::device_id>},
    {"instance_id", Presence::Required, fields::text<LoginResponse, &LoginResponse::instance_id>},
};

using D = json::Field<ServerDetails>;
// Only the two disk sizes may be absent; a document without one of the other counters is refused.
constexpr D kDetailsFields[] = {
    {"uptime_secs", Presence::Required, fields::i64<ServerDetails, &ServerDetails::uptime_secs>},
    {"disk_total_bytes", Presence::Optional, fields::opt_i64<ServerDetails, &ServerDetails::disk_total_bytes>},
    {"disk_free_bytes", Presence::Optional, fields::opt_i64<ServerDetails, &ServerDetails::disk_free_bytes>},
    {"users_active", Presence::Required, fields::i64<ServerDetails, &ServerDetails::users_active>},
    {"users_total", Presence::Required, fields::i64<ServerDetails, &ServerDetails::users_total>},
    {"devices", Presence::Required, fields::i64<ServerDetails, &ServerDetails::devices>},
    {"devices_alert", Presence::Required, fields::i64<ServerDetails, &ServerDetails::devices_alert>},
    {"used_bytes", Presence::Required, fields::i64<ServerDetails, &ServerDetails::used_bytes>},
    {"trash_bytes", Presence::Required, fields::i64<ServerDetails, &ServerDetails::trash_bytes>},
};

// Null has to be tested first, because read_server_details expects an object. It leaves `server`
// empty, the value that server_details_json turns back into null.
Result<void> read_info_server(json::Reader& r, ServerInfo& v) {
  TRY_ASSIGN(bool is_null, r.take_null());
  if (is_null) {
    v.server.reset();
    return {};
  }
  TRY_ASSIGN(v.server, read_server_details(r));
  return {};
}

using S = json::Field<ServerInfo>;
// The keys and their order match what server_info_json writes, so a field added here belongs there
// too.
constexpr S kServerInfoFields[] = {
    {"login", Presence::Required, fields::text<ServerInfo, &ServerInfo::login>},
    {"display_name", Presence::Optional, fields::opt_text<ServerInfo, &ServerInfo::display_name>},
    {"role", Presence::Required, fields::text<ServerInfo, &ServerInfo::role>},
    {"version", Presence::Required, fields::text<ServerInfo, &ServerInfo::version>},
    {"used_bytes", Presence::Required, fields::i64<ServerInfo, &ServerInfo::used_bytes>},
    {"quota_bytes", Presence::Optional, fields::opt_i64<ServerInfo, &ServerInfo::quota_bytes>},
    {"trash_bytes", Presence::Required, fields::i64<ServerInfo, &ServerInfo::trash_bytes>},
    {"server", Presence::Optional, read_info_server},
};

// The position of each text is the numeric value of its DeviceState: device_state_text indexes
// with the enum, and parse_device_state casts the index back. "sleeping", at index 2, stands for
// the enumerator of value 2. Reordering either side alone would silently exchange states. The size
// is fixed at 8, so a ninth text does not compile until it is raised.
constexpr std::array<std::string_view, 8> kDeviceStates = {"ok",     "syncing", "sleeping", "stopped",
                                                           "paused", "blocked", "lost",     "disconnected"};

// An unknown text is an error, not a default state. The list in the message is written by hand and
// has to follow kDeviceStates.
Result<void> read_device_status(json::Reader& r, DeviceInfo& v) {
  TRY_ASSIGN(std::string text, r.string());
  auto state = parse_device_state(text);
  if (!state)
    return fail(r.error_here("unknown variant `" + text +
                             "`, expected one of `ok`, `syncing`, `sleeping`, `stopped`, `paused`, `blocked`, "
                             "`lost`, `disconnected`"));
  v.status = *state;
  return {};
}

using V = json::Field<DeviceInfo>;
// "state" is kept as the text received, whatever it says, while "status" must be one of the texts
// in kDeviceStates. Both are required.
constexpr V kDeviceFields[] = {
    {"id", Presence::Required, fields::text<DeviceInfo, &DeviceInfo::id>},
    {"user_login", Presence::Required, fields::text<DeviceInfo, &DeviceInfo::user_login>},
    {"name", Presence::Required, fields::text<DeviceInfo, &DeviceInfo::name>},
    {"platform", Presence::Optional, fields::opt_text<DeviceInfo, &DeviceInfo::platform>},
    {"client_version", Presence::Optional, fields::opt_text<DeviceInfo, &DeviceInfo::client_version>},
    {"state", Presence::Required, fields::text<DeviceInfo, &DeviceInfo::state>},
    {"status", Presence::Required, read_device_status},
    {"last_seen_at", Presence::Optional, fields::opt_i64<DeviceInfo, &DeviceInfo::last_seen_at>},
    {"pending_count", Presence::Required, fields::i64<DeviceInfo, &DeviceInfo::pending_count>},
    {"last_sync_ok_at", Presence::Optional, fields::opt_i64<DeviceInfo, &DeviceInfo::last_sync_ok_at>},
    {"last_error", Presence::Optional, fields::opt_text<DeviceInfo, &DeviceInfo::last_error>},
    {"question", Presence::Optional, fields::opt_text<DeviceInfo, &DeviceInfo::question>},
    {"question_at", Presence::Optional, fields::opt_i64<DeviceInfo, &DeviceInfo::question_at>},
};

}  // namespace

// The index is not checked, so `s` must be one of the eight enumerators. The view points at a
// string literal and stays valid for the whole run.
std::string_view device_state_text(DeviceState s) { return kDeviceStates[static_cast<std::size_t>(s)]; }

// Exact comparison, case included: "ok" gives index 0, while "OK" matches nothing and gives
// nullopt, which read_device_status turns into an error.
std::optional<DeviceState> parse_device_state(std::string_view text) {
  for (std::size_t i = 0; i < kDeviceStates.size(); ++i)
    if (kDeviceStates[i] == text) return static_cast<DeviceState>(i);
  return std::nullopt;
}

// Reads a user at the reader's current place; read_login_user relies on it for the nested object.
Result<UserInfo> read_user_info(json::Reader& r) { return json::read_object<UserInfo>(r, kUserFields, "struct UserInfo"); }

Result<ServerDetails> read_server_details(json::Reader& r) {
  return json::read_object<ServerDetails>(r, kDetailsFields, "struct ServerDetails");
}

Result<DeviceInfo> read_device_info(json::Reader& r) {
  return json::read_object<DeviceInfo>(r, kDeviceFields, "struct DeviceInfo");
}

Result<UserInfo> read_user_info(std::string_view text) {
  // The lambda selects the overload that takes a Reader. The bare name stands for two functions,
  // so a template parameter could not be deduced from it.
  return json::read_document<UserInfo>(text, [](json::Reader& r) { return read_user_info(r); });
}

Result<LoginResponse> read_login_response(std::string_view text) {
  return json::read_document<LoginResponse>(
      text, [](json::Reader& r) { return json::read_object<LoginResponse>(r, kLoginFields, "struct LoginResponse"); });
}

Result<ServerInfo> read_server_info(std::string_view text) {
  return json::read_document<ServerInfo>(
      text, [](json::Reader& r) { return json::read_object<ServerInfo>(r, kServerInfoFields, "struct ServerInfo"); });
}

Result<std::vector<DeviceInfo>> read_device_list(std::string_view text) {
  return json::read_document<std::vector<DeviceInfo>>(text, [](json::Reader& r) {
    // The outer function handles the array and this one an element, read with the same table as a
    // single device.
    return json::read_list<DeviceInfo>(r, [](json::Reader& rr) { return read_device_info(rr); });
  });
}

// Missing details become an explicit null instead of an empty object, which read_info_server reads
// back as no details.
json::Ordered server_details_json(const std::optional<ServerDetails>& details) {
  if (!details) return json::Ordered(nullptr);
  const ServerDetails& d = *details;
  json::Ordered o = json::Ordered::object();
  o["uptime_secs"] = d.uptime_secs;
  o["disk_total_bytes"] = fields::or_null(d.disk_total_bytes);
  o["disk_free_bytes"] = fields::or_null(d.disk_free_bytes);
  o["users_active"] = d.users_active;
  o["users_total"] = d.users_total;
  o["devices"] = d.devices;
  o["devices_alert"] = d.devices_alert;
  o["used_bytes"] = d.used_bytes;
  o["trash_bytes"] = d.trash_bytes;
  return o;
}

// Sets the "server" key on the caller's object, replacing a value already there; the key is
// written even when there are no details.
void write_server_details(json::Ordered& object, const std::optional<ServerDetails>& details) {
  object["server"] = server_details_json(details);
}

json::Ordered server_info_json(const ServerInfo& info) {
  json::Ordered o = json::Ordered::object();
  o["login"] = info.login;
  o["display_name"] = fields::or_null(info.display_name);
  o["role"] = info.role;
  o["version"] = info.version;
  o["used_bytes"] = info.used_bytes;
  o["quota_bytes"] = fields::or_null(info.quota_bytes);
  o["trash_bytes"] = info.trash_bytes;
  // Added last, which keeps the nested details after the plain fields, as in kServerInfoFields.
  write_server_details(o, info.server);
  return o;
}

}  // namespace tolvane
