// The main thread's responsiveness: a 10 ms timer on the GUI thread records how late it fires
// (its largest lateness, and the stretches of more than 50 ms) while the program starts with
// 10 folders, while one folder syncs 10,000 new files, and while the file manager, the server and
// the keyring stall; in each stall the quit item is then chosen and timed to the program's end.
// The program is the real one, windows, tray, bridge and Linux facilities included, on a test
// server in this process; bench/run-lateness-bench runs it in a desktop session of its own with a
// tray host and a keyring.
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/app.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/menu_actions.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "pages/app_context.hpp"
#include "pages/embedded.hpp"
#include "shell/bridge.hpp"
#include "shell/explorer_window.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/qt_shell.hpp"
#include "shell/setup.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvane;
using namespace tolvane::desktop;
using BenchClock = std::chrono::steady_clock;

constexpr auto kTick = 10ms;
constexpr double kStretchMs = 50.0;
constexpr int kFolders = 10;
constexpr int kFilesAtStart = 100;  // per folder, uploaded by the first passes
constexpr int kBigSync = 10'000;

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A timer of the main thread: each tick notes how much later than due it came.
class LatenessProbe {
 public:
  LatenessProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(static_cast<int>(kTick.count()));
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto now = BenchClock::now();
      double late = ms(now - last_) - static_cast<double>(kTick.count());
      worst_ = std::max(worst_, late);
      if (late > kStretchMs) ++stretches_;
      last_ = now;
      beat_ = now.time_since_epoch().count();
    });
  }
  void start() {
    reset();
    timer_.start();
  }
  void reset() {
    worst_ = 0;
    stretches_ = 0;
    last_ = BenchClock::now();
    beat_ = last_.time_since_epoch().count();
  }
  double worst() const { return worst_; }
  int stretches() const { return stretches_; }
  // Read by the watchdog, on its own thread.
  BenchClock::time_point last_beat() const { return BenchClock::time_point(BenchClock::duration(beat_.load())); }

 private:
  QTimer timer_;
  BenchClock::time_point last_ = BenchClock::now();
  double worst_ = 0;
  int stretches_ = 0;
  std::atomic<BenchClock::rep> beat_{0};
};

// The program's shell, except that the end of the program is only noted.
class BenchShell final : public Shell {
 public:
  explicit BenchShell(QtShell& real) : real_(real) {}
  void show_main_window() override { real_.show_main_window(); }
  void emit_event(std::string_view name, std::string payload_json) override { real_.emit_event(name, std::move(payload_json)); }
  void post(std::function<void()> f) override { real_.post(std::move(f)); }
  void quit(int) override { quit_at_ = BenchClock::now().time_since_epoch().count(); }
  void set_tray_tooltip(std::string text) override { real_.set_tray_tooltip(std::move(text)); }
  void tray_kind_changed() override { real_.tray_kind_changed(); }
  void show_tray_message(std::string title, std::string body) override {
    real_.show_tray_message(std::move(title), std::move(body));
  }
  bool explorer_exists() override { return real_.explorer_exists(); }
  void build_explorer(ExplorerWindowSpec spec) override { real_.build_explorer(std::move(spec)); }
  void show_explorer(bool restore) override { real_.show_explorer(restore); }
  void explorer_script(std::string script) override { real_.explorer_script(std::move(script)); }
  void close_explorer() override { real_.close_explorer(); }
  void set_appearance(std::string theme) override { real_.set_appearance(std::move(theme)); }

  void forget_quit() { quit_at_ = 0; }
  std::optional<BenchClock::time_point> quit_at() const {
    auto at = quit_at_.load();
    if (at == 0) return std::nullopt;
    return BenchClock::time_point(BenchClock::duration(at));
  }

 private:
  QtShell& real_;
  std::atomic<BenchClock::rep> quit_at_{0};
};

