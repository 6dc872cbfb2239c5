/*
 * Polls the server for a pending device question and for new notifications, carrying the newest
 * notification id from one cycle to the next in a small JSON file rather than in memory. Each
 * cycle handles the question first, then reads the saved id, fetches with it, shows what is unread
 * and writes the newest id back. The question takes its own path: it goes into Host, and the pages
 * hear of it only when it differs from the stored one. Choosing notices and reading or rewriting
 * the JSON text are pure functions; the cycle and one helper do the input and output around them.
 */
#include "core/notices.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/notify.hpp"
#include "core/view.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

constexpr const char* kNoticesFile = "notices.json";

// With exceptions off, malformed text gives a discarded value, turned here into nullopt. Empty
// text ends the same way, so a file not yet written needs no case of its own.
std::optional<nlohmann::json> parse_quietly(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The error as a developer reads it: its kind and all its parts.
std::string diagnostic(const Error& error) {
  if (const ApiError* api = error.api_error()) return api->debug();
  std::string kind = error.system_error() ? "Système" : "Message";
  return fmt::format("{} {{ chaîne: [{}] }}", kind, fmt::join(error.chain(), " | "));
}

// The question this computer is asked in the device list, if any ("ask", exactly).
std::optional<DeviceQuestion> own_question(const std::vector<DeviceInfo>& devices, const std::string& device_id) {
  for (const auto& d : devices) {
    if (d.id == device_id && d.question && *d.question == "ask") return DeviceQuestion{d.id, d.question_at.value_or(0)};
  }
  // Reached also when the device is listed with another question value: the caller stores this
  // nullopt, which clears a question asked earlier.
  return std::nullopt;
}

void save_last_seen(const std::string& instance_id, std::int64_t id) {
  auto dir = config_dir();
  if (!dir) return;
  auto path = *dir / kNoticesFile;
  // The whole file is rewritten, so its old text is read first to keep the other instances'
  // entries.
  auto previous = read_file(path);
  (void)write_file(path, write_last_seen(previous ? *previous : std::string(), instance_id, id));
}

}  // namespace

std::vector<Notice> notices_to_show(const std::vector<Notification>& list) {
  std::vector<Notice> out;
  std::size_t unread = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->read) continue;
    // The count goes on past the limit because the summary needs it: with 8 unread, the last 5 are
    // shown and the summary says 3.
    if (++unread <= kNoticesShown) out.push_back({"", it->title, it->body});
  }
  if (unread > kNoticesShown) {
    out.push_back({"", "Tolvane",
                   fmt::format("{} autres notifications : ouvrez l'explorateur pour les voir.", unread - kNoticesShown)});
  }
  return out;
}

std::optional<std::int64_t> read_last_seen(std::string_view text, std::string_view instance_id) {
  auto doc = parse_quietly(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(std::string(instance_id));
  if (it == doc->end()) return std::nullopt;
  // Must come before the signed test, which also accepts unsigned values: 9223372036854775808
  // would otherwise turn negative in the conversion instead of being refused.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string write_last_seen(std::string_view previous, std::string_view instance_id, std::int64_t id) {
  auto doc = parse_quietly(previous);
  nlohmann::json out = doc && doc->is_object() ? std::move(*doc) : nlohmann::json::object();
  out[std::string(instance_id)] = id;
  // nlohmann::json keeps object keys in a std::map: byte order.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_device_question(App& app, std::optional<DeviceQuestion> question) {
  // Comparing and storing share one lock, so two callers cannot both report the same change. The
  // emission waits until the lock is released.
  bool changed = app.host().device_question.with([&](std::optional<DeviceQuestion>& stored) {
    bool same = stored == question;
    stored = std::move(question);
    return !same;
  });
  if (changed) app.shell().emit_event("view", fresh_view_json(app));
}

Result<void> notices_cycle(App& app, std::stop_token stop) {
  auto config = try_load_config();
  if (!config) return {};
  TRY_ASSIGN(ApiClient client, new_api_client(config->server, config->token));

  // A failed device list leaves the question as it was; so does a configuration without device.
  if (auto devices = fetch_devices(client, stop); devices && config->device_id) {
    set_device_question(app, own_question(*devices, *config->device_id));
  }

  std::optional<std::int64_t> last_seen;
  if (auto dir = config_dir()) {
    if (auto text = read_file(*dir / kNoticesFile)) last_seen = read_last_seen(*text, config->instance_id);
  }
  TRY_ASSIGN(std::vector<Notification> list, fetch_notifications(client, last_seen.value_or(0), stop));
  if (list.empty()) return {};
  // Taken by id, not by position, so the order of the list does not matter; the empty list has
  // already returned, as max needs at least one element.
  std::int64_t newest = std::ranges::max(list, {}, &Notification::id).id;
  // A first run only records where this computer starts: the backlog is not shown.
  if (last_seen) {
    for (const auto& notice : notices_to_show(list)) notify(app, notice.title, notice.body);
  }
  // Saved after the display and on a first run too; notifications already read also move the id
  // forward.
  save_last_seen(config->instance_id, newest);
  return {};
}

void spawn_notices_loop(App& app) {
  app.spawn_loop([&app](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A failed cycle is only logged, and the next attempt follows after the usual pause.
      if (auto done = notices_cycle(app, stop); !done) {
        logger("notices")->debug("notifications : {}", diagnostic(done.error()));
      }
      if (!app.clock().sleep_for(kNoticesPause, stop, kNoticesWaitTag)) return;
    }
  });
}

}  // namespace tolvane::desktop
