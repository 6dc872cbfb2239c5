/*
 * Finds, downloads and installs new versions of the program. One shared Updates record, behind its
 * mutex, holds the phase, the release on offer and the downloaded package; publish changes it and
 * then tells the pages and the tray menu. A check, asked for or made by the hourly loop, sets
 * `pending`; update_download turns that into `package`; update_install needs both, of the same
 * version, stops the engines, replaces the executable and starts it again. The phase also serves
 * as a gate: no check or download begins during a busy one.
 */
#include "core/updates.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/notify.hpp"
#include "core/prefs.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "tolvane/config/config.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;

// An installation waits at most 60 times 5 s, so 300 s, for a synchronisation to end, then goes
// ahead anyway.
constexpr int kSyncWaits = 60;
constexpr auto kSyncWait = 5s;
constexpr std::uint32_t kCountdown = 5;

// The package downloaded, with the version it is of: an installation puts in only a package of
// the version on offer.
struct Package {
  std::string version;
  std::shared_ptr<const std::string> bytes;
};

struct Updates {
  std::mutex mutex;
  UpdateState state;
  std::optional<updater::Release> pending;
  std::optional<Package> package;
  // The version the loop last notified of; a check asked for by hand does not set it.
  std::optional<std::string> announced;
  bool installing = false;  // keeps a second installation out
  // Empty until first needed or given by use_update_settings; reset_update_state leaves it alone.
  std::optional<UpdateSettings> settings;
};

Updates& updates() {
  static Updates u;
  return u;
}

// "available" and "ready" are not busy: a new check or download may start from them.
bool busy_phase(const std::string& phase) {
  return phase == "waiting" || phase == "checking" || phase == "installing" || phase == "downloading";
}

UpdateSettings current_settings() {
  auto& u = updates();
  std::lock_guard lock(u.mutex);
  if (!u.settings) u.settings = builtin_update_settings();
  return *u.settings;
}

// Runs `change` under the lock; when it answers true, publishes the state it left.
template <class F>
bool publish(App& app, F&& change) {
  auto& u = updates();
  UpdateState copy;
  {
    std::lock_guard lock(u.mutex);
    if (!change(u)) return false;
    copy = u.state;
  }
  // Sent from the copy with the lock released: the mutex is not recursive, so whatever these calls
  // reach may read the state again.
  app.shell().emit_event("update-state", update_state_json(copy));
  // In the other phases no version is passed on, which disables the menu entry.
  bool offered = copy.phase == "available" || copy.phase == "downloading" || copy.phase == "ready";
  set_update_available(app, offered ? copy.version : std::nullopt);
  return true;
}

void replace(App& app, UpdateState state) {
  publish(app, [&](Updates& u) {
    u.state = std::move(state);
    return true;
  });
}

template <class F>
void amend(App& app, F&& change) {
  publish(app, [&](Updates& u) {
    change(u.state);
    return true;
  });
}

UpdateState phase_state(std::string phase, std::optional<std::string> version = std::nullopt,
                        std::optional<std::string> message = std::nullopt) {
  UpdateState s;
  s.phase = std::move(phase);
  s.version = std::move(version);
  s.message = std::move(message);
  return s;
}

// Starts from a fresh state, so that no byte count, countdown or message of an earlier phase stays
// on show.
UpdateState offer(const updater::Release& release, std::string phase) {
  UpdateState s;
  s.phase = std::move(phase);
  s.version = release.version;
  s.notes = release.notes;
  return s;
}

}  // namespace

UpdateSettings builtin_update_settings() {
  UpdateSettings s;
  s.updater = updater::builtin_settings(kAppVersion);
  return s;
}

void use_update_settings(UpdateSettings settings) {
  auto& u = updates();
  std::lock_guard lock(u.mutex);
  u.settings = std::move(settings);
}

void reset_update_state() {
  auto& u = updates();
  std::lock_guard lock(u.mutex);
  u.state = {};
  u.pending.reset();
  u.package.reset();
  u.announced.reset();
  u.installing = false;
}

UpdateState update_state_snapshot() {
  auto& u = updates();
  std::lock_guard lock(u.mutex);
  // An empty phase means that nothing has happened yet; the JSON gives it the same name.
  if (u.state.phase.empty()) return phase_state("idle");
  return u.state;
}

