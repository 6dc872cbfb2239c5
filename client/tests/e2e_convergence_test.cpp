// Two devices and the web changing one space at random, with passes in between: once the system
// is quiet both folders and the server hold the same tree, and no version that a person did not
// replace or delete themselves is gone (it is a current file, a conflict copy, or lies in a
// device's trash folder).
//
// Each case is one seed, printed. The default run takes the fixed seed below and a few more fixed
// ones (a seed that fails is added to them once its cause is mended); TOLVANE_CONVERGE_SEED
// chooses another first seed and TOLVANE_CONVERGE_SEEDS runs that many consecutive seeds from it
// (TOLVANE_CONVERGE_STEPS sets the steps per seed). The steps: writes, edits, deletions and
// renames of files and folders on either device and on the web, passes, faults on the next
// request of one kind, restarts of an engine from its state file.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "sync_harness.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::e2e {
namespace {

using namespace sync_test;

constexpr std::uint64_t kFixedSeed = 20261216;
constexpr int kDefaultSteps = 60;
// Rounds of passes on both devices allowed for the system to go quiet.
constexpr int kQuietRounds = 12;

// Folder names carry no extension and file names always one, so that no path is a file on one
// side and a folder on the other.
const std::vector<std::string> kFolders = {"alpha", "beta", "alpha/gamma", "beta/delta", "epsilon", "alpha/gamma/zeta"};
const std::vector<std::string> kNames = {"a.txt", "b.txt", "notes.md", "photo.jpg"};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

class World {
 public:
  explicit World(std::uint64_t seed)
      : seed_(seed), rng_(seed), a_(env_.add_device("poste-a")), b_(env_.add_device("poste-b")) {
    a_.open();
    b_.open();
  }

  // Records what happens; printed when a check fails.
  std::string log;

  void step() {
    switch (pick(12)) {
      case 11: {  // the program restarts: the engine opens again from its state file
        Device& d = pick(2) ? a_ : b_;
        d.open();
        log += fmt::format("{} : redémarrage\n", d.name);
        break;
      }
      case 10:
        fault_op();
        break;
      case 0:
      case 1:
        local_op(a_);
        break;
      case 2:
      case 3:
        local_op(b_);
        break;
      case 4:
      case 5:
        web_op();
        break;
      case 6:
      case 7:
        pass(a_);
        break;
      default:
        pass(b_);
        break;
    }
  }

  // Passes on both devices until a whole round changes nothing anywhere and reports no more work.
  // The faults still waiting are withdrawn first: the network is back.
  bool quiesce() {
    env_.server->clear_faults();
    for (int round = 0; round < kQuietRounds; ++round) {
      auto before = env_.fingerprint();
      bool more_a = pass(a_);
      bool more_b = pass(b_);
      if (!more_a && !more_b && env_.fingerprint() == before) return true;
    }
    return false;
  }

  void check_converged() {
    EXPECT_TRUE(env_.in_sync()) << log;
    for (Device* d : {&a_, &b_}) {
      EXPECT_EQ(d->engine->status.pending, 0) << d->name << " : " << d->engine->status.last_error.value_or("") << "\n"
                                              << log;
      EXPECT_EQ(d->engine->status.state, engine::SyncState::UpToDate) << d->name << "\n" << log;
    }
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
    for (const auto& [hash, text] : written_) {
      if (retired_.contains(hash)) continue;
      EXPECT_TRUE(present.contains(hash)) << "version perdue : « " << text << " »\n" << log;
    }
  }

 private:
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  SyncWorld env_;
  Device& a_;
  Device& b_;
  std::map<std::string, std::string> written_;  // hash -> content, every version written
  std::set<std::string> retired_;                // versions a person replaced or deleted
  int versions_ = 0;
  std::int64_t clock_ms_ = 1'750'000'000'000;

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class C>
  const auto& choose(const C& c) {
    auto it = std::begin(c);
    std::advance(it, pick(std::size(c)));
    return *it;
  }
  std::int64_t next_mtime() { return clock_ms_ += 1000 + static_cast<std::int64_t>(pick(1000)); }

  std::string new_content(std::string_view who) {
    std::string text = fmt::format("version {} de {} (graine {})", ++versions_, who, seed_);
    text.append(pick(40), '.');
    written_[blake3_hex(text)] = text;
    return text;
  }
  std::string random_folder() { return pick(4) == 0 ? std::string() : choose(kFolders); }
  std::string random_file_path() {
    std::string dir = random_folder();
    return dir.empty() ? choose(kNames) : dir + "/" + choose(kNames);
  }

