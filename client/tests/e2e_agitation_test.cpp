// Two devices and the web agitating one space while the engines work: changes made during a pass
// (from the test server's hook, between two requests of the pass), engines killed at a chosen
// request and started again from their state file, names that are a file on one side and a
// folder on the other, server faults and disk errors. Once the system is quiet both folders and
// the server hold the same tree, no version a person did not replace or delete is gone (it is a
// current file, a conflict copy or in a trash folder), no temporary file is left behind, and no
// file recorded as synchronised differs from the server's.
//
// Everything follows from one seed, printed, so that a failure replays (up to the moments at which
// a killed engine had got when the signal landed). The default run takes a fixed set of seeds;
// TOLVANE_AGITATION_SEED chooses another first seed, TOLVANE_AGITATION_SEEDS runs that many
// consecutive seeds from it and TOLVANE_AGITATION_STEPS sets the steps per seed.
//
// A killed engine runs in a child process: this test program started again on the one test
// below that opens an engine from a configuration folder and runs its passes.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "sync_harness.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"

extern char** environ;

namespace tolvane::agitation_test {
namespace {

using namespace sync_test;

constexpr std::uint64_t kAgitationFirstSeed = 1;
// Seeds 1 to 40 in CI: under two minutes on a busy machine. Under the sanitizers a seed takes
// several times longer, and the first few seeds are enough for what they look for there (memory
// and undefined behaviour, not convergence).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kAgitationCiSeeds = 6;
#else
constexpr std::uint64_t kAgitationCiSeeds = 40;
#endif
constexpr int kAgitationSteps = 40;
constexpr int kAgitationQuietRounds = 14;
constexpr const char* kChildEnv = "TOLVANE_AGITATION_CHILD";
constexpr const char* kChildPassesEnv = "TOLVANE_AGITATION_PASSES";

// Folders and files draw from names that may meet as a file on one side and a folder on the other.
const std::vector<std::string> kAgitationDirs = {"alpha", "beta", "alpha/gamma", "notes.md", "beta/a.txt"};
const std::vector<std::string> kAgitationNames = {"a.txt", "b.txt", "notes.md", "gamma"};

std::uint64_t agitation_env(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// ---- files, without exceptions: an operation a name clash makes impossible is skipped

bool agitation_write(const fs::path& p, std::string_view text, std::int64_t mtime_ms) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec || fs::is_directory(fs::symlink_status(p, ec))) return false;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text).has_value();
  ::close(fd);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtime_ms / 1000;
  times[1].tv_nsec = (mtime_ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  return ok;
}

// Temporary files an engine may leave: downloads' part files, files written whole.
bool is_temporary_name(const std::string& name) {
  return name.ends_with(".tolvane-part") || name.ends_with(".tmp");
}

std::vector<std::string> temporary_files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (is_temporary_name(it->path().filename().string())) out.push_back(it->path().string());
  return out;
}

// ---- the child: one engine opened from its configuration folder, its passes run until quiet

[[noreturn]] void agitation_child_main(const fs::path& dir, int passes) {
  ::signal(SIGXFSZ, SIG_IGN);  // a full disk (the file size limit) fails the write instead
  logger("engine")->set_level(spdlog::level::off);
  {
    // Root reads every file: without these, a file made unreadable is unreadable to the engine.
    ScopedNoDacOverride no_override;
    auto text = read_file(dir / "client.json");
    if (!text) ::_exit(2);
    auto config = read_client_config(*text);
    if (!config || config->folders.empty()) ::_exit(2);
    engine::EngineOptions options;
    options.config_dir = dir;
    auto e = engine::open_engine(*config, config->folders.front(), std::move(options));
    if (!e) ::_exit(4);
    auto watch = Watch<engine::Status>::create(e->status);
    for (int i = 0; i < passes; ++i) {
      auto more = engine::run_pass(*e, watch.first, {});
      if (!more) ::_exit(3);
      if (!*more && e->held_deletions.empty()) break;
      e->mass_delete_confirmed = !e->held_deletions.empty();
    }
  }
  ::_exit(0);
}

