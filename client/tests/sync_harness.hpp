#pragma once
// The whole-sync harness: devices of one user, each with its own configuration folder, its own
// synchronised folder and its own engine, against the local test server, with real files.
//
// A device's folder and the user's space on the server are both a `Side` and take the same
// verbs: write, remove, rename, mkdir, read, exists, tree. `sync_once()` runs one pass on every
// device; `settle()` runs them until no device has more work, `settle_quiet()` until nothing
// changes anywhere either; `in_sync()` compares every device's files with the server's, under
// the synchronised folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "no_dac_override.hpp"
#include "test_support.hpp"
#include "tolvane/blake3.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/folders.hpp"
#include "tolvane/engine/engine.hpp"
#include "engine/pass.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/testing/test_server.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::sync_test {

namespace fs = std::filesystem;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// ---- files

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file whole, creating its folders, and gives it the modification time `mtime_ms` when
// set. Tests give every write its own time, as edits by a person have: change detection by size
// and time cannot see two writes of the same size within one millisecond.
inline void write_file(const fs::path& p, std::string_view text, std::optional<std::int64_t> mtime_ms = std::nullopt) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (mtime_ms) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = *mtime_ms / 1000;
    times[1].tv_nsec = (*mtime_ms % 1000) * 1000000;
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

// Every regular file under `dir`, relative, sorted, with its content.
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) out[fs::relative(it->path(), dir).string()] = slurp(it->path());
  return out;
}

// A view of a tree: relative path -> "dossier" for a folder, the BLAKE3 hash for a file.
using TreeView = std::map<std::string, std::string>;
inline constexpr std::string_view kFolderMark = "dossier";

// Every folder and regular file under `root` (symbolic links are listed as "lien").
inline TreeView local_view(const fs::path& root) {
  TreeView out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "lien";
    else if (it->is_directory()) out[rel] = std::string(kFolderMark);
    else out[rel] = blake3_hex(slurp(it->path()));
  }
  return out;
}

// Content hashes of every regular file under `dir` (for the trash folders).
inline std::set<std::string> content_hashes(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) out.insert(blake3_hex(slurp(it->path())));
  return out;
}

// Differences between two views, one line per path, for failure messages.
inline std::string view_diff(const TreeView& a, std::string_view an, const TreeView& b, std::string_view bn) {
  std::string out;
  for (const auto& [p, v] : a) {
    auto it = b.find(p);
    if (it == b.end()) out += "  " + p + " : seulement " + std::string(an) + "\n";
    else if (it->second != v) out += "  " + p + " : différent\n";
  }
  for (const auto& [p, v] : b)
    if (!a.contains(p)) out += "  " + p + " : seulement " + std::string(bn) + "\n";
  return out;
}

// Polls `done` until it holds or `limit` passes; for waiting on real threads, never a timing
// assertion (the limit is generous).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{30},
                       std::chrono::milliseconds every = std::chrono::milliseconds{20}) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// ---- the two sides

// One side of a synchronisation: what a person does there. Paths are relative to the
// synchronised folder; the verbs answer whether they were carried out.
class Side {
 public:
  virtual ~Side() = default;
  virtual std::string name() const = 0;
  // Creates or replaces a file, and the folders it needs.
  virtual AssertionResult write(std::string_view rel, std::string_view text,
                                std::optional<std::int64_t> mtime_ms = std::nullopt) const = 0;
  // A file, or a folder with everything in it.
  virtual AssertionResult remove(std::string_view rel) const = 0;
  virtual AssertionResult rename(std::string_view from, std::string_view to) const = 0;
  virtual AssertionResult mkdir(std::string_view rel) const = 0;
  virtual std::optional<std::string> read(std::string_view rel) const = 0;
  virtual bool exists(std::string_view rel) const = 0;
  virtual TreeView tree() const = 0;
};

// A device's synchronised folder, changed through the file system as a person would.
class FolderSide final : public Side {
 public:
  FolderSide(std::string name, fs::path root) : name_(std::move(name)), root_(std::move(root)) {}
  std::string name() const override { return name_; }
  fs::path path(std::string_view rel) const { return root_ / rel; }

  AssertionResult write(std::string_view rel, std::string_view text,
                        std::optional<std::int64_t> mtime_ms = std::nullopt) const override {
    write_file(path(rel), text, mtime_ms);
    return checked(fs::is_regular_file(path(rel)), "écrire", rel);
  }
  AssertionResult remove(std::string_view rel) const override {
    std::error_code ec;
    fs::remove_all(path(rel), ec);
    return checked(!ec, "supprimer", rel);
  }
  AssertionResult rename(std::string_view from, std::string_view to) const override {
    std::error_code ec;
    fs::create_directories(path(to).parent_path(), ec);
    fs::rename(path(from), path(to), ec);
    return checked(!ec, "renommer", from);
  }
  AssertionResult mkdir(std::string_view rel) const override {
    std::error_code ec;
    fs::create_directories(path(rel), ec);
    return checked(!ec, "créer le dossier", rel);
  }
  std::optional<std::string> read(std::string_view rel) const override {
    std::error_code ec;
    if (!fs::is_regular_file(path(rel), ec)) return std::nullopt;
    return slurp(path(rel));
  }
  bool exists(std::string_view rel) const override { return fs::exists(fs::symlink_status(path(rel))); }
  TreeView tree() const override { return local_view(root_); }