  static std::vector<std::string> files_of(const TreeView& v) {
    std::vector<std::string> out;
    for (const auto& [p, h] : v)
      if (h != kFolderMark) out.push_back(p);
    return out;
  }
  static std::vector<std::string> folders_of(const TreeView& v) {
    std::vector<std::string> out;
    for (const auto& [p, h] : v)
      if (h == kFolderMark) out.push_back(p);
    return out;
  }
  void retire_under(const TreeView& v, const std::string& dir) {
    for (const auto& [p, h] : v)
      if (h != kFolderMark && p.starts_with(dir + "/")) retired_.insert(h);
  }

  // A person at one computer: create, edit, delete or rename files and folders.
  void local_op(Device& d) {
    FolderSide folder = d.folder();
    TreeView v = folder.tree();
    auto files = files_of(v);
    auto folders = folders_of(v);
    std::string who = d.name;
    switch (pick(8)) {
      case 0:
      case 1: {  // write a file, new or not
        std::string p = random_file_path();
        if (auto it = v.find(p); it != v.end()) retired_.insert(it->second);
        ASSERT_TRUE(folder.write(p, new_content(who), next_mtime()));
        log += fmt::format("{} : écrit {}\n", who, p);
        break;
      }
      case 2: {  // edit an existing file (a conflict copy included)
        if (files.empty()) return;
        std::string p = choose(files);
        retired_.insert(v[p]);
        ASSERT_TRUE(folder.write(p, new_content(who), next_mtime()));
        log += fmt::format("{} : modifie {}\n", who, p);
        break;
      }
      case 3: {
        if (files.empty()) return;
        std::string p = choose(files);
        retired_.insert(v[p]);
        ASSERT_TRUE(folder.remove(p));
        log += fmt::format("{} : supprime {}\n", who, p);
        break;
      }
      case 4: {
        if (files.empty()) return;
        std::string from = choose(files);
        std::string to = random_file_path();
        if (v.contains(to)) return;
        ASSERT_TRUE(folder.rename(from, to));
        log += fmt::format("{} : renomme {} en {}\n", who, from, to);
        break;
      }
      case 5: {
        std::string dir = choose(kFolders);
        ASSERT_TRUE(folder.mkdir(dir));
        log += fmt::format("{} : crée le dossier {}\n", who, dir);
        break;
      }
      case 6: {
        if (folders.empty()) return;
        std::string dir = choose(folders);
        retire_under(v, dir);
        ASSERT_TRUE(folder.remove(dir));
        log += fmt::format("{} : supprime le dossier {}\n", who, dir);
        break;
      }
      default: {
        if (folders.empty()) return;
        std::string from = choose(folders);
        std::string to = choose(kFolders);
        if (v.contains(to) || to == from || to.starts_with(from + "/")) return;
        ASSERT_TRUE(folder.rename(from, to));
        log += fmt::format("{} : renomme le dossier {} en {}\n", who, from, to);
        break;
      }
    }
  }

  // The user in the browser: the same changes, made on the server.
  void web_op() {
    ServerSide web = env_.space();
    TreeView v = web.tree();
    auto files = files_of(v);
    auto folders = folders_of(v);
    switch (pick(7)) {
      case 0:
      case 1: {
        std::string p = random_file_path();
        if (auto it = v.find(p); it != v.end()) retired_.insert(it->second);
        ASSERT_TRUE(web.write(p, new_content("web"), next_mtime()));
        log += fmt::format("web : écrit {}\n", p);
        break;
      }
      case 2: {
        if (files.empty()) return;
        std::string p = choose(files);
        retired_.insert(v[p]);
        ASSERT_TRUE(web.remove(p));
        log += fmt::format("web : supprime {}\n", p);
        break;
      }
      case 3: {
        if (files.empty()) return;
        std::string from = choose(files);
        std::string to = random_file_path();
        if (v.contains(to)) return;
        ASSERT_TRUE(web.rename(from, to, next_mtime()));
        log += fmt::format("web : renomme {} en {}\n", from, to);
        break;
      }
      case 4: {
        std::string dir = choose(kFolders);
        ASSERT_TRUE(web.mkdir(dir));
        log += fmt::format("web : crée le dossier {}\n", dir);
        break;
      }
      default: {
        if (folders.empty()) return;
        std::string dir = choose(folders);
        retire_under(v, dir);
        ASSERT_TRUE(web.remove(dir));
        log += fmt::format("web : supprime le dossier {}\n", dir);
        break;
      }
    }
  }

