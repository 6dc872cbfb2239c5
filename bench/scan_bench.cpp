// The local scan against a bare lstat walk of the same tree, and the rewrites of the badge file,
// the state file and "status.json" for a folder of 100k files.
//
// The tree: 10 files in every folder, 8 sub-folders per folder, 4 levels below the root:
// 4,680 folders and 46,810 files, built once in a temporary folder and removed at the end.
// Smaller trees of the same shape (1 to 3 levels: 90, 730 and 5,850 files) show what a small
// folder costs, where starting the scan's threads would not pay.
//
// The scan walks on several threads: its figures are wall-clock times.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "tolvane/config/excludes.hpp"
#include "engine/badges.hpp"
#include "engine/local/scan.hpp"
#include "engine/local/walk.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/engine/status.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::engine;

namespace {

constexpr int kFilesPerFolder = 10;
constexpr int kFoldersPerFolder = 8;
constexpr int kDepth = 4;

struct Tree {
  fs::path root;
  std::size_t files = 0, folders = 0;
  int depth;

  explicit Tree(int depth) : depth(depth) {
    root = tolvane::bench::make_scratch_dir("tolvane-bench");
    fill(root, 0);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void fill(const fs::path& dir, int depth) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      tolvane::bench::write_small_file(dir / ("document-" + std::to_string(i) + ".txt"), "contenu");
      ++files;
    }
    if (depth == this->depth) return;
    for (int i = 0; i < kFoldersPerFolder; ++i) {
      fs::path d = dir / ("dossier-" + std::to_string(i));
      if (::mkdir(d.c_str(), 0755) != 0) std::abort();
      ++folders;
      fill(d, depth + 1);
    }
  }
};

Tree& tree(int depth = kDepth) {
  static std::map<int, Tree> trees;
  return trees.try_emplace(depth, depth).first->second;
}

void BM_BareLstatWalk(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    tolvane::bench::WalkCount n = tolvane::bench::bare_lstat_walk(t.root.string());
    if (n.files != t.files || n.folders != t.folders) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries"] = static_cast<double>(t.files + t.folders);
}

void scan_with(benchmark::State& state, const ExcludeRules& rules) {
  const Tree& t = tree();
  for (auto _ : state) {
    auto scan = scan_local_tree(t.root, rules);
    if (!scan || scan->files.size() != t.files) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(scan);
  }
  state.counters["files"] = static_cast<double>(t.files);
}

void BM_ScanLocalTree_NoRules(benchmark::State& state) { scan_with(state, ExcludeRules{}); }

// Argument: the tree's depth.
void BM_ScanLocalTree_SmallTree(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto scan = scan_local_tree(t.root, ExcludeRules{});
    if (!scan || scan->files.size() != t.files) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(scan);
  }
  state.counters["files"] = static_cast<double>(t.files);
}

// The same scan, with the freeing of the previous result kept out of the measure.
void BM_ScanLocalTree_NoRules_WithoutFree(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    auto scan = scan_local_tree(t.root, ExcludeRules{});
    state.PauseTiming();
    scan = LocalScan{};
    state.ResumeTiming();
  }
}

void BM_ScanLocalTree_DefaultExcludes(benchmark::State& state) {
  auto defaults = default_excludes();
  scan_with(state, make_exclude_rules(defaults, std::vector<std::string>{"Photos/2023", "Archives"}));
}

// The pass's list of local folders: a filtered walk of the tree, folders only.
void BM_ListDirs(benchmark::State& state) {
  const Tree& t = tree();
  auto defaults = default_excludes();
  ExcludeRules rules = make_exclude_rules(defaults, std::vector<std::string>{"Photos/2023"});
  for (auto _ : state) {
    Walk walk = Walk::of_folder(t.root, rules, WalkOptions{.min_depth = 1, .dirs_only = true});
    std::size_t n = 0;
    while (auto d = list_dirs(walk)) ++n;
    if (n != t.folders) state.SkipWithError("wrong count");
  }
  state.counters["folders"] = static_cast<double>(t.folders);
}

