#include "api/http_pool.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

#include "api/transport_error.hpp"
#include "tolvane/api/limits.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::detail {

namespace {

// Idle slots kept per client; more may exist while many requests run at once.
constexpr std::size_t kMaxIdleSlots = 8;
constexpr long kConnectTimeoutMs = 10'000;
constexpr int kPollTimeoutMs = 1000;
// The receiving buffer of a large body (a file being downloaded): with libcurl's usual 16 KiB, it
// costs a read from the socket and a wait for the next every 16 KiB. Small answers keep that one.
constexpr long kLargeReceiveBuffer = 512L << 10;
// The same on the way out: libcurl's usual 64 KiB upload buffer costs a read from the file and a
// send for every 64 KiB of a large file.
constexpr long kLargeSendBuffer = 2048L << 10;
constexpr std::uint64_t kLargeSendFrom = 4u << 20;

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::atomic<std::int64_t> g_default_stall_ms{kDefaultStallLimit.count()};

using StallClock = std::chrono::steady_clock;

// What one transfer collects, shared with curl's callbacks.
struct Context {
  const Transfer* transfer = nullptr;
  std::stop_token stop;
  // The stall watch: the bytes moved so far and when they last moved.
  std::chrono::milliseconds stall_limit{0};
  curl_off_t moved = 0;
  StallClock::time_point last_moved = StallClock::now();
  bool stalled = false;
  Response response;
  bool head_done = false;        // the final answer's head has been read
  bool redirecting = false;      // the head just read is a redirect curl will follow
  bool head_delivered = false;   // the sink's on_head has run
  std::optional<Error> failure;  // from the sink or the upload's file
  std::uint64_t offset = 0;      // upload position in the file
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<Context*>(user);
  std::size_t n = size * count;
  ctx->last_moved = StallClock::now();  // an answer's head is the server answering
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (interim, redirect or final): only the last one's headers are kept.
    ctx->response.headers.clear();
    ctx->response.body.clear();
    ctx->head_done = false;
    ctx->redirecting = false;
    std::size_t sp = line.find(' ');
    unsigned status = 0;
    if (sp != std::string_view::npos && sp + 4 <= line.size())
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
    ctx->response.status = static_cast<std::uint16_t>(status);
    return n;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    std::uint16_t status = ctx->response.status;
    if (status >= 200) {
      if (is_redirect(status) && ctx->response.header("location")) ctx->redirecting = true;
      else ctx->head_done = true;
    }
    return n;
  }
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return n;
  ctx->response.headers.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<Context*>(user);
  std::size_t n = size * count;
  if (ctx->redirecting) return n;  // the body of a redirect is not the answer
  const BodySink* sink = ctx->transfer->sink;
  if (sink && is_success(ctx->response.status)) {
    if (!ctx->head_delivered) {
      ctx->head_delivered = true;
      if (sink->on_head) {
        if (auto r = sink->on_head(ctx->response); !r) {
          ctx->failure = std::move(r).error();
          return 0;
        }
      }
    }
    if (sink->on_chunk) {
      if (auto r = sink->on_chunk(std::string_view(data, n)); !r) {
        ctx->failure = std::move(r).error();
        return 0;
      }
    }
    return n;
  }
  if (!is_success(ctx->response.status) && n > kMaxErrorBodyBytes - ctx->response.body.size()) {
    return 0;  // ends the transfer: a refused answer whose body broke off
  }
  ctx->response.body.append(data, n);
  return n;
}

// Called about once a second while the transfer waits, and whenever bytes move.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ctx = static_cast<Context*>(user);
  if (ctx->stop.stop_requested()) return 1;
  auto now = StallClock::now();
  if (dlnow + ulnow != ctx->moved) {
    ctx->moved = dlnow + ulnow;
    ctx->last_moved = now;
  } else if (now - ctx->last_moved >= ctx->stall_limit) {
    ctx->stalled = true;
    return 1;
  }
  return 0;
}

std::size_t on_upload_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<Context*>(user);
  const Transfer& t = *ctx->transfer;
  std::uint64_t left = t.file_size - ctx->offset;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = ::pread(t.fd, buffer, want, static_cast<off_t>(ctx->offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ctx->failure = Error::system(errno).context("lecture du fichier à envoyer");
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // The file is shorter than announced: never send a truncated body as if it were whole.
      ctx->failure = Error::message(fmt::format("le fichier à envoyer a raccourci pendant l'envoi ({} octets sur {})",
                                                ctx->offset, t.file_size));
      return CURL_READFUNC_ABORT;
    }
    ctx->offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto* ctx = static_cast<Context*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > ctx->transfer->file_size)
    return CURL_SEEKFUNC_CANTSEEK;
  ctx->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