  // A fault on the next request of one kind: the pass meets it, and a later pass must mend it.
  void fault_op() {
    using testing::Fault;
    static const std::pair<const char*, const char*> kinds[] = {
        {"PUT", "/api/files/*"}, {"GET", "/api/files/*"}, {"DELETE", "/api/files/*"},
        {"POST", "/api/dirs/*"}, {"GET", "/api/tree"}};
    auto [method, path] = choose(kinds);
    Fault f = Fault::on(method, path);
    std::string what;
    switch (pick(std::string_view(method) == "GET" && std::string_view(path) != "/api/tree" ? 6 : 4)) {
      case 0: f.respond(503, "unavailable"); what = "503"; break;
      case 1: f.respond(500, "internal"); what = "500"; break;
      case 2: f.drop(); what = "coupure avant"; break;
      case 3: f.drop_after(); what = "coupure après"; break;
      case 4: f.corrupt_body(); what = "contenu altéré"; break;
      default: f.truncate_body(); what = "contenu tronqué"; break;
    }
    env_.server->inject(f);
    log += fmt::format("panne : {} {} ({})\n", method, path, what);
  }

  // One pass; a mass deletion held by the guard is confirmed, as the person who deleted would.
  bool pass(Device& d) {
    auto r = d.pass();
    EXPECT_TRUE(r) << d.name << " : " << (r ? "" : r.error().render_full()) << "\n" << log;
    const auto& st = d.engine->status;
    log += fmt::format("{} : passage{}{}\n", d.name, r && *r ? " (encore du travail)" : "",
                       st.pending ? fmt::format(" — {} échec(s) : {}", st.pending, st.last_error.value_or("")) : "");
    if (!d.engine->held_deletions.empty()) {
      d.engine->mass_delete_confirmed = true;
      log += fmt::format("{} : suppression en masse confirmée\n", d.name);
      return true;
    }
    return r && *r;
  }

};

void run_seed(std::uint64_t seed, int steps) {
  SCOPED_TRACE(fmt::format("graine {} ({} étapes)", seed, steps));
  std::printf("convergence : graine %llu, %d étapes\n", static_cast<unsigned long long>(seed), steps);
  std::fflush(stdout);
  // The engine's own lines would drown the test's: its log of the steps is printed on failure.
  auto engine_log = logger("engine");
  const auto level = engine_log->level();
  engine_log->set_level(spdlog::level::err);
  struct Restore {
    std::shared_ptr<spdlog::logger> log;
    spdlog::level::level_enum level;
    ~Restore() { log->set_level(level); }
  } restore{engine_log, level};
  World w(seed);
  if (::testing::Test::HasFatalFailure()) return;
  for (int i = 0; i < steps; ++i) {
    w.step();
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(w.quiesce()) << "le système ne se calme pas\n" << w.log;
  w.check_converged();
  w.check_nothing_lost();
}

TEST(E2eConvergence, RandomChangesOnTwoDevicesAndTheWebConverge) {
  const std::uint64_t first = env_number("TOLVANE_CONVERGE_SEED", kFixedSeed);
  const std::uint64_t count = env_number("TOLVANE_CONVERGE_SEEDS", 1);
  const int steps = static_cast<int>(env_number("TOLVANE_CONVERGE_STEPS", kDefaultSteps));
  for (std::uint64_t s = first; s < first + count; ++s) {
    run_seed(s, steps);
    if (HasFailure()) return;
  }
}

// More fixed seeds, run every time; seeds that once failed join them.
class E2eConvergenceSeed : public ::testing::TestWithParam<std::uint64_t> {};
TEST_P(E2eConvergenceSeed, Converges) { run_seed(GetParam(), kDefaultSteps); }
INSTANTIATE_TEST_SUITE_P(Fixed, E2eConvergenceSeed, ::testing::Values(std::uint64_t{3}, std::uint64_t{3010}));

}  // namespace
}  // namespace tolvane::e2e

#endif
