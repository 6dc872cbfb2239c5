#pragma once
// Everything the test server knows: users and their spaces, shares, devices, tokens,
// notifications, hand-off codes. One lock guards it all; every answer the HTTP layer sends is
// computed here under that lock, and the change events it causes are handed to `publish` after
// the lock is released.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blob.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::testing::detail {

struct ApiFailure {
  int status = 500;
  std::string code;
  std::string message;
};
template <class T>
using Res = std::expected<T, ApiFailure>;
inline std::unexpected<ApiFailure> failure(int status, std::string code, std::string message) {
  return std::unexpected(ApiFailure{status, std::move(code), std::move(message)});
}

struct Auth {
  std::string token;
  std::string user_id;
  std::string login;
  std::optional<std::string> device_id;
  bool revoked = false;
};

// Who makes a change: a user, through one of its devices or from the web.
struct Who {
  std::string user_id;
  std::optional<std::string> device_id;
};

// One message for the WebSockets of one user.
struct ChangeNote {
  std::string user_id;
  std::string text;  // ChangeEvent JSON
};

struct TreeTweaks {
  bool upper_case_hash = false;
  std::optional<std::string> omit_glob;
};

struct PutResult {
  bool created = false;
  std::string entry_json;
};

class Store {
 public:
  struct Callbacks {
    std::function<void(std::vector<ChangeNote>)> publish;
    std::function<void(std::vector<std::string>)> tokens_revoked;
  };

  Store(const ServerOptions& options, std::string instance_id, Callbacks callbacks);

  const std::string& instance_id() const { return instance_id_; }

  // ---- authentication (store_auth.cpp)
  Res<Auth> authenticate(std::string_view bearer_header, bool allow_revoked);
  Res<std::string> login(std::string_view body);  // LoginResponse JSON
  void logout(const Auth& auth);
  Res<std::string> me(const Auth& auth);
  Res<std::string> avatar(std::string_view login);
  Res<std::string> server_info(const Auth& auth, std::int64_t uptime_secs, std::optional<std::int64_t> disk_total,
                               std::optional<std::int64_t> disk_free);

  // ---- files (store_tree.cpp, store_changes.cpp)
  Res<std::string> tree(const Auth& auth, std::string_view path, bool recursive, const TreeTweaks& tweaks);
  // The checks an upload must pass before its body is read (they are made again at commit).
  Res<void> check_put(const Auth& auth, std::string_view path, const std::optional<std::string>& base,
                      std::uint64_t length);
  Res<PutResult> commit_put(const Auth& auth, std::string_view path, const std::optional<std::string>& base,
                            BlobPtr blob, std::int64_t mtime);
  Res<BlobPtr> get_file(const Auth& auth, std::string_view path);
  Res<void> delete_item(const Auth& auth, std::string_view path, const std::optional<std::string>& base);
  Res<std::string> make_dir(const Auth& auth, std::string_view path);

  // ---- devices and notices (store_devices.cpp)
  Res<void> heartbeat(const Auth& auth, std::string_view body);
  Res<std::string> devices(const Auth& auth);
  Res<void> answer(const Auth& auth, std::string_view device_id, std::string_view body);
  Res<std::string> wipe_status(const Auth& auth);
  Res<void> wiped(const Auth& auth);
  Res<std::string> notifications(const Auth& auth, std::int64_t after, std::int64_t limit);

  // ---- web pages (store_web.cpp)
  Res<std::string> handoff(const Auth& auth);
  // A valid, unused code gives a web session id.
  std::optional<std::string> redeem_handoff(std::string_view code);
  std::optional<std::string> web_login(std::string_view login, std::string_view password);
  std::optional<std::string> session_login(std::string_view session_id);  // login of a web session
  Res<std::string> web_listing_html(std::string_view session_id, std::string_view path);

  // ---- updates (store_updates.cpp)
  void set_update_manifest(std::optional<std::string> text);
  void set_update_file(std::string name, std::string bytes);
  std::optional<std::string> update_resource(std::string_view name);