// Runs the event loop until `done` holds or `limit` passes; true when it held.
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = BenchClock::now() + limit;
  while (BenchClock::now() < end) {
    if (done()) return true;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

void run_for(std::chrono::milliseconds spell) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(spell.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

// A page request as the bridge hands it over, on the main thread; the answer is dropped.
void from_page(App& app, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  (void)invoke_handler(app, Request{name, std::move(args), Caller{"main", "tolvane-app://localhost/index.html"},
                                    [](CommandResult) {}});
}

bool all_up_to_date(App& app) {
  auto statuses = app.host().statuses.get();
  if (statuses.size() != static_cast<std::size_t>(kFolders)) return false;
  return std::ranges::all_of(statuses, [](const auto& s) { return s.second.state == engine::SyncState::UpToDate; });
}

// A D-Bus service that takes a well-known name and never answers its calls.
class SilentService {
 public:
  explicit SilentService(const char* name) {
    std::string script = std::string(R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Silent(dbus.service.FallbackObject):
    def _message_cb(self, connection, message):
        pass  # every call, on every path, stays unanswered
Silent(bus, '/')
name = dbus.service.BusName(')") + name + R"(', bus, replace_existing=True, allow_replacement=True, do_not_queue=True)
print('ready', flush=True)
GLib.MainLoop().run()
)";
    process_.start("/usr/bin/python3", {"-c", QString::fromStdString(script)});
    process_.waitForStarted(10000);
    ready_ = process_.waitForReadyRead(20000);
  }
  ~SilentService() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  bool ready() const { return ready_; }

 private:
  QProcess process_;
  bool ready_ = false;
};

// With LATENESS_BENCH_STACKS set, the main thread's stack is written to stderr each time it has
// not ticked for 60 ms: the frames name what holds it (addr2line turns the offsets into names).
void write_main_stack(int) {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  static const char head[] = "--- fil principal en retard, pile :\n";
  (void)!::write(2, head, sizeof head - 1);
  ::backtrace_symbols_fd(frames, n, 2);
}

struct Row {
  std::string what;
  double worst_ms = 0;
  int stretches = 0;
  std::optional<double> quit_s;  // quit item to the program's end, when measured
  std::string note;
};

std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

void print_table() {
  std::printf("\n%-44s %14s %14s %12s  %s\n", "phase", "worst late ms", "over 50 ms", "quit s", "note");
  for (const auto& r : rows()) {
    std::string quit = r.quit_s ? std::to_string(r.quit_s.value()).substr(0, 6) : "-";
    std::printf("%-44s %14.1f %14d %12s  %s\n", r.what.c_str(), r.worst_ms, r.stretches, quit.c_str(), r.note.c_str());
  }
  std::printf("target: no stretch over %.0f ms; quit under %d s per engine (%d engines)\n", kStretchMs, 10, kFolders);
  std::fflush(stdout);
}

// The quit item, from the main thread, timed to the shell's end of the program; the engines are
// started again afterwards for the next phase.
std::optional<double> time_quit(App& app, BenchShell& shell, std::chrono::seconds limit) {
  shell.forget_quit();
  auto asked = BenchClock::now();
  on_tray_menu_event(app, "quit");
  if (!run_until([&] { return shell.quit_at().has_value(); }, limit)) return std::nullopt;
  return ms(*shell.quit_at() - asked) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home = bench::make_scratch_dir("tolvane-lateness");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TOLVANE_CLIENT_DIR", (home / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  // An xdg-open of the bench's own, first on PATH: what the program opens is only counted.
  fs::create_directories(home / "bin");
  bench::write_small_file(home / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n");
  fs::permissions(home / "bin/xdg-open", fs::perms::owner_all);
  ::setenv("PATH", ((home / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);

  testing::ServerOptions options;
  options.log_requests = false;
  testing::TestServer server(options);
  if (!server.start() || !server.add_user({.login = "marie", .password = "secret"})) return 1;
  auto session = server.issue_token("marie", "Portable");
  if (!session) return 1;
  ClientConfig config;
  config.server = server.base_url();
  config.login = "marie";
  config.token = session->token;
  config.device_id = session->device_id;
  config.instance_id = server.instance_id();
  config.device_name = "Portable";
  config.excludes = default_excludes();
  for (int i = 0; i < kFolders; ++i) {
    fs::path local = home / ("Dossier " + std::to_string(i));
    fs::create_directories(local);
    for (int f = 0; f < kFilesAtStart; ++f) {
      bench::write_small_file(local / ("f" + std::to_string(f) + ".txt"), "contenu " + std::to_string(f));
    }
    config.folders.push_back(SyncFolder{folder_id(local), local, "D" + std::to_string(i), {}});
  }
  if (!save_config(config)) return 1;
  // The sign-in form remembers marie: every view asks the keyring whether her password is kept.
  save_prefs(Prefs{config.server, "marie", "Portable", true});

  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const AppContext* context = new AppContext(build_app_context(embedded_assets()));
  QtShell qt_shell;
  BenchShell shell(qt_shell);
  auto* app = new App(shell, make_linux_platform(), LaunchArgs{{"tolvane-desktop", "--background"}, home});
  qt_shell.create_windows(*context);
  attach_bridge(*app, *qt_shell.main_window(), QStringLiteral("main"));
  qt_shell.on_explorer_built([app](ExplorerWindow& window) { attach_bridge(*app, window, QStringLiteral("web")); });

  LatenessProbe probe;
  // A main thread blocked for good cannot print: the watchdog prints what was measured and ends.
  std::atomic<const char*> phase{"démarrage"};
  std::thread([&] {
    for (;;) {
      std::this_thread::sleep_for(1s);
      if (BenchClock::now() - probe.last_beat() > 90s) {
        rows().push_back({phase.load(), ms(BenchClock::now() - probe.last_beat()), 1, std::nullopt,
                          "main thread still blocked: run ended here"});
        print_table();
        std::_Exit(2);
      }
    }
  }).detach();

  if (std::getenv("LATENESS_BENCH_STACKS") != nullptr) {
    void* first[1];
    (void)::backtrace(first, 1);  // loads what backtrace needs now, never inside the handler
    ::signal(SIGUSR2, write_main_stack);
    std::thread([&probe, main = ::pthread_self()] {
      BenchClock::time_point sampled{};
      for (;;) {
        std::this_thread::sleep_for(5ms);
        auto beat = probe.last_beat();
        if (BenchClock::now() - beat > 60ms && beat != sampled) {
          sampled = beat;
          ::pthread_kill(main, SIGUSR2);
        }
      }
    }).detach();
  }

  auto measure = [&](const char* what, auto&& work) -> Row& {
    phase = what;
    probe.reset();
    Row row;
    row.what = what;
    work(row);
    row.worst_ms = probe.worst();
    row.stretches = probe.stretches();
    rows().push_back(row);
    std::printf("%s: %.1f ms at worst, %d over 50 ms%s\n", what, row.worst_ms, row.stretches, row.note.c_str());
    std::fflush(stdout);
    return rows().back();
  };
  auto restart = [&] {
    app->spawn([app](std::stop_token) { start_sync(*app); });
    run_until([&] { return all_up_to_date(*app); }, 180s);
  };

  probe.start();
  measure("start with 10 folders (100 new files each)", [&](Row& row) {
    auto began = BenchClock::now();
    QTimer::singleShot(0, &qapp, [app, &qt_shell] { setup(*app, qt_shell); });
    if (!run_until([&] { return all_up_to_date(*app); }, 240s)) row.note = " (not up to date after 240 s)";
    row.note += " " + std::to_string(static_cast<int>(ms(BenchClock::now() - began))) + " ms to up to date";
  });

  measure("one folder syncs 10,000 new files", [&](Row& row) {
    auto began = BenchClock::now();
    std::atomic<bool> written{false};
    fs::path big = config.folders[0].local / "lot";
    std::thread writer([&] {
      for (int i = 0; i < kBigSync; ++i) {
        if (i % 500 == 0) fs::create_directories(big / ("d" + std::to_string(i / 500)));
        bench::write_small_file(big / ("d" + std::to_string(i / 500)) / ("g" + std::to_string(i) + ".txt"),
                                "fichier " + std::to_string(i));
      }
      written = true;
    });
    auto on_server = [&] {
      for (int i : {0, kBigSync / 2, kBigSync - 1}) {
        std::string path = "D0/lot/d" + std::to_string(i / 500) + "/g" + std::to_string(i) + ".txt";
        if (!server.item("marie", path)) return false;
      }
      return true;
    };
    bool done = run_until([&] { return written && on_server() && all_up_to_date(*app); }, 600s);
    writer.join();
    if (!done) row.note = " (not synced after 600 s)";
    row.note += " " + std::to_string(static_cast<int>(ms(BenchClock::now() - began) / 1000)) + " s to synced";
  });

  // Stalls: the desktop's file manager, then the server, then the keyring (last: with a keyring
  // read on the main thread, nothing after it may run).
  {
    SilentService file_manager("org.freedesktop.FileManager1");
    Row& row = measure("file manager stalls: 3 reveals, 3 opens, tray open", [&](Row& r) {
      if (!file_manager.ready()) r.note = " (no silent file manager)";
      for (int i = 0; i < 3; ++i) from_page(*app, "reveal_folder", {{"folder", config.folders[0].id}});
      for (int i = 0; i < 3; ++i) from_page(*app, "open_folder", {{"folder", config.folders[i].id}});
      on_tray_menu_event(*app, "open");
      run_for(8s);
    });
    (void)row;
    measure("  then the quit item", [&](Row& q) { q.quit_s = time_quit(*app, shell, 120s); });
  }
  restart();

  measure("server stalls: 8 explorer openings, sync now, view", [&](Row&) {
    // Long enough to outlast the quit below; the stalled requests then end, freeing their workers.
    for (const char* route : {"/api/tree", "/api/devices/heartbeat", "/api/auth/handoff", "/api/me", "/api/server/info"}) {
      server.inject(testing::Fault::on("", route).always().stall(240s));
    }
    for (int i = 0; i < 8; ++i) on_tray_menu_event(*app, "web");
    from_page(*app, "get_view");
    from_page(*app, "sync_now");
    run_for(8s);
  });
  measure("  then the quit item", [&](Row& q) { q.quit_s = time_quit(*app, shell, 230s); });
  server.clear_faults();
  run_until([] { return false; }, 30s);  // the stalls end
  restart();

  {
    // The session's keyring goes; one that takes its name and never answers comes instead.
    if (const char* pid = std::getenv("LATENESS_BENCH_KEYRING_PID")) ::kill(std::atoi(pid), SIGTERM);
    std::this_thread::sleep_for(1s);
    SilentService keyring("org.freedesktop.secrets");
    measure("keyring stalls: a remembered password changes, page view", [&](Row& r) {
      if (!keyring.ready()) r.note = " (no silent keyring)";
      // What a sign-in that remembers the password does first (on a task); then the page asks
      // for the view, which says whether a password is remembered.
      std::thread([app, &config] { (void)app->platform().credentials->delete_password(config.server, "autre"); }).detach();
      run_for(500ms);
      from_page(*app, "get_view");
      run_for(8s);
    });
    measure("  then the quit item", [&](Row& q) { q.quit_s = time_quit(*app, shell, 180s); });
  }

  print_table();
  std::_Exit(0);  // the windows and engines go with the process
}