TEST(E2eAgitationChild, RunsPassesFromTheStateFile) {
  const char* dir = std::getenv(kChildEnv);
  if (!dir) GTEST_SKIP() << "started only by the agitation test, as the engine it kills";
  agitation_child_main(dir, static_cast<int>(agitation_env(kChildPassesEnv, 3)));
}

pid_t spawn_agitation_child(const fs::path& config_dir, int passes) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=" + config_dir.string());
  env_text.push_back(std::string(kChildPassesEnv) + "=" + std::to_string(passes));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=E2eAgitationChild.RunsPassesFromTheStateFile";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// ---- the world

class AgitatedWorld {
 public:
  explicit AgitatedWorld(std::uint64_t seed)
      : seed_(seed), rng_(seed), a_(env_.add_device("poste-a")), b_(env_.add_device("poste-b")) {
    a_.open();
    b_.open();
    env_.server->set_request_hook([this](const testing::RequestRecord& rec) { on_request(rec); });
  }
  // The server stops first: no request, and so no call of the hook, outlives what it uses.
  ~AgitatedWorld() {
    env_.server->set_request_hook({});
    env_.server->stop();
  }

  std::string log;  // what happened, printed when a check fails
  std::uint64_t kills = 0;

  void step() {
    switch (pick(16)) {
      case 0:
      case 1:
        local_op(a_, rng_);
        break;
      case 2:
        local_op(b_, rng_);
        break;
      case 3:
      case 4:
        web_op(rng_);
        break;
      case 5:
        clash_op();
        break;
      case 6:
      case 7:
        agitated_pass(pick(2) ? a_ : b_);
        break;
      case 8:
        pass(pick(2) ? a_ : b_);
        break;
      case 9:
      case 10:
        crashed_pass(pick(2) ? a_ : b_);
        break;
      case 11:
        fault_op();
        break;
      case 12:
        crash_leftovers(pick(2) ? a_ : b_);
        break;
      case 13: {
        Device& d = pick(2) ? a_ : b_;
        d.open();
        note(fmt::format("{} : redémarrage", d.name));
        break;
      }
      default:
        pass(pick(2) ? b_ : a_);
        break;
    }
  }

  // The network and the disks are back, nobody changes anything: passes on both devices until a
  // whole round changes nothing anywhere.
  bool quiesce() {
    disarm();
    env_.server->clear_faults();
    restore_permissions();
    for (int round = 0; round < kAgitationQuietRounds; ++round) {
      auto before = env_.fingerprint();
      bool more_a = pass(a_);
      bool more_b = pass(b_);
      if (!more_a && !more_b && env_.fingerprint() == before) return true;
    }
    return false;
  }

  void check_invariants() {
    EXPECT_TRUE(env_.in_sync()) << log;
    for (Device* d : {&a_, &b_}) {
      EXPECT_EQ(d->engine->status.pending, 0) << d->name << " : " << d->engine->status.last_error.value_or("") << "\n"
                                              << log;
      EXPECT_EQ(d->engine->status.state, engine::SyncState::UpToDate)
          << d->name << " : " << d->engine->status.last_error.value_or("") << "\n" << log;
      for (const fs::path& where : {d->root, d->config_dir})
        for (const auto& left : temporary_files_under(where)) ADD_FAILURE() << "fichier temporaire laissé : " << left << "\n" << log;
      // Nothing recorded as synchronised differs from the server's copy, nor from the file here.
      TreeView server_tree = env_.space().tree();
      TreeView local = d->folder().tree();
      for (const auto& [path, base] : d->saved_state().files) {
        auto on_server = server_tree.find(path);
        EXPECT_TRUE(on_server != server_tree.end() && on_server->second == std::string_view(base.hash))
            << d->name << " : " << path << " enregistré synchronisé, absent ou différent sur le serveur\n" << log;
        auto here = local.find(path);
        EXPECT_TRUE(here != local.end() && here->second == std::string_view(base.hash))
            << d->name << " : " << path << " enregistré synchronisé, absent ou différent ici\n" << log;
      }
    }
    check_nothing_lost();
  }

 private:
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  SyncWorld env_;
  Device& a_;
  Device& b_;