std::string update_state_json(const UpdateState& state) {
  nlohmann::ordered_json doc;
  // An absent value is written as null, so the pages find the same keys in every state.
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  doc["phase"] = state.phase.empty() ? "idle" : state.phase;
  doc["version"] = text(state.version);
  doc["notes"] = text(state.notes);
  doc["downloaded"] = state.downloaded;
  doc["total"] = state.total ? nlohmann::ordered_json(*state.total) : nullptr;
  doc["countdown"] = state.countdown ? nlohmann::ordered_json(*state.countdown) : nullptr;
  doc["message"] = text(state.message);
  // Invalid UTF-8, in release notes or an error text for instance, is replaced; by default dump
  // would throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool update_busy() {
  auto& u = updates();
  std::lock_guard lock(u.mutex);
  return busy_phase(u.state.phase);
}

std::string up_to_date_text() { return "Tolvane est à jour (" + std::string(kAppVersion) + ")"; }

void set_update_available(App& app, std::optional<std::string> version) {
  app.host().update_available.set(version);
  if (auto item = app.host().update_item.get()) {
    item->set_text(version ? "Mise à jour " + *version + " disponible…" : up_to_date_text());
    item->set_enabled(version.has_value());
  }
  app.shell().emit_event("view", fresh_view_json(app));
}

updater::Outcome<std::optional<updater::Release>> fetch_update(std::stop_token stop) {
  // A copy, so the server's endpoint added below does not pile up in the shared settings from one
  // check to the next.
  updater::Settings settings = current_settings().updater;
  // The built-in endpoint, then the configured server's manifest.
  settings.endpoints.resize(std::min<std::size_t>(settings.endpoints.size(), 1));
  if (auto config = try_load_config()) {
    std::string server = config->server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    settings.endpoints.push_back(server + "/updates/latest.json");
  }
  return updater::check(settings, std::move(stop));
}

void check_for_update(App& app, std::stop_token stop) {
  bool started = publish(app, [](Updates& u) {
    // Testing and taking the phase under one lock lets only one of two simultaneous callers
    // through. Each outcome below must then leave "checking", or later checks would be refused.
    if (busy_phase(u.state.phase)) return false;
    u.state = phase_state("checking");
    return true;
  });
  if (!started) return;
  auto found = fetch_update(std::move(stop));
  if (!found) {
    replace(app, phase_state("error", std::nullopt, "Vérification impossible : " + found.error()));
  } else if (!*found) {
    replace(app, phase_state("uptodate", std::string(kAppVersion)));
  } else {
    const updater::Release& release = **found;
    publish(app, [&](Updates& u) {
      u.pending = release;
      // A package kept from an earlier offer goes, so an installation has to wait for a new
      // download.
      u.package.reset();
      u.state = offer(release, "available");
      return true;
    });
  }
}

void menu_update_task(App& app) {
  // Only while nothing has been checked yet: after "uptodate" or "error" this does nothing.
  if (update_state_snapshot().phase == "idle") check_for_update(app, app.stopping());
}

void update_loop_turn(App& app, std::stop_token stop) {
  if (!load_app_prefs().auto_update) return;
  // "ready" is excluded too, so that a background find does not replace an offer already
  // downloaded.
  auto idle = [](const Updates& u) { return !busy_phase(u.state.phase) && u.state.phase != "ready"; };
  {
    auto& u = updates();
    std::lock_guard lock(u.mutex);
    // Merely spares a useless fetch; the same test inside publish is the one that decides.
    if (!idle(u)) return;
  }
  auto found = fetch_update(std::move(stop));
  if (!found || !*found) return;  // the loop keeps its failures to itself
  const updater::Release& release = **found;
  bool differs = false;
  // A check or a download that began while this fetch ran keeps the state: this find is dropped.
  bool published = publish(app, [&](Updates& u) {
    if (!idle(u)) return false;
    // Finding the same version an hour later refreshes the offer without a second notification.
    differs = u.announced != release.version;
    u.announced = release.version;
    u.pending = release;
    u.state = offer(release, "available");
    return true;
  });
  if (published && differs)
    notify(app, "Mise à jour d'Tolvane disponible",
           "La version " + release.version + " est prête à être téléchargée : ouvrez Tolvane pour l'installer.");
}

void spawn_update_loop(App& app) {
  app.spawn_loop([&app](std::stop_token stop) {
    // The first turn comes a minute after the start, the following ones an hour after the previous
    // turn ended.
    if (!app.clock().sleep_for(60s, stop, kUpdateLoopWaitTag)) return;
    for (;;) {
      update_loop_turn(app, stop);
      if (!app.clock().sleep_for(3600s, stop, kUpdateLoopWaitTag)) return;
    }
  });
}