Error cancelled() { return Error::message("requête annulée"); }

}  // namespace

void HttpPool::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpPool*>(self)->share_locks_[data].lock();
}

void HttpPool::unlock_share(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpPool*>(self)->share_locks_[data].unlock();
}

}  // namespace tolvane::detail

namespace tolvane {

void set_default_stall_limit(std::chrono::milliseconds limit) { detail::g_default_stall_ms = limit.count(); }
std::chrono::milliseconds default_stall_limit() { return std::chrono::milliseconds(detail::g_default_stall_ms.load()); }

}  // namespace tolvane

namespace tolvane::detail {

Result<std::shared_ptr<HttpPool>> HttpPool::create(const ApiClientOptions& options) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK)
    return fail(Error::message(fmt::format("client HTTP indisponible : {}", curl_easy_strerror(g_curl_init_result))));
  std::shared_ptr<HttpPool> pool(new HttpPool());
  pool->options_ = options;
  if (!pool->options_.stall_limit) pool->options_.stall_limit = default_stall_limit();
  pool->share_ = curl_share_init();
  if (!pool->share_) return fail(Error::message("client HTTP indisponible : partage impossible"));
  // Connections are not put in the share: libcurl does not support sharing its connection cache
  // between threads that transfer at the same time. Each slot keeps its own connections instead.
  bool ok = curl_share_setopt(pool->share_, CURLSHOPT_LOCKFUNC, &HttpPool::lock_share) == CURLSHE_OK &&
            curl_share_setopt(pool->share_, CURLSHOPT_UNLOCKFUNC, &HttpPool::unlock_share) == CURLSHE_OK &&
            curl_share_setopt(pool->share_, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
            curl_share_setopt(pool->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(pool->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return fail(Error::message("client HTTP indisponible : partage impossible"));
  return pool;
}

HttpPool::~HttpPool() {
  for (Slot s : idle_) destroy(s);
  idle_.clear();
  if (share_) curl_share_cleanup(share_);
}

void HttpPool::destroy(Slot slot) {
  if (slot.easy) curl_easy_cleanup(slot.easy);
  if (slot.multi) curl_multi_cleanup(slot.multi);
}

Result<HttpPool::Slot> HttpPool::acquire() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      Slot s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  Slot s{curl_easy_init(), curl_multi_init()};
  if (!s.easy || !s.multi) {
    destroy(s);
    return fail(Error::message("client HTTP indisponible : poignée de transfert impossible"));
  }
  return s;
}

void HttpPool::release(Slot slot) {
  {
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kMaxIdleSlots) {
      idle_.push_back(slot);
      return;
    }
  }
  destroy(slot);
}