  std::mutex mu_;  // the hook runs on the server's threads: what it shares with the test
  std::map<std::string, std::string> written_;  // hash -> content, every version written
  std::set<std::string> retired_;                // versions a person replaced or deleted
  int versions_ = 0;
  std::int64_t clock_ms_ = 1'750'000'000'000;
  std::set<fs::path> unreadable_;                // files made unreadable by a disk error

  // What the hook does, armed for one pass of one device.
  struct Plan {
    std::string device_id;
    Device* device = nullptr;
    int change_at = 0;   // its n-th request: a change here or on the web (0: none)
    std::uint64_t change_seed = 0;
    int kill_at = 0;     // its n-th request: the engine is killed (0: never)
    int full_at = 0;     // its n-th request: the disk is full from then on
    int unreadable_at = 0;  // its n-th request: one file here can no longer be read
    pid_t child = -1;
    int seen = 0;
  };
  std::optional<Plan> plan_;

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class C, class R>
  static const auto& choose_from(const C& c, R& rng) {
    auto it = std::begin(c);
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, std::size(c) - 1)(rng));
    return *it;
  }
  template <class R>
  static std::size_t roll(R& rng, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }

  void note(const std::string& line) {
    std::lock_guard lock(mu_);
    log += line;
    log += '\n';
  }
  std::int64_t next_mtime(std::mt19937_64& rng) {
    std::lock_guard lock(mu_);
    return clock_ms_ += 1000 + static_cast<std::int64_t>(roll(rng, 1000));
  }
  std::string new_content(std::string_view who, std::mt19937_64& rng) {
    std::lock_guard lock(mu_);
    std::string text = fmt::format("version {} de {} (graine {})", ++versions_, who, seed_);
    text.append(roll(rng, 40), '.');
    written_[blake3_hex(text)] = text;
    return text;
  }
  // A version that could not be written after all (a name clash made the write impossible).
  void forget(const std::string& text) {
    std::lock_guard lock(mu_);
    written_.erase(blake3_hex(text));
  }
  void retire(const std::string& hash) {
    std::lock_guard lock(mu_);
    retired_.insert(hash);
  }
  void retire_under(const TreeView& v, const std::string& dir) {
    for (const auto& [p, h] : v)
      if (h != kFolderMark && p.starts_with(dir + "/")) retire(h);
  }
  std::string random_path(std::mt19937_64& rng) {
    std::string dir = roll(rng, 4) == 0 ? std::string() : choose_from(kAgitationDirs, rng);
    return dir.empty() ? choose_from(kAgitationNames, rng) : dir + "/" + choose_from(kAgitationNames, rng);
  }
  // A person's files: an engine's temporary files left by a crash are not among them.
  static std::vector<std::string> files_of(const TreeView& v) {
    std::vector<std::string> out;
    for (const auto& [p, h] : v)
      if (h != kFolderMark && !is_temporary_name(fs::path(p).filename().string())) out.push_back(p);
    return out;
  }
  static std::vector<std::string> folders_of(const TreeView& v) {
    std::vector<std::string> out;
    for (const auto& [p, h] : v)
      if (h == kFolderMark) out.push_back(p);
    return out;
  }

  // A person at one computer: create, edit, delete or rename files and folders.
  void local_op(Device& d, std::mt19937_64& rng) {
    const std::string who = d.name;
    TreeView v = d.folder().tree();
    auto files = files_of(v);
    auto folders = folders_of(v);
    std::error_code ec;
    switch (roll(rng, 8)) {
      case 0:
      case 1: {
        std::string p = random_path(rng);
        auto it = v.find(p);
        if (it != v.end() && it->second == kFolderMark) return;
        std::string text = new_content(who, rng);
        if (!agitation_write(d.local(p), text, next_mtime(rng))) return forget(text);
        if (it != v.end()) retire(it->second);
        note(fmt::format("{} : écrit {}", who, p));
        break;
      }
      case 2: {
        if (files.empty()) return;
        std::string p = choose_from(files, rng);
        std::string text = new_content(who, rng);
        if (!agitation_write(d.local(p), text, next_mtime(rng))) return forget(text);
        retire(v[p]);
        note(fmt::format("{} : modifie {}", who, p));
        break;
      }
      case 3: {
        if (files.empty()) return;
        std::string p = choose_from(files, rng);
        if (!fs::remove(d.local(p), ec)) return;
        retire(v[p]);
        note(fmt::format("{} : supprime {}", who, p));
        break;
      }
      case 4: {
        if (files.empty()) return;
        std::string from = choose_from(files, rng);
        std::string to = random_path(rng);
        if (v.contains(to)) return;
        fs::create_directories(d.local(to).parent_path(), ec);
        if (ec || ::rename(d.local(from).c_str(), d.local(to).c_str()) != 0) return;
        note(fmt::format("{} : renomme {} en {}", who, from, to));
        break;
      }
      case 5: {
        std::string dir = choose_from(kAgitationDirs, rng);
        fs::create_directories(d.local(dir), ec);
        if (ec) return;
        note(fmt::format("{} : crée le dossier {}", who, dir));
        break;
      }
      case 6: {
        if (folders.empty()) return;
        std::string dir = choose_from(folders, rng);
        retire_under(v, dir);
        fs::remove_all(d.local(dir), ec);
        note(fmt::format("{} : supprime le dossier {}", who, dir));
        break;
      }
      default: {
        if (folders.empty()) return;
        std::string from = choose_from(folders, rng);
        std::string to = choose_from(kAgitationDirs, rng);
        if (v.contains(to) || to == from || to.starts_with(from + "/")) return;
        fs::create_directories(d.local(to).parent_path(), ec);
        if (ec || ::rename(d.local(from).c_str(), d.local(to).c_str()) != 0) return;
        note(fmt::format("{} : renomme le dossier {} en {}", who, from, to));
        break;
      }
    }
  }

  // The user in the browser: the same changes, made on the server.
  void web_op(std::mt19937_64& rng) {
    ServerSide web = env_.space();
    TreeView v = web.tree();
    auto files = files_of(v);
    auto folders = folders_of(v);
    switch (roll(rng, 6)) {
      case 0:
      case 1: {
        std::string p = random_path(rng);
        auto it = v.find(p);
        if (it != v.end() && it->second == kFolderMark) return;
        std::string text = new_content("web", rng);
        if (!web.write(p, text, next_mtime(rng))) return forget(text);
        if (it != v.end()) retire(it->second);
        note(fmt::format("web : écrit {}", p));
        break;
      }
      case 2: {
        if (files.empty()) return;
        std::string p = choose_from(files, rng);
        if (!web.remove(p)) return;
        retire(v[p]);
        note(fmt::format("web : supprime {}", p));
        break;
      }
      case 3: {
        if (files.empty()) return;
        std::string from = choose_from(files, rng);
        std::string to = random_path(rng);
        if (v.contains(to)) return;
        if (!web.rename(from, to, next_mtime(rng))) return;
        note(fmt::format("web : renomme {} en {}", from, to));
        break;
      }
      case 4: {
        std::string dir = choose_from(kAgitationDirs, rng);
        if (!web.mkdir(dir)) return;
        note(fmt::format("web : crée le dossier {}", dir));
        break;
      }
      default: {
        if (folders.empty()) return;
        std::string dir = choose_from(folders, rng);
        if (!web.remove(dir)) return;
        retire_under(v, dir);
        note(fmt::format("web : supprime le dossier {}", dir));
        break;
      }
    }
  }

  // A name that is a file on one side and a folder on the other: a folder replaced by a file of
  // the same name, or a file by a folder, here or on the web.
  void clash_op() {
    const bool on_web = pick(2) == 0;
    const bool file_to_folder = pick(2) == 0;
    if (on_web) {
      ServerSide web = env_.space();
      TreeView v = web.tree();
      auto names = file_to_folder ? files_of(v) : folders_of(v);
      if (names.empty()) return;
      std::string p = choose_from(names, rng_);
      if (!web.remove(p)) return;
      if (file_to_folder) {
        retire(v[p]);
        std::string text = new_content("web", rng_);
        if (!web.write(p + "/" + choose_from(kAgitationNames, rng_), text, next_mtime(rng_))) forget(text);
        note(fmt::format("web : remplace le fichier {} par un dossier", p));
      } else {
        retire_under(v, p);
        std::string text = new_content("web", rng_);
        if (!web.write(p, text, next_mtime(rng_))) forget(text);
        note(fmt::format("web : remplace le dossier {} par un fichier", p));
      }
      return;
    }
    Device& d = pick(2) ? a_ : b_;
    TreeView v = d.folder().tree();
    auto names = file_to_folder ? files_of(v) : folders_of(v);
    if (names.empty()) return;
    std::string p = choose_from(names, rng_);
    std::error_code ec;
    fs::remove_all(d.local(p), ec);
    if (file_to_folder) {
      retire(v[p]);
      std::string text = new_content(d.name, rng_);
      if (!agitation_write(d.local(p) / choose_from(kAgitationNames, rng_), text, next_mtime(rng_))) forget(text);
      note(fmt::format("{} : remplace le fichier {} par un dossier", d.name, p));
    } else {
      retire_under(v, p);
      std::string text = new_content(d.name, rng_);
      if (!agitation_write(d.local(p), text, next_mtime(rng_))) forget(text);
      note(fmt::format("{} : remplace le dossier {} par un fichier", d.name, p));
    }
  }

  // A fault on the next request of one kind: the pass meets it, and a later pass must mend it.
  void fault_op() {
    using testing::Fault;
    static const std::pair<const char*, const char*> kinds[] = {
        {"PUT", "/api/files/*"}, {"GET", "/api/files/*"}, {"DELETE", "/api/files/*"},
        {"POST", "/api/dirs/*"}, {"GET", "/api/tree"}};
    auto [method, path] = choose_from(kinds, rng_);
    Fault f = Fault::on(method, path);
    std::string what;
    const bool download = std::string_view(method) == "GET" && std::string_view(path) != "/api/tree";
    switch (pick(download ? 7 : 5)) {
      case 0: f.respond(503, "unavailable"); what = "503"; break;
      case 1: f.respond(500, "internal"); what = "500"; break;
      case 2: f.drop(); what = "coupure avant"; break;
      case 3: f.drop_after(); what = "coupure après"; break;
      case 4: f.stall(std::chrono::milliseconds{150}); what = "blocage"; break;
      case 5: f.corrupt_body(); what = "contenu altéré"; break;
      default: f.truncate_body(); what = "contenu tronqué"; break;
    }
    if (pick(3) == 0) f.times(2);
    env_.server->inject(f);
    note(fmt::format("panne : {} {} ({})", method, path, what));
  }

  // What a crash leaves when it lands between a temporary file's write and its rename (a part
  // file beside its target) or during a state checkpoint (the state's temporary file half
  // written): the engine, started again, must not be misled by either.
  // Whatever happens in between, the device's engine is open again at the end of the scope: a
  // pass is never run on an engine that is not there.
  struct ReopenAtEnd {
    Device& d;
    ~ReopenAtEnd() {
      if (!d.engine) d.open();
    }
  };

  void crash_leftovers(Device& d) {
    d.engine.reset();
    ReopenAtEnd reopen{d};
    std::error_code ec;
    if (pick(2) == 0) {
      TreeView v = d.folder().tree();
      std::string p = random_path(rng_);
      if (v.contains(p) && v[p] == kFolderMark) return;
      fs::path target = d.local(p);
      fs::create_directories(target.parent_path(), ec);
      if (ec || fs::is_regular_file(target.parent_path())) return;
      (void)agitation_write(target.parent_path() / ("." + target.filename().string() + ".tolvane-part"),
                            "moitié d'un télécharg", next_mtime(rng_));
      note(fmt::format("{} : arrêt brutal pendant le téléchargement de {}", d.name, p));
    } else {
      for (const auto& entry : fs::directory_iterator(d.config_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("state-") || !name.ends_with(".json")) continue;
        std::string text = slurp(entry.path());
        (void)agitation_write(tmp_sibling(entry.path()), text.substr(0, text.size() / 2), next_mtime(rng_));
      }
      note(fmt::format("{} : arrêt brutal pendant l'enregistrement de l'état", d.name));
    }
  }

  // ---- the hook

  void disarm() {
    std::lock_guard lock(mu_);
    plan_.reset();
  }

  void on_request(const testing::RequestRecord& rec) {
    std::optional<std::uint64_t> change_seed;
    Device* device = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!plan_ || rec.device_id != plan_->device_id) return;
      Plan& p = *plan_;
      const int n = ++p.seen;
      if (p.child > 0 && n == p.full_at) {
        rlimit limit{24, 24};
        ::prlimit(p.child, RLIMIT_FSIZE, &limit, nullptr);
        log += fmt::format("{} : disque plein à la requête {}\n", p.device->name, n);
      }
      if (p.child > 0 && n == p.kill_at) {
        ::kill(p.child, SIGKILL);
        ++kills;
        log += fmt::format("{} : tué à la requête {} ({} {})\n", p.device->name, n, rec.method, rec.path);
      }
      if (n == p.change_at) {
        change_seed = p.change_seed;
        device = p.device;
      }
      if (p.child > 0 && n == p.unreadable_at) {
        TreeView v = p.device->folder().tree();
        auto files = files_of(v);
        if (!files.empty()) {
          std::mt19937_64 rng(p.change_seed ^ 0x5eed);
          fs::path f = p.device->local(choose_from(files, rng));
          if (::chmod(f.c_str(), 0) == 0) {
            unreadable_.insert(f);
            log += fmt::format("{} : erreur de lecture sur {}\n", p.device->name, f.filename().string());
          }
        }
      }
    }
    if (!change_seed) return;
    std::mt19937_64 rng(*change_seed);
    const std::size_t what = roll(rng, 3);
    note(fmt::format("pendant la requête {} {} :", rec.method, rec.path));
    if (what == 0) web_op(rng);
    else local_op(what == 1 ? *device : (device == &a_ ? b_ : a_), rng);
  }

  void restore_permissions() {
    std::lock_guard lock(mu_);
    for (const auto& f : unreadable_) ::chmod(f.c_str(), 0644);
    unreadable_.clear();
  }

  Plan plan_for(Device& d) {
    Plan p;
    p.device_id = d.session.device_id;
    p.device = &d;
    p.change_at = static_cast<int>(pick(10));
    p.change_seed = rng_();
    return p;
  }

  // One pass during which something changes here or on the web, between two of its requests.
  void agitated_pass(Device& d) {
    {
      std::lock_guard lock(mu_);
      plan_ = plan_for(d);
      log += fmt::format("{} : passage agité (changement à la requête {})\n", d.name, plan_->change_at);
    }
    pass(d);
    disarm();
  }

  // The engine in a child process, killed at a chosen request (or not), perhaps with a full disk
  // or an unreadable file, then started again here from its state file.
  void crashed_pass(Device& d) {
    d.engine.reset();
    ReopenAtEnd reopen{d};
    auto text = write_client_config(d.config);
    ASSERT_TRUE(text);
    ASSERT_TRUE(write_file_atomic(d.config_dir / "client.json", d.config_dir / "client.json.part", *text));
    Plan p = plan_for(d);
    p.kill_at = static_cast<int>(pick(12));
    p.full_at = pick(4) == 0 ? static_cast<int>(1 + pick(8)) : 0;
    p.unreadable_at = pick(4) == 0 ? static_cast<int>(1 + pick(6)) : 0;
    const int passes = static_cast<int>(1 + pick(3));
    note(fmt::format("{} : passage dans un processus (mort à la requête {}, disque plein à {}, lecture impossible à {}, "
                     "changement à {})",
                     d.name, p.kill_at, p.full_at, p.unreadable_at, p.change_at));
    {
      std::lock_guard lock(mu_);
      plan_ = p;
    }
    // The hook is armed before the child exists: a request it makes before its pid is known here
    // is counted, and a kill or a full disk planned for it is missed.
    pid_t pid = spawn_agitation_child(d.config_dir, passes);
    ASSERT_GT(pid, 0);
    {
      std::lock_guard lock(mu_);
      plan_->child = pid;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    disarm();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      ADD_FAILURE() << d.name << " : le processus du moteur a fini en " << WEXITSTATUS(status) << "\n" << log;
    note(fmt::format("{} : processus fini ({})", d.name,
                     WIFSIGNALED(status) ? "tué" : fmt::format("code {}", WEXITSTATUS(status))));
    fs::remove(d.config_dir / "client.json");
  }

  // One pass here; a mass deletion held by the guard is confirmed, as the person who deleted would.
  bool pass(Device& d) {
    auto r = d.pass();
    EXPECT_TRUE(r) << d.name << " : " << (r ? "" : r.error().render_full()) << "\n" << log;
    const auto& st = d.engine->status;
    note(fmt::format("{} : passage{}{}", d.name, r && *r ? " (encore du travail)" : "",
                     st.pending ? fmt::format(" — {} échec(s) : {}", st.pending, st.last_error.value_or(""))
                     : st.state == engine::SyncState::Blocked ? " — bloqué : " + st.last_error.value_or("")
                                                               : std::string()));
    if (!d.engine->held_deletions.empty()) {
      d.engine->mass_delete_confirmed = true;
      note(fmt::format("{} : suppression en masse confirmée", d.name));
      return true;
    }
    return r && *r;
  }

  void check_nothing_lost() {
    std::set<std::string> present;
    for (const TreeView& v : env_.fingerprint())
      for (const auto& [p, h] : v)
        if (h != kFolderMark) present.insert(h);
    for (Device* d : {&a_, &b_}) {
      auto t = content_hashes(d->trash());
      present.insert(t.begin(), t.end());
    }
    std::lock_guard lock(mu_);
    for (const auto& [hash, text] : written_) {
      if (retired_.contains(hash)) continue;
      EXPECT_TRUE(present.contains(hash)) << "version perdue : « " << text << " »\n" << log;
    }
  }
};

