// Manifest and package requests: libcurl restricted to https, TLS verified.
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "tolvane/api/transport_text.hpp"
#include "updater/updater.hpp"

namespace tolvane::updater {
namespace {

// Asks the update servers for a manifest and fetches the package it names. Both requests go
// through get, which checks the address, runs one libcurl transfer and hands the body of a 2xx
// answer piece by piece to the caller's function. A Sink on get's stack links the transfer to its
// callbacks, which enforce the size limit and watch for a stop request. check goes through the
// endpoints until one settles the question; download returns the bytes only after verify_signature
// has accepted them.
constexpr std::size_t kManifestLimit = 1 << 20;
// Both bodies are gathered in memory, so these limits, 1 MiB for a manifest and 1 GiB for a
// package, also bound what a server can make the program hold.
constexpr std::size_t kPackageLimit = std::size_t{1} << 30;
constexpr std::string_view kUserAgent = "tolvane-updater/";

// curl_global_init has to come before other libcurl work. check_address calls this, and get starts
// with check_address, so each transfer finds the library ready.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses an address and refuses every scheme but https.
Outcome<void> check_address(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected("mémoire insuffisante");
  // With no flags set, libcurl does not guess a scheme: an address without one fails here.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected("adresse de mise à jour invalide « " + url + " »");
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::unexpected("adresse de mise à jour invalide « " + url + " »");
  std::string s = scheme;
  curl_free(scheme);
  if (s != "https") return std::unexpected("adresse de mise à jour refusée, seul HTTPS est permis : " + url);
  return {};
}

// The server of an address already checked, as "host" or "host:port".
std::string server_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The whole address is the fallback when it cannot be taken apart.
  std::string server = url;
  char* part = nullptr;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    server = part;
    curl_free(part);
    // Without flags this succeeds only when the address itself states a port, so a default 443 is
    // not added to the message.
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
      server += std::string(":") + part;
      curl_free(part);
    }
  }
  return server;
}

// State of one transfer, shared by on_data and on_progress. It borrows deliver and curl, so it
// must not outlive the call to get. A status of 0 means the code has not been read yet.
struct Sink {
  const std::function<void(std::string_view, std::optional<std::uint64_t>)>* deliver;
  CURL* curl;
  std::size_t limit;
  std::size_t received = 0;
  long status = 0;
  bool too_large = false;
  std::stop_token stop;
};

// libcurl passes the byte count in n, its size argument being 1. Returning anything but n ends the
// transfer, which is how an oversized body is stopped.
std::size_t on_data(char* data, std::size_t, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->status == 0) curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &sink->status);
  if (sink->status < 200 || sink->status > 299) return n;  // an error page: not the document
  // received never exceeds limit, so the subtraction cannot wrap, whereas adding n to received
  // might. With a limit of 1048576 and 1048000 received, a chunk of 576 passes and one of 577 is
  // refused before any of it is delivered.
  if (n > sink->limit - sink->received) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  // libcurl reports -1 when the server gave no length; total then stays empty.
  curl_off_t length = -1;
  curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  (*sink->deliver)(std::string_view(data, n), total);
  return n;
}

// A nonzero answer makes libcurl give up with CURLE_ABORTED_BY_CALLBACK. It is called regularly
// even while no data moves, so a stop request also reaches a stalled transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->stop.stop_requested() ? 1 : 0;
}

// One GET; answers the final HTTP status (the body of a 2xx answer went to `deliver`).
Outcome<long> get(const Settings& settings, const std::string& url, const char* accept, std::size_t limit,
                  const std::function<void(std::string_view, std::optional<std::uint64_t>)>& deliver,
                  std::stop_token stop) {
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("mémoire insuffisante");
  CURL* c = curl.get();
  std::string agent = std::string(kUserAgent) + settings.current_version;
  std::string accept_header = std::string("Accept: ") + accept;
  // libcurl keeps the pointer to this list without copying it, so the list must live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept_header.c_str()),
                                                                       curl_slist_free_all);
  Sink sink{&deliver, c, limit, 0, 0, false, std::move(stop)};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, and check_address saw only the first address, so the https restriction
  // is repeated for each hop.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    // Only this anchor: the system's store is not consulted.
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
    // Clears the default directory of certificates, which would otherwise be searched besides the
    // given file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  // A transfer that stalls (under 1 byte/s for a minute) is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The progress callback runs only when this is 0; without it, stop requests would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because libcurl reports the refused chunk as a mere write error.
  if (sink.too_large) return std::unexpected("réponse trop grande de " + url);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("transfert interrompu");
  // libcurl's own description is English and names the whole address: the person reads which
  // server failed and how, in French.
  if (rc != CURLE_OK) return std::unexpected(transport_text(rc, quoted_server(server_of(url))));
  // After redirects this is the last answer's code. A 404 is a successful return here: the callers
  // judge the status.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Answers null for a code outside the table, which status_failure_text replaces with a fixed
// wording.
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace

std::string status_failure_text(long status) {
  const char* reason = reason_phrase(status);
  return "`Download request failed with status: " + std::to_string(status) + " " +
         (reason ? reason : "<unknown status code>") + "`";
}

// An empty optional means there is nothing newer, which is not an error. A failed transfer, a
// status outside 2xx or an unreadable manifest moves on to the next endpoint, and only the last
// such failure is reported when none is left.
Outcome<std::optional<Release>> check(const Settings& settings, std::stop_token stop) {
  if (settings.endpoints.empty()) return std::unexpected("aucune adresse de mise à jour");
  // Every endpoint must be acceptable before any is asked.
  for (const auto& endpoint : settings.endpoints)
    if (auto ok = check_address(endpoint); !ok) return std::unexpected(ok.error());
  std::string last_failure;
  for (const auto& endpoint : settings.endpoints) {
    // A new body for each endpoint, so that a partial answer from one cannot mix with the next.
    std::string body;
    auto status = get(settings, endpoint, "application/json", kManifestLimit,
                      [&](std::string_view data, std::optional<std::uint64_t>) { body.append(data); }, stop);
    if (!status) {
      last_failure = status.error();
      continue;
    }
    if (*status == 204) return std::optional<Release>{};
    if (*status < 200 || *status > 299) {
      last_failure = "le serveur de mise à jour a répondu " + std::to_string(*status) + " pour " + endpoint;
      continue;
    }
    auto release = read_manifest(body);
    if (!release) {
      last_failure = release.error();
      continue;
    }
    // A readable manifest settles the matter even when its version is not newer: later endpoints
    // are not asked.
    if (!is_newer(release->version, settings.current_version)) return std::optional<Release>{};
    return std::optional<Release>(std::move(*release));
  }
  return std::unexpected(last_failure);
}

Outcome<std::string> download(const Settings& settings, const Release& release, const ChunkCallback& on_chunk,
                              std::stop_token stop) {
  std::string bytes;
  auto status = get(settings, release.url, "application/octet-stream", kPackageLimit,
                    [&](std::string_view data, std::optional<std::uint64_t> total) {
                      bytes.append(data);
                      // Progress is told before the signature is checked, and gives only sizes:
                      // the bytes themselves stay here until then.
                      if (on_chunk) on_chunk(data.size(), total);
                    },
                    stop);
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 299) return std::unexpected(status_failure_text(*status));
  // The signature covers the whole package, so it can be checked only once the last chunk is in.
  // On failure the bytes are dropped and the caller gets only the error.
  if (auto ok = verify_signature(settings.pubkey, bytes, release.signature); !ok) return std::unexpected(ok.error());
  return bytes;
}

}  // namespace tolvane::updater