// A folder of 100k synchronised files, 10 per folder over three levels, with some work in
// progress, conflicts and errors.
Engine engine_with_files(std::size_t n) {
  Engine e;
  e.id = "0123456789ab";
  e.local_root = "/home/utilisateur/Tolvane";
  e.status.local = e.local_root.string();
  for (std::size_t i = 0; i < n; ++i) {
    std::string path = "projets-" + std::to_string(i / 1000) + "/lot-" + std::to_string((i / 10) % 100) +
                       "/fichier-" + std::to_string(i) + ".txt";
    e.state.files.emplace(std::move(path), Base{std::string(64, 'a'), 12345, 1'700'000'000'000});
  }
  for (std::size_t i = 0; i < 200; ++i) e.in_progress.insert("projets-1/lot-" + std::to_string(i % 100) + "/nouveau-" + std::to_string(i) + ".txt");
  for (std::size_t i = 0; i < 50; ++i)
    e.state.conflicts.emplace("projets-2/lot-" + std::to_string(i) + "/c (conflit).txt", "projets-2/lot-" + std::to_string(i) + "/c.txt");
  for (std::size_t i = 0; i < 50; ++i)
    e.error_issues.push_back(Issue{IssueKind::Error, "projets-3/lot-" + std::to_string(i) + "/e.txt", std::nullopt, "lecture : refusé", e.id});
  return e;
}

void BM_BadgeRebuild100k(benchmark::State& state) {
  Engine e = engine_with_files(100'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = badge_json(build_badge_map(e), e.status.local, 1'700'000'000);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BadgeFileWrite100k(benchmark::State& state) {
  Engine e = engine_with_files(100'000);
  fs::path dir = tree().root.parent_path() / ("tolvane-bench-badges-" + std::to_string(::getpid()));
  e.badge_path = dir / "badges.json";
  for (auto _ : state) write_badges(e, true);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_StateSave100k(benchmark::State& state) {
  Engine e = engine_with_files(100'000);
  fs::path dir = tree().root.parent_path() / ("tolvane-bench-state-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "state-0123456789abcdef.json";
  for (auto _ : state) {
    if (!save_state(e.state, file)) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_StateLoad100k(benchmark::State& state) {
  Engine e = engine_with_files(100'000);
  fs::path dir = tree().root.parent_path() / ("tolvane-bench-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "state-0123456789abcdef.json";
  if (!save_state(e.state, file)) std::abort();
  for (auto _ : state) {
    State s = load_state(file);
    if (s.files.size() != 100'000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The status of a folder of 100k files: what it holds does not grow with the files (30 recent
// events, the issues), so the typical case has a handful of issues and the worst one an issue
// for every file that failed.
void status_write(benchmark::State& state, std::size_t issues) {
  Status s;
  s.state = SyncState::Blocked;
  s.server = "https://tolvane.example";
  s.login = "alice";
  s.local = "/home/utilisateur/Tolvane";
  s.folder = "0123456789ab";
  for (int i = 0; i < 30; ++i) push_recent(s, RecentKind::Up, "projets-1/lot-1/fichier-" + std::to_string(i) + ".txt", 1'700'000'000 + i);
  for (std::size_t i = 0; i < issues; ++i)
    s.issues.push_back(Issue{IssueKind::Error, "projets/fichier-" + std::to_string(i) + ".txt", std::nullopt, "lecture : refusé", s.folder});
  fs::path dir = tree().root.parent_path() / ("tolvane-bench-status-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (auto _ : state) {
    if (!write_status_file(dir, s)) state.SkipWithError("write failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "status.json"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_StatusJsonWrite_Typical(benchmark::State& state) { status_write(state, 10); }
void BM_StatusJsonWrite_100kIssues(benchmark::State& state) { status_write(state, 100'000); }

}  // namespace

BENCHMARK(BM_BareLstatWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLocalTree_NoRules)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLocalTree_SmallTree)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScanLocalTree_NoRules_WithoutFree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLocalTree_DefaultExcludes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListDirs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BadgeRebuild100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BadgeFileWrite100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSave100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateLoad100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusJsonWrite_Typical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusJsonWrite_100kIssues)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
