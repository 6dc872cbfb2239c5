#pragma once
// Self-update: the update state the page and the menus show, the check for a new version, the
// hourly loop that announces one, and the download and installation of the package.
//
// The state, the version on offer ("pending"), the downloaded package (with the version it is
// of) and the last version announced share one lock, held only to read or change them: never
// across a request, a wait or an emission. Every change is published: the event "update-state"
// with a copy of the state, then the available version in Host, the menu item and the view.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/app.hpp"
#include "updater/updater.hpp"

namespace tolvane::desktop {

// In the order of the keys of its JSON form.
struct UpdateState {
  std::string phase;  // empty reads as "idle"
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint32_t> countdown;
  std::optional<std::string> message;
  bool operator==(const UpdateState&) const = default;
};

// The waits of the loop, the installation's wait for synchronisation and its countdown
// (ManualClock::wait_for_waiters).
inline constexpr std::string_view kUpdateLoopWaitTag = "update-loop";
inline constexpr std::string_view kUpdateSyncWaitTag = "update-sync-wait";
inline constexpr std::string_view kUpdateCountdownTag = "update-countdown";

// What the updates use: the updater's settings (the built-in endpoint first, the public key) and
// the executable that an installation replaces and restarts.
struct UpdateSettings {
  updater::Settings updater;
  std::filesystem::path executable;  // empty: the running program
  // The restarted program waits until this process has ended (so that it does not find the old
  // one still running); tests let it start at once.
  bool start_after_exit = true;
};
// The build's settings, for the running program.
UpdateSettings builtin_update_settings();
// Replaces the settings for the rest of the process (tests: the local server, a key of the run).
void use_update_settings(UpdateSettings settings);
// Empties the state, the pending update, the package and the announced version (tests).
void reset_update_state();

// A copy of the state; an empty phase is reported as "idle".
UpdateState update_state_snapshot();
// The compact JSON of a state, absent values null.
std::string update_state_json(const UpdateState& state);
// While a check, a download, a wait or an installation is under way.
bool update_busy();

// The update item's title when no update is on offer.
std::string up_to_date_text();
// Keeps the available version in Host, retitles the update item and sends a fresh view.
void set_update_available(App& app, std::optional<std::string> version);

// Asks the updater for a newer version: the built-in endpoint, then the configured server's.
updater::Outcome<std::optional<updater::Release>> fetch_update(std::stop_token stop = {});
// One check asked for by the user; nothing while an update activity is under way.
void check_for_update(App& app, std::stop_token stop = {});
// The menus' update item: a check only while nothing has happened yet (phase "idle"); in every
// other phase the settings window, which the item has just shown, tells where things stand.
void menu_update_task(App& app);
// After 60 s and then every hour: a check when automatic updates are on, announcing each new
// version once.
void spawn_update_loop(App& app);
// One turn of that loop (the check and its announcement), without its waits.
void update_loop_turn(App& app, std::stop_token stop = {});

// Downloads and verifies the version on offer; the outcome is reported through the state.
void update_download(App& app, std::stop_token stop = {});
// Waits for a running pass, stops synchronisation, installs the downloaded package, counts down
// and restarts; a failure is reported through the state and synchronisation starts again.
void update_install(App& app, std::stop_token stop = {});

// The download's progress rule: publish when more than 150 ms have passed since the last one.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(SteadyTime start) : last_(start) {}
  bool due(SteadyTime now) {
    if (now - last_ <= std::chrono::milliseconds(150)) return false;
    last_ = now;
    return true;
  }

 private:
  SteadyTime last_;
};

}  // namespace tolvane::desktop
