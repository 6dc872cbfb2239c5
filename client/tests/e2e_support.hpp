#pragma once
// Two devices of one user, each with its own synchronised folder and configuration folder,
// against the local test server: the harness of the end-to-end tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "tolvane/blake3.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/folders.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/pass.hpp"
#include "tolvane/testing/test_server.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::e2e {

namespace fs = std::filesystem;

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

// The server's view of the user's space under `remote_root` ("" for the whole space).
inline TreeView server_view(const testing::TestServer& server, std::string_view login, std::string_view remote_root = "") {
  TreeView out;
  std::string prefix = remote_root.empty() ? std::string() : std::string(remote_root) + "/";
  for (const auto& [path, item] : server.snapshot(login)) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    std::string rel = path.substr(prefix.size());
    out[rel] = item.is_dir ? std::string(kFolderMark) : item.hash;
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

// One computer of the user: its configuration folder, its synchronised folder and its engine.
struct Device {
  std::string name;
  fs::path config_dir;
  fs::path root;
  testing::Session session;
  ClientConfig config;
  std::optional<engine::Engine> engine;
  std::optional<std::pair<WatchSender<engine::Status>, WatchReceiver<engine::Status>>> watch;

  fs::path trash() const { return config_dir / "corbeille"; }
  fs::path local(std::string_view rel) const { return root / rel; }

  // Opens (or re-opens, as a restart would) the engine with this device's configuration folder.
  void open() {
    ScopedEnv env("TOLVANE_CLIENT_DIR", config_dir.c_str());
    engine.reset();
    auto e = engine::open_engine(config, config.folders.front());
    ASSERT_TRUE(e) << name << " : " << (e ? "" : e.error().render_full());
    engine.emplace(std::move(*e));
    watch.emplace(Watch<engine::Status>::create(engine->status));
  }

  // One pass with this device's configuration folder in force (status.json goes there).
  Result<bool> pass() {
    ScopedEnv env("TOLVANE_CLIENT_DIR", config_dir.c_str());
    return engine::run_pass(*engine, watch->first);
  }
};

struct TwoDevices {
  TempDir tmp;
  std::string login = "alice";
  std::string remote_root;
  std::unique_ptr<testing::TestServer> server;
  Device a, b;

  explicit TwoDevices(std::string remote = "", testing::ServerOptions options = {}) : remote_root(std::move(remote)) {
    server = std::make_unique<testing::TestServer>(std::move(options));
    auto started = server->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    for (const char* user : {"alice", "bob"}) {
      auto added = server->add_user({.login = user, .password = "secret"});
      EXPECT_TRUE(added) << (added ? "" : added.error());
    }
    setup(a, "poste-a");
    setup(b, "poste-b");
  }

  void setup(Device& d, const std::string& name) {
    d.name = name;
    d.config_dir = tmp.path() / ("config-" + name);
    d.root = tmp.path() / ("dossier-" + name);
    fs::create_directories(d.config_dir);
    fs::create_directories(d.root);
    auto s = server->issue_token(login, name);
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
  }

  testing::Actor web() { return server->as_web(login); }
  TreeView server_tree() const { return server_view(*server, login, remote_root); }
  std::string server_path(std::string_view rel) const {
    return remote_root.empty() ? std::string(rel) : remote_root + "/" + std::string(rel);
  }
};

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

}  // namespace tolvane::e2e