  // ---- test controls (store_controls.cpp)
  Outcome<void> add_user(const UserSpec& spec);
  Outcome<void> set_quota(std::string_view login, std::optional<std::int64_t> quota);
  Outcome<void> set_avatar(std::string_view login, std::string bytes);
  Outcome<Session> issue_token(std::string_view login, std::string_view device_name,
                               std::optional<std::string> device_id, bool web);
  Outcome<std::string> add_device(std::string_view login, std::string_view name, std::string_view platform);
  void revoke_token(std::string_view token);
  void revoke_device(std::string_view device_id);
  Outcome<void> order_wipe(std::string_view device_id, bool revoke);
  bool wipe_reported(std::string_view device_id);
  Outcome<void> ask_device(std::string_view device_id, std::string question, std::optional<std::int64_t> at);
  std::vector<std::string> device_answers(std::string_view device_id);
  Outcome<void> set_device_status(std::string_view device_id, std::optional<std::string> status);
  std::vector<HeartbeatRecord> heartbeats(std::string_view device_id);
  std::size_t heartbeat_count(std::string_view device_id);

  Outcome<ItemInfo> act_put(std::string_view login, const std::optional<std::string>& device,
                            std::string_view path, BlobPtr blob, std::int64_t mtime);
  Outcome<ItemInfo> act_mkdir(std::string_view login, const std::optional<std::string>& device, std::string_view path);
  Outcome<void> act_remove(std::string_view login, const std::optional<std::string>& device, std::string_view path);
  Outcome<std::string> share(std::string_view owner, std::string_view folder, std::string_view to, bool writable,
                             std::optional<std::string> name);
  Outcome<void> unshare(std::string_view owner, std::string_view folder, std::string_view to);
  Snapshot snapshot(std::string_view login, std::size_t content_limit);
  std::optional<ItemInfo> item(std::string_view login, std::string_view path);
  Outcome<BlobPtr> file_blob(std::string_view login, std::string_view path);
  Outcome<std::int64_t> add_notification(std::string_view login, const NotificationSpec& n);

  // Waiting for heartbeats (tests synchronise on them).
  bool wait_heartbeats(std::string_view device_id, std::size_t n, std::chrono::milliseconds timeout);

 private:
  struct Node {
    std::string id;
    bool is_dir = false;
    std::int64_t mtime = 0;
    std::int64_t version = 0;
    BlobPtr blob;  // files
    std::string modified_by;
    std::optional<std::string> origin_device;
    std::string origin_via;
    std::set<std::string> children;  // folders: names of the direct children
    std::int64_t share_count = 0;
  };
  struct Space {
    std::map<std::string, Node> nodes;  // path -> node; "" is the top folder
    std::int64_t used_bytes = 0;
    std::int64_t trash_bytes = 0;
  };
  struct Share {
    std::uint64_t id = 0;
    std::string owner;  // user id
    std::string folder;
    std::string to;  // user id
    std::string mount;
    bool writable = false;
  };
  struct NotificationRec {
    std::int64_t id = 0;
    NotificationSpec spec;
    std::int64_t created_at = 0;
  };
  struct User {
    std::string id, login, password, role, status = "active", auth_source = "local";
    std::optional<std::int64_t> quota;
    std::optional<std::string> display_name, email, avatar;
    std::int64_t created_at = 0;
    Space space;
    std::vector<std::uint64_t> shares_out;
    std::map<std::string, std::uint64_t> mounts;  // top-level name -> share id
    std::vector<NotificationRec> notifications;
  };
  struct Device {
    std::string id, user_id, name;
    std::optional<std::string> platform, client_version;
    std::string state = "unknown";
    std::optional<std::string> status_override;
    std::optional<std::int64_t> last_seen_at, last_sync_ok_at, question_at;
    std::int64_t pending_count = 0;
    std::optional<std::string> last_error, question;
    bool locked = false, wipe_ordered = false, wipe_reported = false;
    std::vector<std::string> answers;
    std::vector<HeartbeatRecord> heartbeats;
  };
  struct Token {
    std::string user_id;
    std::optional<std::string> device_id;
    bool revoked = false;
  };
  // Where a path of a user's view lives.
  struct Target {
    User* owner = nullptr;
    std::string path;                // in the owner's space
    const Share* share = nullptr;    // when reached through a share
    bool share_root = false;         // the path is the share's top
  };
  using Lock = std::unique_lock<std::mutex>;

