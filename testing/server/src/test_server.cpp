// The public TestServer API, which mostly hands over to the Store; the request log, the faults
// waiting for their requests, and the contents tests put in directly.
#include "tolvane/testing/test_server.hpp"

#include <fstream>

#include "server_impl.hpp"
#include "text.hpp"

namespace tolvane::testing {

// Connects the public test API to the Store and keeps what belongs to the server itself: the
// request log, the injected faults and the request hook. Each of these has its own mutex, apart
// from the store's, and the log and the sockets also have a condition variable for the wait_
// methods. Calls about users, devices and items pass straight through. Contents given by a test
// become a blob here, in memory or on disk, before the store sees them.
std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (detail::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RequestRecord::param(std::string_view key) const {
  return detail::first_param(query_pairs, key);
}

bool glob_match(std::string_view pattern, std::string_view text) { return detail::glob(pattern, text); }

// The instance id and the thread count are settled before the Store is built from them. The
// callbacks capture this, so the Impl must stay at one address; TestServer keeps it behind a
// pointer.
TestServer::Impl::Impl(ServerOptions opts) : options(std::move(opts)) {
  instance_id = options.instance_id.empty() ? "inst-" + detail::random_hex(8) : options.instance_id;
  if (options.threads < 1) options.threads = 1;
  store = std::make_unique<detail::Store>(
      options, instance_id,
      detail::Store::Callbacks{[this](std::vector<detail::ChangeNote> notes) { publish(std::move(notes)); },
                               [this](std::vector<std::string> tokens) { close_tokens(tokens); }});
}

void TestServer::Impl::record(RequestRecord rec) {
  // The "/_test/" controls are the test's own traffic: they stay out of the log.
  if (!options.log_requests || rec.path.starts_with("/_test/")) return;
  {
    std::lock_guard lock(log_mu);
    // Numbered under the same lock as the push, so log order and seq order agree. Past the limit
    // the oldest record is dropped: with a limit of 3, the fourth pushes out the first.
    rec.seq = next_seq++;
    log.push_back(std::move(rec));
    while (log.size() > options.max_logged_requests) log.pop_front();
  }
  log_cv.notify_all();
}

// The hook is called without hook_mu, so it may take its time or even replace itself. The shared
// pointer keeps the running one alive if set_request_hook swaps it meanwhile.
void TestServer::Impl::run_request_hook(const RequestRecord& rec) {
  std::shared_ptr<const TestServer::RequestHook> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = request_hook;
  }
  if (hook && *hook) (*hook)(rec);
}

void TestServer::set_request_hook(RequestHook hook) {
  std::lock_guard lock(impl_->hook_mu);
  // An empty function is stored as a null pointer, which turns the hook off.
  impl_->request_hook = hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr;
}

// Returns the first matching fault in the order of injection and uses up one of its turns. An
// empty method matches any request.
std::optional<Fault> TestServer::Impl::take_fault(std::string_view method, std::string_view path) {
  std::lock_guard lock(fault_mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const Fault& f = it->fault;
    if (!f.method.empty() && !detail::iequals(f.method, method)) continue;
    if (!detail::glob(f.path, path)) continue;
    // Copied before the entry may be erased, as f refers into it.
    Fault out = f;
    fault_hits[it->id] += 1;
    // With a count of 2 the fault serves two requests and is then removed. A negative count is
    // never decremented, so it lasts until clear_faults.
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return out;
  }
  return std::nullopt;
}

// Contents up to memory_limit, inclusive, stay in memory and larger ones go to a file. If writing
// reports a failure, the content is still whole and becomes a memory blob instead.
BlobPtr TestServer::Impl::blob_from(std::string content) {
  if (content.size() <= options.memory_limit) return detail::make_memory_blob(std::move(content));
  auto b = std::make_shared<detail::Blob>();
  b->size = content.size();
  b->hash = blake3_hex(content);
  b->file = next_blob_path();
  std::ofstream out(b->file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) return detail::make_memory_blob(std::move(content));
  return b;
}

// The atomic counter gives each caller a different name without a lock. Only the path is made
// here, not the file.
std::filesystem::path TestServer::Impl::next_blob_path() {
  return data_dir / "blobs" / std::string("b").append(std::to_string(blob_counter.fetch_add(1)));
}

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestServer::~TestServer() {
  stop();
  // Contents first (they live in the data folder), then the folder itself.
  std::filesystem::path dir = impl_->data_dir;
  bool own = impl_->own_data_dir;
  impl_.reset();
  // A folder the server does not own is left in place.
  if (own && !dir.empty()) {
    // With an error_code, remove_all reports failures there instead of throwing them out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

Outcome<void> TestServer::start() { return impl_->start(); }
void TestServer::stop() { impl_->stop(); }
bool TestServer::running() const { return impl_->running; }
std::uint16_t TestServer::port() const { return impl_->port; }
// The scheme follows the TLS option and the host is always the loopback address; the port is
// whatever the Impl holds at the time of the call.
std::string TestServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string TestServer::ws_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/api/ws";
}
std::string TestServer::certificate_pem() const { return impl_->cert_pem; }
std::filesystem::path TestServer::certificate_file() const { return impl_->cert_file; }
std::string TestServer::instance_id() const { return impl_->instance_id; }
std::filesystem::path TestServer::data_dir() const { return impl_->data_dir; }

Outcome<void> TestServer::add_user(const UserSpec& user) { return impl_->store->add_user(user); }
Outcome<void> TestServer::set_quota(std::string_view login, std::optional<std::int64_t> q) {
  return impl_->store->set_quota(login, q);
}
Outcome<void> TestServer::set_avatar(std::string_view login, std::string bytes) {
  return impl_->store->set_avatar(login, std::move(bytes));
}
Outcome<Session> TestServer::issue_token(std::string_view login, std::string_view device_name,
                                         std::optional<std::string> device_id, bool web) {
  return impl_->store->issue_token(login, device_name, std::move(device_id), web);
}
Outcome<std::string> TestServer::add_device(std::string_view login, std::string_view name, std::string_view platform) {
  return impl_->store->add_device(login, name, platform);
}
void TestServer::revoke_token(std::string_view token) { impl_->store->revoke_token(token); }
void TestServer::revoke_device(std::string_view device_id) { impl_->store->revoke_device(device_id); }
Outcome<void> TestServer::order_wipe(std::string_view device_id, bool revoke) {
  return impl_->store->order_wipe(device_id, revoke);
}
bool TestServer::wipe_reported(std::string_view device_id) const { return impl_->store->wipe_reported(device_id); }
Outcome<void> TestServer::ask_device(std::string_view device_id, std::string question,
                                     std::optional<std::int64_t> question_at) {
  return impl_->store->ask_device(device_id, std::move(question), question_at);
}
std::vector<std::string> TestServer::device_answers(std::string_view device_id) const {
  return impl_->store->device_answers(device_id);
}
Outcome<void> TestServer::set_device_status(std::string_view device_id, std::optional<std::string> status) {
  return impl_->store->set_device_status(device_id, std::move(status));
}
std::vector<HeartbeatRecord> TestServer::heartbeats(std::string_view device_id) const {
  return impl_->store->heartbeats(device_id);
}

// The blob is made, and if needed written to disk, before act_put takes the store's lock. Without
// an mtime, the current time in milliseconds is used.
Outcome<ItemInfo> Actor::put(std::string_view path, std::string_view content, std::optional<std::int64_t> mtime) const {
  return server_->impl_->store->act_put(login_, device_, path, server_->impl_->blob_from(std::string(content)),
                                        mtime.value_or(detail::now_ms()));
}
Outcome<ItemInfo> Actor::mkdir(std::string_view path) const {
  return server_->impl_->store->act_mkdir(login_, device_, path);
}
Outcome<void> Actor::remove(std::string_view path) const {
  return server_->impl_->store->act_remove(login_, device_, path);
}

Outcome<std::string> TestServer::share(std::string_view owner, std::string_view folder, std::string_view to,
                                       SharePerms perms, std::optional<std::string> name) {
  // Anything other than ReadWrite makes the share read-only.
  return impl_->store->share(owner, folder, to, perms == SharePerms::ReadWrite, std::move(name));
}
Outcome<void> TestServer::unshare(std::string_view owner, std::string_view folder, std::string_view to) {
  return impl_->store->unshare(owner, folder, to);
}
Snapshot TestServer::snapshot(std::string_view login, std::size_t limit) const {
  return impl_->store->snapshot(login, limit);
}
std::optional<ItemInfo> TestServer::item(std::string_view login, std::string_view path) const {
  return impl_->store->item(login, path);
}
// The store's lock covers only finding the blob; the bytes are read after it is released. The blob
// pointer keeps the content alive even if the file is replaced meanwhile.
Outcome<std::string> TestServer::read_file(std::string_view login, std::string_view path) const {
  auto blob = impl_->store->file_blob(login, path);
  if (!blob) return std::unexpected(blob.error());
  auto content = (*blob)->read_all();
  if (!content) return std::unexpected("lecture du contenu impossible");
  return *content;
}

Outcome<std::int64_t> TestServer::add_notification(std::string_view login, const NotificationSpec& n) {
  return impl_->store->add_notification(login, n);
}
void TestServer::set_update_manifest(std::optional<std::string> text) { impl_->store->set_update_manifest(std::move(text)); }
void TestServer::set_update_file(std::string name, std::string bytes) {
  // Drops stream options left by an earlier file of this name. It must come before the next line,
  // which moves name away.
  impl_->update_streams.clear(name);
  impl_->store->set_update_file(std::move(name), std::move(bytes));
}
void TestServer::set_update_file(std::string name, std::string bytes, UpdateFileOptions options) {
  // The options are set before the bytes are stored, while name is still intact.
  impl_->update_streams.set(name, options);
  impl_->store->set_update_file(std::move(name), std::move(bytes));
}

std::uint64_t TestServer::inject(Fault fault) {
  std::lock_guard lock(impl_->fault_mu);
  std::uint64_t id = impl_->next_fault++;
  int remaining = fault.count;
  // A count of 0 still gets an id, but the fault is never queued, so its hits stay at 0.
  if (remaining == 0) return id;
  impl_->faults.push_back(FaultEntry{id, std::move(fault), remaining, 0});
  return id;
}
std::uint64_t TestServer::fault_hits(std::uint64_t id) const {
  std::lock_guard lock(impl_->fault_mu);
  auto it = impl_->fault_hits.find(id);
  // Hits are kept apart from the queue, so they can still be read after a fault is used up or
  // cleared. An unknown id also gives 0.
  return it == impl_->fault_hits.end() ? 0 : it->second;
}
void TestServer::clear_faults() {
  std::lock_guard lock(impl_->fault_mu);
  impl_->faults.clear();
}

std::vector<RequestRecord> TestServer::requests() const {
  std::lock_guard lock(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}
// Filters like take_fault does: an empty method matches any, and the pattern applies to the path
// alone. The records are copies, in log order.
std::vector<RequestRecord> TestServer::requests(std::string_view method, std::string_view glob) const {
  std::lock_guard lock(impl_->log_mu);
  std::vector<RequestRecord> out;
  for (auto& r : impl_->log)
    if ((method.empty() || detail::iequals(method, r.method)) && detail::glob(glob, r.path)) out.push_back(r);
  return out;
}
void TestServer::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log.clear();
}
// Counts what is in the log now, including requests made before the call; call clear_requests
// first to wait only for new ones. Records dropped by the log limit no longer count, so n must not
// exceed that limit.
bool TestServer::wait_for_requests(std::string_view method, std::string_view glob, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->log_mu);
  // The whole log is counted again at each wake-up, with log_mu held; record signals every new
  // entry.
  return impl_->log_cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (auto& r : impl_->log)
      if ((method.empty() || detail::iequals(method, r.method)) && detail::glob(glob, r.path)) ++count;
    return count >= n;
  });
}
bool TestServer::wait_for_heartbeats(std::string_view device_id, std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->store->wait_heartbeats(device_id, n, timeout);
}

std::size_t TestServer::websocket_count() const {
  std::lock_guard lock(impl_->ws_mu);
  return impl_->sockets.size();
}
bool TestServer::wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->ws_mu);
  // Waits for at least n open sockets, so n = 0 returns at once and cannot be used to wait until
  // all are closed.
  return impl_->ws_cv.wait_for(lock, timeout, [&] { return impl_->sockets.size() >= n; });
}
void TestServer::close_websockets() {
  std::lock_guard lock(impl_->ws_mu);
  for (auto& [id, s] : impl_->sockets) s->close();
}

}  // namespace tolvane::testing
