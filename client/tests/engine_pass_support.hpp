/*
 * Runs a real engine against a test server started in the same process, with temporary folders on
 * disk. The harness constructor starts the server, adds the users, turns an issued token into a
 * configuration and opens the engine. Each pass then works on that engine and publishes through
 * the sender of its status watch. Tests change either side, run one pass or let several settle,
 * and compare local files, server contents, logged requests and engine state. Reopening replaces
 * the engine and its watch together.
 */
#pragma once
// One synchronised folder against the local test server, with real files: the harness of the
// end-to-end tests of the pass.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/folders.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/pass.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/testing/test_server.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::engine::test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just like an empty file, so check existence
// separately where the difference matters.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// Uses lstat, so a symbolic link reports its own mode and not its target's. A failure gives 0,
// which is also the result for a file with no permissions.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
// Every regular file under `dir`, relative, sorted, with its content.
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
  // A missing folder gives an empty map, and an error during the walk ends it quietly with what
  // was found so far. Symbolic links are left out.
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) out[fs::relative(it->path(), dir).string()] = slurp(it->path());
  return out;
}

// Drops, for the calling thread only, the capabilities that let root read any folder, so that a
// folder without permissions is really unreadable to the scan (tests run as root in CI).
class ScopedNoDacOverride {
 public:
  // If either system call fails, active_ stays false and the thread keeps its capabilities.
  // Version 3 of the interface passes two 32-bit halves, hence the arrays of two; the three
  // capabilities dropped here are all in the first half.
  ScopedNoDacOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, data_) != 0) return;
    saved_[0] = data_[0];
    saved_[1] = data_[1];
    const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    // Only the effective set is reduced. The permitted set keeps the capabilities, and that is
    // what allows the destructor to raise them again.
    data_[0].effective &= ~drop;
    active_ = ::syscall(SYS_capset, &header, data_) == 0;
  }
  ~ScopedNoDacOverride() {
    if (!active_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }

 private:
  __user_cap_data_struct data_[2]{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

struct PassHarness {
  // The members are destroyed in reverse order: the engine goes before the server it talks to, and
  // the temporary folder goes last.
  TempDir tmp;
  fs::path config_dir = tmp.path() / "config";
  ScopedEnv env{"TOLVANE_CLIENT_DIR", config_dir.c_str()};
  fs::path root = tmp.path() / "root";
  std::string remote_root;
  std::unique_ptr<testing::TestServer> server = std::make_unique<testing::TestServer>();
  testing::Session session;
  ClientConfig config;
  std::optional<Engine> engine;
  std::optional<std::pair<WatchSender<Status>, WatchReceiver<Status>>> watch;

  explicit PassHarness(std::string remote = "", std::string_view login = "alice") : remote_root(std::move(remote)) {
    fs::create_directories(config_dir);
    fs::create_directories(root);
    auto started = server->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    for (std::string name : {std::string(login), std::string("bob")}) {
      testing::UserSpec user;
      user.login = name;
      user.password = "secret";
      EXPECT_TRUE(server->add_user(user));
    }
    auto s = server->issue_token(login, "Poste de test");
    EXPECT_TRUE(s);
    session = *s;
    config.server = server->base_url();
    config.login = std::string(login);
    config.token = session.token;
    config.device_id = session.device_id;
    // The instance identifier is part of the state file's name, so it has to be the one of this
    // server.
    config.instance_id = server->instance_id();
    config.device_name = "poste";
    SyncFolder folder;
    folder.local = root;
    folder.remote = remote_root;
    folder.id = folder_id(root);
    // The pair must be in the configuration before reopen(), which opens the first entry.
    config.folders.push_back(folder);
    reopen();
  }

  // Opens the engine again from its state file, as a restart would.
  void reopen() {
    // The new engine is read from disk while the old one still exists, and then replaces it.
    // Whatever the old one held only in memory is lost.
    auto e = open_engine(config, config.folders.front());
    EXPECT_TRUE(e) << (e ? "" : e.error().render_full());
    engine.emplace(std::move(*e));
    watch.emplace(Watch<Status>::create(engine->status));
  }

  Result<bool> pass(std::stop_token stop = {}) { return run_pass(*engine, watch->first, stop); }
  // A pass that must end without a refused login.
  bool pass_ok() {
    // A failed pass is recorded as a test failure and returns false, which also ends settle().
    auto r = pass();
    EXPECT_TRUE(r) << (r ? "" : r.error().render_full());
    return r && *r;
  }
  // Passes until no more work is reported (bounded).
  void settle(int max_passes = 6) {
    // Reaching the limit is not reported, so a test that needs a quiet end has to check for it.
    for (int i = 0; i < max_passes; ++i)
      if (!pass_ok()) return;
  }

  fs::path local(std::string_view rel) const { return root / rel; }
  void write(std::string_view rel, std::string_view text) { put_file(local(rel), text); }
  std::string read(std::string_view rel) const { return slurp(local(rel)); }
  // Looks at the entry itself without following it, so a dangling symbolic link exists here.
  bool exists(std::string_view rel) const { return fs::exists(fs::symlink_status(local(rel))); }
  testing::Actor web() { return server->as_web(config.login); }
  std::string server_path(std::string_view rel) const {
    // With the remote root Docs, a.txt becomes Docs/a.txt; with an empty one it stays a.txt,
    // without a leading slash.
    return remote_root.empty() ? std::string(rel) : remote_root + "/" + std::string(rel);
  }
  std::optional<std::string> server_content(std::string_view rel) const {
    auto r = server->read_file(config.login, server_path(rel));
    if (!r) return std::nullopt;
    return *r;
  }
  bool server_has(std::string_view rel) const { return server->item(config.login, server_path(rel)).has_value(); }
  std::size_t count(std::string_view method, std::string_view rel) const {
    // The method selects the address: POST is looked up under the folder requests, and any other
    // method under the file requests.
    return server->requests(method, (method == "POST" ? "/api/dirs/" : "/api/files/") + server_path(rel)).size();
  }
  // Reads the file again and not the engine's memory, so it shows what a restart would find.
  State saved_state() const { return load_state(engine->state_path); }
  const Status& status() const { return engine->status; }
  std::vector<std::string> error_paths() const {
    std::vector<std::string> out;
    for (const auto& i : engine->error_issues) out.push_back(i.path);
    return out;
  }
  fs::path trash() const { return config_dir / "corbeille"; }
};

}  // namespace tolvane::engine::test
