#pragma once
// The notices loop: every 20 s it asks the server whether an administrator put a question to this
// computer (kept in Host for the settings page) and which notifications arrived since the last
// one seen here (shown to the user). The last seen id is kept per server instance in
// "notices.json".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "platform/notifier.hpp"
#include "tolvane/records/entry.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// The pause after each cycle, and the tag of its wait (ManualClock::wait_for_waiters).
inline constexpr std::chrono::seconds kNoticesPause{20};
inline constexpr std::string_view kNoticesWaitTag = "notices";
// Notifications shown one by one per cycle; the rest are summed up in one more.
inline constexpr std::size_t kNoticesShown = 5;

// Starts the loop on a thread of its own; it runs until the program ends.
void spawn_notices_loop(App& app);
// One cycle: the device question, then the notifications. Fails only when the client cannot be
// built or the notifications cannot be fetched.
Result<void> notices_cycle(App& app, std::stop_token stop = {});
// What a cycle shows of a page of notifications (ids left empty): the unread ones from the last
// to the first, at most five, then one summary of the others.
std::vector<Notice> notices_to_show(const std::vector<Notification>& list);

// Stores the pending question; when it changed, sends a fresh view to the pages.
void set_device_question(App& app, std::optional<DeviceQuestion> question);

// "notices.json": the last seen id of one instance, when the text holds one that fits 64 bits.
std::optional<std::int64_t> read_last_seen(std::string_view text, std::string_view instance_id);
// The file's new text: `previous` when it is a JSON object (other instances kept), else an empty
// one, with this instance's entry set; compact, keys in byte order.
std::string write_last_seen(std::string_view previous, std::string_view instance_id, std::int64_t id);

}  // namespace tolvane::desktop
