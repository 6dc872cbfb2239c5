#pragma once
// The program's one piece of shared, mutable state. Each field has its own lock, held briefly
// and one at a time. The only nesting: build_view takes `device_question` while it holds
// `update_available`, always in that order.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/locked.hpp"
#include "core/menu_item.hpp"
#include "tolvane/engine/run_loop.hpp"
#include "tolvane/engine/status.hpp"
#include "tolvane/util/channel.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane::desktop {

class EngineTask;  // the thread running one engine's loop (engine supervision)

// One running engine. Dropping the handle does not stop the engine: its token does.
struct EngineHandle {
  std::string folder_id;
  std::stop_source cancel;
  std::shared_ptr<EngineTask> task;
};

// The tray icon's kind; the values are the ones the tray animation reads.
enum class TrayKind : std::uint8_t {
  Idle = 0,         // no status yet, nothing configured, sleeping or stopped
  UpToDate = 1,
  Syncing = 2,      // the only animated kind
  Paused = 3,
  Blocked = 4,
  LoginNeeded = 5,  // the server refuses the login, whatever the state
};

// A question the server put to this computer and the user has not answered.
struct DeviceQuestion {
  std::string device_id;
  std::int64_t question_at = 0;  // as the server sent it; 0 when it sent none
  bool operator==(const DeviceQuestion&) const = default;
};

// What was already told to the user, so that each condition is announced once.
struct NotifyMemory {
  std::optional<std::string> last_error;
  std::int64_t last_conflict_ts = 0;  // Unix seconds of the newest conflict announced
  bool needs_login = false;
};

// The tray's account header (with its icon) and its two lines "acc-sub" and "acc-usage".
struct AccountItems {
  std::shared_ptr<IconMenuItem> header;
  std::shared_ptr<MenuItem> sub;
  std::shared_ptr<MenuItem> usage;
};

struct Host {
  // Held only while the list is taken out or replaced; cancelling and waiting happen outside.
  Locked<std::vector<EngineHandle>> engines;
  Locked<std::map<std::string, engine::Status>> statuses;
  Locked<std::map<std::string, Sender<engine::EngineCmd>>> engine_tx;
  Locked<std::optional<engine::Status>> status;  // the combination of all folders
  Locked<std::shared_ptr<MenuItem>> status_item;
  Locked<std::optional<AccountItems>> account_items;
  Locked<std::shared_ptr<MenuItem>> update_item;
  Locked<std::optional<std::string>> update_available;
  Locked<std::optional<SteadyTime>> last_reconnect;
  Locked<TrayKind> tray_state{TrayKind::Idle};
  Locked<std::optional<SteadyTime>> sync_started;
  Locked<std::optional<DeviceQuestion>> device_question;
  Locked<NotifyMemory> notified;
  // A wipe check (and the wipe it may lead to) is under way: the refusals of the other folders
  // wait for its outcome instead of wiping a second time.
  Locked<bool> wipe_running{false};
};

}  // namespace tolvane::desktop