void update_download(App& app, std::stop_token stop) {
  std::optional<updater::Release> release;
  bool started = publish(app, [&](Updates& u) {
    if (!u.pending || busy_phase(u.state.phase)) return false;
    // This copy names the version for the whole download, so the package is labelled with what was
    // really fetched.
    release = u.pending;
    u.state = offer(*release, "downloading");
    return true;
  });
  if (!started) return;
  ProgressThrottle throttle(app.clock().now());
  std::uint64_t received = 0;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    // Counted before the throttle: if chunks of 10, 20 and 30 bytes arrive and only the third is
    // due, it publishes 60.
    received += length;
    if (!throttle.due(app.clock().now())) return;
    amend(app, [&](UpdateState& s) {
      s.total = total;
      s.downloaded = received;
    });
  };
  auto bytes = updater::download(current_settings().updater, *release, on_chunk, std::move(stop));
  if (!bytes) {
    // `pending` stays and "error" is not busy, so the download can be asked for again.
    replace(app, phase_state("error", release->version, "Téléchargement impossible : " + bytes.error()));
    return;
  }
  // Read before the move below empties the string.
  auto size = static_cast<std::uint64_t>(bytes->size());
  auto kept = std::make_shared<const std::string>(std::move(*bytes));
  publish(app, [&](Updates& u) {
    u.package = Package{release->version, std::move(kept)};
    u.state = offer(*release, "ready");
    // The throttle may have swallowed the last chunks, so the final figures come from the real
    // size.
    u.state.downloaded = size;
    u.state.total = size;
    return true;
  });
}

void update_install(App& app, std::stop_token stop) {
  auto& u = updates();
  // Copies both under one lock, so the installation keeps a matching pair whatever is offered
  // meanwhile; the package's bytes are shared, not duplicated.
  auto take = [&]() -> std::optional<std::pair<updater::Release, Package>> {
    std::lock_guard lock(u.mutex);
    if (u.installing || !u.pending || !u.package) return std::nullopt;
    return std::pair{*u.pending, *u.package};
  };
  auto found = take();
  if (!found) return;
  if (found->second.version != found->first.version) {
    // The package is of an older offer: fetch the version on offer first.
    update_download(app, stop);
    // The download may have been refused or have failed, so the pair is read and compared again.
    found = take();
    if (!found || found->second.version != found->first.version) return;
  }
  {
    std::lock_guard lock(u.mutex);
    // Tested again because the lock was let go after take(): two calls may both have got this far.
    if (u.installing) return;
    u.installing = true;
  }
  // Every early return from here on must go through this, directly or by fail, or no later
  // installation could start.
  auto done = [&] {
    std::lock_guard lock(u.mutex);
    u.installing = false;
  };
  const updater::Release& release = found->first;
  const Package& package = found->second;

  for (int i = 0; i < kSyncWaits; ++i) {
    if (app.host().tray_state.get() != TrayKind::Syncing) break;
    amend(app, [](UpdateState& s) {
      s.phase = "waiting";
      s.message = "En attente de la fin de la synchronisation…";
    });
    if (!app.clock().sleep_for(kSyncWait, stop, kUpdateSyncWaitTag)) return done();
  }
  amend(app, [](UpdateState& s) {
    s.phase = "installing";
    s.message = "Installation…";
  });
  // No engine should be at work while the executable is replaced; this may block for up to 10 s
  // per engine.
  stop_sync(app);

  UpdateSettings settings = current_settings();
  // The engines are stopped by now, so a failure has to bring them back. The restart is a task of
  // its own, as it can block too.
  auto fail = [&](const std::string& why) {
    replace(app, phase_state("error", release.version, "Installation impossible : " + why));
    done();
    app.spawn([&app](std::stop_token) { start_sync(app); });
  };
  std::filesystem::path executable = settings.executable;
  if (executable.empty()) {
    auto running = updater::running_executable();
    if (!running) return fail(running.error());
    executable = *running;
  }
  if (auto installed = updater::install(*package.bytes, executable); !installed) return fail(installed.error());

  // Shows 5, 4, 3, 2, 1, one second each; the test against 1 ends the loop before the unsigned
  // counter could wrap.
  for (std::uint32_t n = kCountdown; n >= 1; --n) {
    amend(app, [&](UpdateState& s) {
      s.phase = "installing";
      s.countdown = n;
      s.message = "Tolvane " + release.version + " est installé. Redémarrage dans " + std::to_string(n) + " s…";
    });
    if (!app.clock().sleep_for(1s, stop, kUpdateCountdownTag)) return done();
  }
  const auto& args = app.launch().args;
  // The first argument is dropped, since the path is passed separately; an empty list is kept as
  // it is, because begin() + 1 would lie beyond its end.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto started = updater::start_detached(executable, rest);
  if (!started) return fail(started.error());
  if (settings.start_after_exit) started->keep_until_exit();
  else started->release();
  app.shell().quit(0);
}

}  // namespace tolvane::desktop