 private:
  AssertionResult checked(bool ok, std::string_view what, std::string_view rel) const {
    if (ok) return AssertionSuccess();
    return AssertionFailure() << name_ << " : impossible de " << what << " " << rel;
  }
  std::string name_;
  fs::path root_;
};

// The user's space on the server under the synchronised folder, changed from the web or as
// another device (through the server's own controls, with the matching change events).
class ServerSide final : public Side {
 public:
  ServerSide(testing::TestServer& server, std::string login, std::string remote_root,
             std::optional<std::string> device = std::nullopt)
      : server_(&server), login_(std::move(login)), remote_root_(std::move(remote_root)), device_(std::move(device)) {}
  std::string name() const override { return "serveur"; }
  // The path in the user's space.
  std::string path(std::string_view rel) const {
    return remote_root_.empty() ? std::string(rel) : remote_root_ + "/" + std::string(rel);
  }
  testing::Actor actor() const { return device_ ? server_->as_device(login_, *device_) : server_->as_web(login_); }

  AssertionResult write(std::string_view rel, std::string_view text,
                        std::optional<std::int64_t> mtime_ms = std::nullopt) const override {
    return checked(actor().put(path(rel), text, mtime_ms), "écrire", rel);
  }
  AssertionResult remove(std::string_view rel) const override { return checked(actor().remove(path(rel)), "supprimer", rel); }
  // The server has no move: the person puts the content at its new place (with the time given,
  // else now) and removes the old.
  AssertionResult rename(std::string_view from, std::string_view to) const override {
    return rename(from, to, std::nullopt);
  }
  AssertionResult rename(std::string_view from, std::string_view to, std::optional<std::int64_t> mtime_ms) const {
    auto text = server_->read_file(login_, path(from));
    if (!text) return checked(text, "renommer", from);
    if (auto r = write(to, *text, mtime_ms); !r) return r;
    return remove(from);
  }
  AssertionResult mkdir(std::string_view rel) const override { return checked(actor().mkdir(path(rel)), "créer le dossier", rel); }
  std::optional<std::string> read(std::string_view rel) const override {
    auto r = server_->read_file(login_, path(rel));
    if (!r) return std::nullopt;
    return *r;
  }
  bool exists(std::string_view rel) const override { return server_->item(login_, path(rel)).has_value(); }
  TreeView tree() const override {
    TreeView out;
    std::string prefix = remote_root_.empty() ? std::string() : remote_root_ + "/";
    for (const auto& [p, item] : server_->snapshot(login_)) {
      if (!p.starts_with(prefix) || p.size() == prefix.size()) continue;
      out[p.substr(prefix.size())] = item.is_dir ? std::string(kFolderMark) : item.hash;
    }
    return out;
  }

 private:
  template <class R>
  static AssertionResult checked(const R& r, std::string_view what, std::string_view rel) {
    if (r) return AssertionSuccess();
    return AssertionFailure() << "serveur : impossible de " << what << " " << rel << " : " << r.error();
  }
  testing::TestServer* server_;
  std::string login_;
  std::string remote_root_;
  std::optional<std::string> device_;
};

// ---- devices and the world

// One computer of the user: its configuration folder, its synchronised folder and its engine.
struct Device {
  std::string name;
  fs::path config_dir;
  fs::path root;
  testing::Session session;
  ClientConfig config;
  std::optional<engine::Engine> engine;
  std::optional<std::pair<WatchSender<engine::Status>, WatchReceiver<engine::Status>>> watch;

  FolderSide folder() const { return FolderSide(name, root); }
  fs::path local(std::string_view rel) const { return root / rel; }
  fs::path trash() const { return config_dir / "corbeille"; }

  // Opens (or re-opens, as a restart would) the engine from its state file, with this device's
  // configuration folder.
  void open() {
    engine.reset();
    engine::EngineOptions options;
    options.config_dir = config_dir;
    auto e = engine::open_engine(config, config.folders.front(), std::move(options));
    ASSERT_TRUE(e) << name << " : " << (e ? "" : e.error().render_full());
    engine.emplace(std::move(*e));
    watch.emplace(Watch<engine::Status>::create(engine->status));
  }
  // One pass; status.json goes to the configuration folder the engine was opened with.
  Result<bool> pass(std::stop_token stop = {}) {
    return engine::run_pass(*engine, watch->first, stop);
  }
  // A pass that must end without a refused login; whether it reports more work.
  bool pass_ok() {
    auto r = pass();
    EXPECT_TRUE(r) << name << " : " << (r ? "" : r.error().render_full());
    return r && *r;
  }