struct AgitationFigures {
  std::uint64_t seeds = 0, steps = 0, kills = 0;
};

// Fatal failures of the running test so far: a seed stops at its own, not at an earlier seed's.
int agitation_fatal_count() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).fatally_failed() ? 1 : 0;
  return n;
}

void run_agitation_seed(std::uint64_t seed, int steps, AgitationFigures& figures) {
  const int fatal_before = agitation_fatal_count();
  auto fatal = [&] { return agitation_fatal_count() != fatal_before; };
  SCOPED_TRACE(fmt::format("graine {} ({} étapes)", seed, steps));
  auto engine_log = logger("engine");
  const auto level = engine_log->level();
  engine_log->set_level(spdlog::level::off);
  struct Restore {
    std::shared_ptr<spdlog::logger> log;
    spdlog::level::level_enum level;
    ~Restore() { log->set_level(level); }
  } restore{engine_log, level};
  AgitatedWorld w(seed);
  if (fatal()) return;
  for (int i = 0; i < steps; ++i) {
    w.step();
    if (fatal()) return;
  }
  ASSERT_TRUE(w.quiesce()) << "le système ne se calme pas\n" << w.log;
  w.check_invariants();
  figures.seeds += 1;
  figures.steps += static_cast<std::uint64_t>(steps);
  figures.kills += w.kills;
}

