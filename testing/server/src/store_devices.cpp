// What devices report and are asked: heartbeats, the device list, questions, wipes, notices.
#include <algorithm>
#include <iterator>

#include "json_fields.hpp"
#include "store.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Handles what a device or its user sends and asks, with Auth saying who calls. A heartbeat is
// checked, then stored both as a history record and as the device's latest state, which the device
// list shows. Questions and wipe orders are set elsewhere in the store; here they are read,
// answered and marked as done. Failures carry an HTTP status, a code and a message.
const char* const kSyncStates[] = {"up_to_date", "syncing", "blocked", "sleeping", "stopped", "paused"};

}  // namespace

Res<void> Store::heartbeat(const Auth& auth, std::string_view body) {
  if (!auth.device_id) return failure(400, "no_device", "ce jeton n'est lié à aucun poste");
  // The body is parsed and its state checked before the lock, so a malformed heartbeat changes
  // nothing and holds nobody up.
  auto req = parse_record(body, {{"state", Kind::Text},
                                 {"pending_count", Kind::Int},
                                 {"last_sync_ok_at", Kind::OptInt},
                                 {"last_error", Kind::OptText},
                                 {"client_version", Kind::OptText},
                                 {"locked", Kind::Bool}});
  if (!req) return std::unexpected(req.error());
  const json& j = *req;
  std::string state = j.at("state").get<std::string>();
  if (std::find(std::begin(kSyncStates), std::end(kSyncStates), state) == std::end(kSyncStates))
    return failure(400, "bad_request", "état inconnu : " + state);
  {
    Lock lock(mu_);
    Device* d = device(*auth.device_id);
    if (!d) return failure(404, "not_found", "poste inconnu");
    HeartbeatRecord rec;
    rec.device_id = d->id;
    rec.state = state;
    rec.pending_count = j.at("pending_count").get<std::int64_t>();
    rec.last_sync_ok_at = opt_int(j, "last_sync_ok_at");
    rec.last_error = opt_text(j, "last_error");
    rec.client_version = opt_text(j, "client_version");
    rec.locked = j.at("locked").get<bool>();
    // The raw text is kept beside the parsed fields, so a test can also look at exactly what was
    // sent.
    rec.body = std::string(body);
    d->state = rec.state;
    d->pending_count = rec.pending_count;
    d->last_sync_ok_at = rec.last_sync_ok_at;
    d->last_error = rec.last_error;
    // A heartbeat without a version keeps the last known one. The optional fields above are
    // overwritten even when absent, so an old last_error disappears with the first heartbeat that
    // has none.
    if (rec.client_version) d->client_version = rec.client_version;
    d->locked = rec.locked;
    d->last_seen_at = now_secs();
    // Comes last because rec is moved from; the lines above still read it.
    d->heartbeats.push_back(std::move(rec));
  }
  // Wakes wait_heartbeats after the lock is released, so a waiter can take mu_ at once and finds
  // the new record already stored.
  heartbeat_cv_.notify_all();
  return {};
}

Res<std::string> Store::devices(const Auth& auth) {
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  ojson list = ojson::array();
  for (auto& [id, d] : devices_) {
    // devices_ holds everyone's devices, so the list is filtered by owner.
    if (d.user_id != u->id) continue;
    ojson j;
    j["id"] = d.id;
    j["user_login"] = u->login;
    j["name"] = d.name;
    j["platform"] = opt(d.platform);
    j["client_version"] = opt(d.client_version);
    // state is what the device last reported, while status is worked out by device_status, so the
    // two may differ.
    j["state"] = d.state;
    j["status"] = device_status(d);
    j["last_seen_at"] = opt(d.last_seen_at);
    j["pending_count"] = d.pending_count;
    j["last_sync_ok_at"] = opt(d.last_sync_ok_at);
    j["last_error"] = opt(d.last_error);
    j["question"] = opt(d.question);
    j["question_at"] = opt(d.question_at);
    list.push_back(std::move(j));
  }
  return list.dump();
}

// The body is parsed first, but its error is returned only after the device check: a foreign or
// unknown device gets the same 404 whatever the body holds.
Res<void> Store::answer(const Auth& auth, std::string_view device_id, std::string_view body) {
  auto req = parse_record(body, {{"answer", Kind::Text}});
  Lock lock(mu_);
  Device* d = device(device_id);
  if (!d || d->user_id != auth.user_id) return failure(404, "not_found", "poste inconnu");
  if (!req) return std::unexpected(req.error());
  d->answers.push_back(req->at("answer").get<std::string>());
  // Answering removes the question and its time, so the device list shows null for both; the
  // answer stays in the history.
  d->question.reset();
  d->question_at.reset();
  return {};
}

// A token without a device gets false rather than an error, unlike wiped, which refuses it.
Res<std::string> Store::wipe_status(const Auth& auth) {
  Lock lock(mu_);
  bool wipe = false;
  if (auth.device_id)
    if (Device* d = device(*auth.device_id)) wipe = d->wipe_ordered && !d->wipe_reported;
  return std::string(wipe ? "{\"wipe\":true}" : "{\"wipe\":false}");
}

Res<void> Store::wiped(const Auth& auth) {
  Lock lock(mu_);
  if (!auth.device_id) return failure(400, "no_device", "ce jeton n'est lié à aucun poste");
  Device* d = device(*auth.device_id);
  if (!d) return failure(404, "not_found", "poste inconnu");
  // From here on wipe_status answers false, until order_wipe clears this flag again.
  d->wipe_reported = true;
  return {};
}

// Pages through notifications by id, with after exclusive: for ids 4, 5, 6 and 7, after 4 with
// limit 2 gives 5 and 6, and after 6 then gives 7.
Res<std::string> Store::notifications(const Auth& auth, std::int64_t after, std::int64_t limit) {
  if (limit <= 0 || limit > 1000) return failure(400, "bad_request", "limite invalide");
  Lock lock(mu_);
  User* u = user_by_id(auth.user_id);
  if (!u) return failure(401, "unauthorized", "utilisateur inconnu");
  ojson list = ojson::array();
  for (auto& n : u->notifications) {
    if (n.id <= after) continue;
    // Checked after the id filter, so skipped notifications do not use up the limit.
    if (static_cast<std::int64_t>(list.size()) >= limit) break;
    ojson j;
    j["id"] = n.id;
    j["kind"] = n.spec.kind;
    j["title"] = n.spec.title;
    j["body"] = n.spec.body;
    j["link"] = opt(n.spec.link);
    j["created_at"] = n.created_at;
    j["read"] = n.spec.read;
    list.push_back(std::move(j));
  }
  return list.dump();
}

}  // namespace tolvane::testing::detail