  User* user_by_login(std::string_view login);
  User* user_by_id(const std::string& id);
  Device* device(std::string_view id);
  Target resolve(User& user, std::string_view path);
  std::string view_path(const Target& t, std::string_view owner_path) const;
  std::int64_t perms_of(const Target& t) const { return t.share && !t.share->writable ? 1 : 3; }
  std::string new_id();
  std::string device_status(const Device& d) const;

  // The user a test's change is made for, when the device it is made from is one of that user's.
  Outcome<User*> acting_user(std::string_view login, const std::optional<std::string>& device_id);
  // What an acting device's change left at `path`, or the change's failure as one text.
  template <class Result>
  Outcome<ItemInfo> acted_item(User& user, std::string_view path, const Result& r, bool done) {
    if (!done) return std::unexpected(r.error().code + " : " + r.error().message);
    Target t = resolve(user, path);
    return item_info(t.owner->space.nodes.at(t.path), std::string(path), perms_of(t), std::nullopt);
  }
  Res<Session> issue_locked(User& user, std::string_view device_name, std::optional<std::string> device_id,
                            bool web, std::optional<std::string> platform, std::optional<std::string> client_version);
  // What an upload of `size` bytes to `t` must pass, before its body is read and again at commit.
  Res<void> check_upload(const Target& t, const std::optional<std::string>& base, std::uint64_t size);
  Res<PutResult> put_locked(User& actor, const Who& who, std::string_view path, const std::optional<std::string>& base,
                            BlobPtr blob, std::int64_t mtime, std::vector<ChangeNote>& notes);
  Res<std::vector<std::string>> make_dirs_locked(User& actor, const Who& who, std::string_view path,
                                                 std::vector<ChangeNote>& notes);
  Res<void> remove_locked(User& actor, const Who& who, std::string_view path, std::optional<std::string> base,
                          bool recursive, std::vector<ChangeNote>& notes);
  void remove_share_locked(std::uint64_t share_id, const Who& who, std::vector<ChangeNote>& notes);
  Res<void> check_chain(Space& space, std::string_view folder_path);
  void create_dir_node(Space& space, const std::string& path, const Who& who);
  void note_change(User& owner, std::string_view owner_path, const Who& who, std::vector<ChangeNote>& notes);
  void note_for(const std::string& user_id, std::string_view path, const Who& who, std::vector<ChangeNote>& notes);
  void write_entry(std::string& out, const Node& node, std::string_view path, std::int64_t perms,
                   const std::string* shared_by, const TreeTweaks& tweaks) const;
  ItemInfo item_info(const Node& node, std::string path, std::int64_t perms, std::optional<std::string> shared_by) const;
  void list_into(std::string& out, bool& first, User& user, const Target& t, std::string_view view_prefix, bool recursive,
                 const TreeTweaks& tweaks);
  std::string user_json(const User& u) const;
  void finish(Lock& lock, std::vector<ChangeNote>& notes);

  ServerOptions options_;
  std::string instance_id_;
  Callbacks callbacks_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mu_;
  std::condition_variable heartbeat_cv_;
  std::map<std::string, User> users_;  // id -> user
  std::map<std::string, Device> devices_;
  std::map<std::string, Token> tokens_;
  std::map<std::uint64_t, Share> shares_;
  std::map<std::string, std::pair<std::string, std::int64_t>> handoff_codes_;  // code -> (user id, expiry ms)
  std::map<std::string, std::string> web_sessions_;                          // session id -> user id
  std::optional<std::string> update_manifest_;
  std::map<std::string, std::string> update_files_;
  std::uint64_t next_id_ = 1;
  std::int64_t next_version_ = 1;
  std::int64_t next_notification_ = 1;
  std::uint64_t next_share_ = 1;
};

}  // namespace tolvane::testing::detail