  const engine::Status& status() const { return engine->status; }
  engine::State saved_state() const { return engine::load_state(engine->state_path); }
  std::vector<std::string> error_paths() const {
    std::vector<std::string> out;
    for (const auto& i : engine->error_issues) out.push_back(i.path);
    return out;
  }
};

struct WorldOptions {
  std::string remote_root;  // the synchronised folder in the user's space ("" for all of it)
  std::string login = "alice";
  testing::ServerOptions server{};
};

// A started server with the users "alice" (or the login chosen) and "bob", and devices of the
// first user. The configuration folder of the first device is in force for the whole test (the
// engine's threads read it), each device's own around its opening and passes.
class SyncWorld {
 public:
  explicit SyncWorld(WorldOptions options = {})
      : login(options.login), remote_root(options.remote_root),
        server(std::make_unique<testing::TestServer>(std::move(options.server))) {
    auto started = server->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    for (const std::string& user : {login, std::string("bob")}) {
      auto added = server->add_user({.login = user, .password = "secret"});
      EXPECT_TRUE(added) << (added ? "" : added.error());
    }
  }
  SyncWorld(const SyncWorld&) = delete;
  SyncWorld& operator=(const SyncWorld&) = delete;

  // A new device, its folders made, its engine not yet opened.
  Device& add_device(const std::string& name, const std::string& device_name = "") {
    Device& d = devices.emplace_back();
    d.name = name;
    d.config_dir = tmp.path() / ("config-" + name);
    d.root = tmp.path() / ("dossier-" + name);
    fs::create_directories(d.config_dir);
    fs::create_directories(d.root);
    auto s = server->issue_token(login, device_name.empty() ? name : device_name);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (s) d.session = *s;
    d.config.server = server->base_url();
    d.config.login = login;
    d.config.token = d.session.token;
    d.config.device_id = d.session.device_id;
    d.config.instance_id = server->instance_id();
    d.config.device_name = name;
    SyncFolder folder;
    folder.local = d.root;
    folder.remote = remote_root;
    folder.id = folder_id(d.root);
    d.config.folders.push_back(folder);
    return d;
  }

  // The server's side as the user in the browser.
  ServerSide space() const { return ServerSide(*server, login, remote_root); }
  // The server's side as one of the user's other devices.
  ServerSide space_as(const std::string& device_id) const { return ServerSide(*server, login, remote_root, device_id); }
  testing::Actor web() const { return server->as_web(login); }
  std::string server_path(std::string_view rel) const { return space().path(rel); }
  // Requests for one item: POST counts the folder creations, other methods the file requests.
  std::size_t count(std::string_view method, std::string_view rel) const {
    return server->requests(method, (method == "POST" ? "/api/dirs/" : "/api/files/") + server_path(rel)).size();
  }

  // One pass on every device, in order; whether one of them reports more work.
  bool sync_once() {
    bool more = false;
    for (Device& d : devices) more = d.pass_ok() || more;
    return more;
  }
  // Passes until no device reports more work (bounded).
  void settle(int max_rounds = 6) {
    for (int round = 0; round < max_rounds; ++round)
      if (!sync_once()) return;
  }
  // Rounds of passes until one reports no more work and changes nothing anywhere (bounded);
  // whether it got there.
  bool settle_quiet(int max_rounds) {
    for (int round = 0; round < max_rounds; ++round) {
      auto before = fingerprint();
      bool more = sync_once();
      if (!more && fingerprint() == before) return true;
    }
    return false;
  }
  // Every device's folder holds what the server holds under the synchronised folder.
  AssertionResult in_sync() const {
    TreeView server_tree = space().tree();
    for (const Device& d : devices) {
      TreeView local = d.folder().tree();
      if (local != server_tree)
        return AssertionFailure() << d.name << " / serveur :\n" << view_diff(local, d.name, server_tree, "serveur");
    }
    return AssertionSuccess();
  }
  // Every tree at once, to see whether a round changed anything.
  std::vector<TreeView> fingerprint() const {
    std::vector<TreeView> out;
    for (const Device& d : devices) out.push_back(d.folder().tree());
    out.push_back(space().tree());
    return out;
  }

  TempDir tmp;
  std::string login;
  std::string remote_root;
  std::unique_ptr<testing::TestServer> server;

  std::deque<Device> devices;  // a deque: a device stays where it is when another is added
};

// One device against the server, its engine open: the world of the tests of one engine. The
// device is named "poste" (its conflict copies say so).
struct OneDevice : SyncWorld {
  explicit OneDevice(std::string remote = "")
      : SyncWorld({.remote_root = std::move(remote)}), dev(add_device("poste", "Poste de test")) {
    dev.open();
  }
  FolderSide folder() const { return dev.folder(); }

  Device& dev;
};

}  // namespace tolvane::sync_test
