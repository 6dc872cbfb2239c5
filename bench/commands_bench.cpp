// The commands that restart every engine (pause, resume, and a restart after a change of the
// configuration), with 1 and 10 folders whose saved states hold 100,000 files each, from the
// request to the answer; beside them the floor (loading those states) and one view snapshot.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "bench_support.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "desktop_bench_support.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::bench;
using namespace tolvane::desktop;

constexpr int kFiles = 100'000;
constexpr int kRounds = 5;

engine::State big_state() {
  engine::State state;
  for (int i = 0; i < kFiles; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "dossier %03d/fichier %06d.txt", i % 500, i);
    state.files.emplace(path, engine::Base{"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262", static_cast<std::uint64_t>(1000 + i),
                                           1700000000000 + i});
  }
  for (int d = 0; d < 500; ++d) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "dossier %03d", d);
    state.dirs.insert(dir);
  }
  return state;
}

struct Bench : SignedInHome {
  std::vector<fs::path> state_paths;
  std::string state_text;

  explicit Bench(int folders) : SignedInHome("tolvane-commands-bench", folders) {
    state_text = engine::state_to_json(big_state());
    for (const auto& folder : config.folders) state_paths.push_back(engine::open_engine(config, folder)->state_path);
  }

  void write_states() {
    for (const auto& path : state_paths) write_small_file(path, state_text);
  }

  // One request from the settings page, timed from the request to its answer.
  double timed_call(const std::string& name) {
    auto start = BenchClock::now();
    (void)call(name);
    return ms_since(start);
  }
};

void run(int folders) {
  Bench b(folders);
  Figures load, open, pause, resume, restart, view;
  for (int round = 0; round < kRounds; ++round) {
    b.write_states();
    auto start = BenchClock::now();
    for (const auto& path : b.state_paths) (void)engine::load_state(path);
    load.add(ms_since(start));
    start = BenchClock::now();
    for (const auto& folder : b.config.folders) (void)engine::open_engine(b.config, folder);
    open.add(ms_since(start));

    b.write_states();
    resume.add(b.timed_call("resume"));  // stops nothing, starts every engine: each loads its state
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the engines are in their first pass
    pause.add(b.timed_call("pause"));    // stops them all mid-pass

    b.write_states();
    (void)set_paused(false);
    start = BenchClock::now();
    start_sync(*b.app);  // what every change of the configuration runs after its save
    restart.add(ms_since(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = BenchClock::now();
    start_sync(*b.app);  // running engines mid-pass: stopped, then started again
    restart.add(ms_since(start));
    stop_sync(*b.app);
  }
  for (int i = 0; i < 200; ++i) {
    auto start = BenchClock::now();
    (void)fresh_view_json(*b.app);
    view.add(ms_since(start));
  }
  std::printf("%2d dossier(s) × %d fichiers | chargement des états %8.1f ms | ouverture des moteurs %8.1f ms | resume %8.1f ms (max %8.1f) | "
              "pause %8.1f ms (max %8.1f) | redémarrage %8.1f ms (max %8.1f) | build_view %6.3f ms\n",
              folders, kFiles, load.median(), open.median(), resume.median(), resume.worst(), pause.median(), pause.worst(),
              restart.median(), restart.worst(), view.median());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  // Folder counts named on the command line run alone (for a profile); none named, 1 and 10.
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10};
  for (int folders : counts) run(folders);
  return 0;
}