TEST(E2eAgitation, ChangesCrashesClashesAndFaultsLoseNothing) {
  const std::uint64_t first = agitation_env("TOLVANE_AGITATION_SEED", kAgitationFirstSeed);
  const std::uint64_t count = agitation_env("TOLVANE_AGITATION_SEEDS", kAgitationCiSeeds);
  const int steps = static_cast<int>(agitation_env("TOLVANE_AGITATION_STEPS", kAgitationSteps));
  AgitationFigures figures;
  std::vector<std::uint64_t> failed;
  for (std::uint64_t s = first; s < first + count; ++s) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    run_agitation_seed(s, steps, figures);
    const bool seed_failed = result->total_part_count() != parts_before;
    if (seed_failed) failed.push_back(s);
    std::printf("agitation : graine %llu %s\n", static_cast<unsigned long long>(s), seed_failed ? "en échec" : "réussie");
    std::fflush(stdout);
    if (failed.size() >= 5) break;  // enough to replay
  }
  std::string failed_text;
  for (auto s : failed) failed_text += fmt::format(" {}", s);
  std::printf("agitation : %llu graines réussies, %llu étapes, %llu moteurs tués ; en échec :%s\n",
              static_cast<unsigned long long>(figures.seeds), static_cast<unsigned long long>(figures.steps),
              static_cast<unsigned long long>(figures.kills), failed.empty() ? " aucune" : failed_text.c_str());
}

}  // namespace
}  // namespace tolvane::agitation_test

#endif