Result<Response> HttpPool::perform(const Transfer& t, std::stop_token stop) {
  if (stop.stop_requested()) return fail(cancelled());
  TRY_ASSIGN(Slot slot, acquire());
  CURL* easy = slot.easy;
  curl_easy_reset(easy);

  Context ctx;
  ctx.transfer = &t;
  ctx.stop = stop;
  ctx.stall_limit = options_.stall_limit.value_or(kDefaultStallLimit);
  ctx.last_moved = StallClock::now();
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool headers_ok = true;
  for (const std::string& line : t.header_lines) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) {
      headers_ok = false;
      break;
    }
    headers = next;
  }

  auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  bool ok = headers_ok;
  ok = ok && set(CURLOPT_URL, t.url.c_str());
  ok = ok && set(CURLOPT_PROTOCOLS_STR, "http,https");
  ok = ok && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  ok = ok && set(CURLOPT_FOLLOWLOCATION, 1L);
  ok = ok && set(CURLOPT_MAXREDIRS, 10L);
  ok = ok && set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // "a/../b" in a server path must reach the server as written, never another item.
  ok = ok && set(CURLOPT_PATH_AS_IS, 1L);
  ok = ok && set(CURLOPT_NOSIGNAL, 1L);
  ok = ok && set(CURLOPT_SHARE, share_);
  ok = ok && set(CURLOPT_ERRORBUFFER, error_text);
  ok = ok && set(CURLOPT_HEADERFUNCTION, &on_header) && set(CURLOPT_HEADERDATA, &ctx);
  ok = ok && set(CURLOPT_WRITEFUNCTION, &on_body) && set(CURLOPT_WRITEDATA, &ctx);
  ok = ok && set(CURLOPT_NOPROGRESS, 0L);
  ok = ok && set(CURLOPT_XFERINFOFUNCTION, &on_progress) && set(CURLOPT_XFERINFODATA, &ctx);
  if (options_.ca_file) ok = ok && set(CURLOPT_CAINFO, options_.ca_file->c_str());

  const std::string method(method_name(t.method));
  switch (t.body) {
    case Transfer::Body::Json:
      ok = ok && set(CURLOPT_POST, 1L) && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.json->size())) &&
           set(CURLOPT_POSTFIELDS, t.json->data());
      if (t.method != Method::Post) ok = ok && set(CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case Transfer::Body::File:
      ok = ok && set(CURLOPT_UPLOAD, 1L) && set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.file_size)) &&
           set(CURLOPT_READFUNCTION, &on_upload_read) && set(CURLOPT_READDATA, &ctx) &&
           set(CURLOPT_SEEKFUNCTION, &on_upload_seek) && set(CURLOPT_SEEKDATA, &ctx);
      if (t.file_size >= kLargeSendFrom) ok = ok && set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeSendBuffer);
      if (t.method != Method::Put) ok = ok && set(CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case Transfer::Body::None:
      switch (t.method) {
        case Method::Get: ok = ok && set(CURLOPT_HTTPGET, 1L); break;
        case Method::Post:
          ok = ok && set(CURLOPT_POST, 1L) && set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) &&
               set(CURLOPT_POSTFIELDS, "");
          break;
        case Method::Put:
          ok = ok && set(CURLOPT_UPLOAD, 1L) && set(CURLOPT_INFILESIZE_LARGE, curl_off_t{0}) &&
               set(CURLOPT_READFUNCTION, &on_upload_read) && set(CURLOPT_READDATA, &ctx);
          break;
        case Method::Delete: ok = ok && set(CURLOPT_CUSTOMREQUEST, method.c_str()); break;
      }
      break;
  }
  if (t.sink && t.sink->large) ok = ok && set(CURLOPT_BUFFERSIZE, kLargeReceiveBuffer);
  ok = ok && set(CURLOPT_HTTPHEADER, headers);

  std::optional<Error> setup_error;
  if (!ok) setup_error = Error::message("client HTTP : requête impossible à préparer");

  CURLcode code = CURLE_OK;
  bool finished = false;
  bool added = false;
  if (!setup_error) {
    if (curl_multi_add_handle(slot.multi, easy) != CURLM_OK) {
      setup_error = Error::message("client HTTP : transfert impossible à lancer");
    } else {
      added = true;
      // A stop request wakes the wait below at once, whatever the network does.
      std::stop_callback wake(stop, [multi = slot.multi] { curl_multi_wakeup(multi); });
      for (;;) {
        if (stop.stop_requested()) break;
        int running = 0;
        CURLMcode mc = curl_multi_perform(slot.multi, &running);
        if (mc != CURLM_OK) {
          setup_error = Error::message(fmt::format("client HTTP : {}", curl_multi_strerror(mc)));
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            code = msg->data.result;
            finished = true;
          }
        }
        if (finished || running == 0) break;
        mc = curl_multi_poll(slot.multi, nullptr, 0, kPollTimeoutMs, nullptr);
        if (mc != CURLM_OK) {
          setup_error = Error::message(fmt::format("client HTTP : {}", curl_multi_strerror(mc)));
          break;
        }
      }
    }
  }
  if (added) curl_multi_remove_handle(slot.multi, easy);
  // The slot must not keep pointers into this call's buffers.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  release(slot);

  if (setup_error) return fail(std::move(*setup_error));
  if (ctx.failure) return fail(std::move(*ctx.failure));
  if (finished && code == CURLE_ABORTED_BY_CALLBACK && ctx.stalled && !stop.stop_requested()) {
    return fail(Error::message(fmt::format("client HTTP : le serveur ne répond plus depuis {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(ctx.stall_limit).count())));
  }
  if (!finished || (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
    if (stop.stop_requested()) return fail(cancelled());
    return fail(Error::message("client HTTP : transfert interrompu"));
  }
  if (code == CURLE_OK) {
    const BodySink* sink = t.sink;
    if (sink && is_success(ctx.response.status) && !ctx.head_delivered && sink->on_head) {
      TRY(sink->on_head(ctx.response));
    }
    return std::move(ctx.response);
  }
  if (ctx.head_done && !is_success(ctx.response.status)) {
    // A refused answer whose body broke off: it is still that answer, with an empty text.
    ctx.response.body.clear();
    return std::move(ctx.response);
  }
  Error failure = transport_error(code, t.server, error_text[0] ? error_text : curl_easy_strerror(code));
  logger("api")->debug("échange échoué : {}", failure.debug());
  return fail(std::move(failure));
}

}  // namespace tolvane::detail
