// The view snapshot is rebuilt at every status of every folder: how long one build takes with 10
// folders, with the password read from a store in memory, beside one read of the remembered
// password from the session's Secret Service (when one answers: bench/run-view-bench starts a
// keyring), to tell whether that read dominates.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QCoreApplication>

#include "bench_support.hpp"
#include "core/app.hpp"
#include "core/prefs.hpp"
#include "core/view.hpp"
#include "desktop_bench_support.hpp"
#include "platform/fake.hpp"
#include "platform/linux_credentials.hpp"
#include "tolvane/config/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::desktop;

using bench::NoShell;

// Fixture for the view build: a scratch home with ten configured folders, their statuses and a
// password in the fake store, so the build has realistic input without a server or a keyring.
struct Setup {
  fs::path home;
  NoShell shell;
  std::unique_ptr<App> app;

  Setup() {
    home = bench::make_scratch_dir("tolvane-view-bench");
    // The environment must point here before the saves below: config_dir() reads it on every call,
    // and save_config would otherwise replace the client.json of whoever runs the benchmark.
    fs::path config_dir = home / "config";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOLVANE_CLIENT_DIR", config_dir.c_str(), 1);
    ClientConfig config;
    config.server = "https://tolvane.example";
    config.login = "marie";
    config.token = "jeton";
    config.device_id = "poste";
    config.instance_id = "instance";
    for (int i = 0; i < 10; ++i) {
      fs::path local = home / ("Dossier " + std::to_string(i));
      // The id is a hash of the path text, so the ten distinct paths give ten distinct keys in the
      // status map below.
      config.folders.push_back(SyncFolder{folder_id(local), local, "D" + std::to_string(i), {}});
    }
    (void)save_config(config);
    save_prefs({config.server, config.login, "Portable", true});
    save_app_prefs({});
    auto [platform, fakes] = fake::make_platform();
    (void)fakes.credentials->set_password(config.server, config.login, "secret");
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{});
    std::map<std::string, engine::Status> statuses;
    for (const auto& f : config.folders) {
      engine::Status s;
      s.state = engine::SyncState::UpToDate;
      s.folder = f.id;
      for (int j = 0; j < 30; ++j) engine::push_recent(s, engine::RecentKind::Up, "dossier/fichier " + std::to_string(j) + ".txt", j);
      statuses[f.id] = s;
    }
    // Combined first, because the next line moves the map away.
    engine::Status combined = engine::aggregate_status(statuses);
    app->host().statuses.set(std::move(statuses));
    app->host().status.set(std::move(combined));
  }
  // The app goes before its folder does; left to member destruction, it would outlive remove_all.
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Setup() {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// Built on first use, which falls inside main once qapp exists, then shared by later calls.
Setup& setup() {
  static Setup s;
  return s;
}

// setup() runs ahead of the loop, so building the fixture is not timed.
void BM_BuildView10Folders(benchmark::State& state) {
  App& app = *setup().app;
  for (auto _ : state) benchmark::DoNotOptimize(fresh_view_json(app));
}
BENCHMARK(BM_BuildView10Folders)->Unit(benchmark::kMicrosecond);

void BM_SecretServiceRead(benchmark::State& state) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("pas de bus de session");
    return;
  }
  // Static because the library may call this function several times while it settles the iteration
  // count; one store serves them all.
  static auto store = make_secret_service_store();
  (void)store->set_password("https://tolvane.example", "marie", "secret");
  for (auto _ : state) benchmark::DoNotOptimize(store->get_password("https://tolvane.example", "marie"));
}
BENCHMARK(BM_SecretServiceRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
