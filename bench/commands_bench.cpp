// The commands that restart every engine (pause, resume, and a restart after a change of the
// configuration), with 1 and 10 folders whose saved states hold 100,000 files each, from the
// request to the answer; beside them the floor (loading those states) and one view snapshot.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "core/app.hpp"
#include "core/commands/invocation.hpp"
#include "core/commands/permissions.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/testing/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::desktop;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;
constexpr int kRounds = 5;

class NoShell final : public Shell {
 public:
  void show_main_window() override {}
  void emit_event(std::string_view, std::string) override {}
  void post(std::function<void()>) override {}
  void quit(int) override {}
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> samples;
  void add(double ms) { samples.push_back(ms); }
  double median() {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
  }
  double worst() { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
};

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

struct Bench {
  fs::path home;
  std::unique_ptr<testing::TestServer> server_owner;
  NoShell shell;
  std::unique_ptr<App> app;
  ClientConfig config;
  std::vector<fs::path> state_paths;
  std::string state_text;

  explicit Bench(int folders) {
    std::string pattern = (fs::temp_directory_path() / "tolvane-commands-bench-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOLVANE_CLIENT_DIR", (home / "config").c_str(), 1);
    testing::ServerOptions options;
    options.log_requests = false;
    server_owner = std::make_unique<testing::TestServer>(options);
    auto& server = *server_owner;
    (void)server.start();
    (void)server.add_user({.login = "marie", .password = "secret"});
    auto session = server.issue_token("marie", "Portable");
    config.server = server.base_url();
    config.login = "marie";
    config.token = session->token;
    config.device_id = session->device_id;
    config.instance_id = server.instance_id();
    for (int i = 0; i < folders; ++i) {
      fs::path local = home / ("Dossier " + std::to_string(i));
      fs::create_directories(local);
      config.folders.push_back(SyncFolder{folder_id(local), local, "D" + std::to_string(i), {}});
    }
    (void)save_config(config);
    state_text = engine::state_to_json(big_state());
    for (const auto& folder : config.folders) state_paths.push_back(engine::open_engine(config, folder)->state_path);
    auto [platform, fakes] = fake::make_platform();
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{});
  }
  ~Bench() {
    stop_sync(*app);
    app.reset();
    server_owner->stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  void write_states() {
    for (const auto& path : state_paths) {
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(state_text.data(), 1, state_text.size(), f);
      std::fclose(f);
    }
  }

  // One request from the settings page, timed from the request to its answer.
  double call(const std::string& name) {
    std::promise<CommandResult> answer;
    auto start = Clock::now();
    invoke_from_page(*app, Request{name, nlohmann::json::object(), Caller{"main", "tolvane-app://localhost/"},
                                   [&](CommandResult r) { answer.set_value(std::move(r)); }});
    auto result = answer.get_future().get();
    double ms = ms_since(start);
    if (!result) std::fprintf(stderr, "%s : %s\n", name.c_str(), result.error().c_str());
    return ms;
  }
};

void run(int folders) {
  Bench b(folders);
  Figures load, open, pause, resume, restart, view;
  for (int round = 0; round < kRounds; ++round) {
    b.write_states();
    auto start = Clock::now();
    for (const auto& path : b.state_paths) (void)engine::load_state(path);
    load.add(ms_since(start));
    start = Clock::now();
    for (const auto& folder : b.config.folders) (void)engine::open_engine(b.config, folder);
    open.add(ms_since(start));

    b.write_states();
    resume.add(b.call("resume"));  // stops nothing, starts every engine: each loads its state
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the engines are in their first pass
    pause.add(b.call("pause"));    // stops them all mid-pass

    b.write_states();
    (void)set_paused(false);
    start = Clock::now();
    start_sync(*b.app);  // what every change of the configuration runs after its save
    restart.add(ms_since(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = Clock::now();
    start_sync(*b.app);  // running engines mid-pass: stopped, then started again
    restart.add(ms_since(start));
    stop_sync(*b.app);
  }
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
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
  run(1);
  run(10);
  return 0;
}
