// The local test server's own speed on loopback, so that it is known not to be what limits a
// sync benchmark. The server runs in this process (4 I/O threads, request log off, as the sync
// benchmarks run it); libcurl talks to it over keep-alive connections, one easy handle per
// client thread.
//
//   - small uploads (64-byte files, each to a new path): requests/s with 1 and 8 clients, each
//     row once in a space that started empty and once in a space that started with 50,000 files
//     (the rate must not depend on the size of the space: no request walks the tree);
//   - small downloads of those 50,000 files: requests/s with 1 and 8 clients;
//   - one large upload streamed from a file and the same file downloaded (discarded, then to a
//     file): MiB/s.
//
//   tolvane_server_bench [MIB]
//     MIB (or TOLVANE_SERVER_BENCH_MIB): size of the large transfers, default 1024
//     TOLVANE_SERVER_BENCH_PUTS: small requests per row (all clients together), default 40000
//
// "peak MiB" is the process's resident peak during the row (server and clients together, reset
// through clear_refs before it); "conns" is the number of TCP connections curl opened, one per
// client when keep-alive holds (the three large transfers share one client).
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/blake3.hpp"
#include "tolvane/testing/test_server.hpp"

namespace fs = std::filesystem;
using Stopwatch = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMtime = 1700000000000;

double seconds_since(Stopwatch::time_point t) { return std::chrono::duration<double>(Stopwatch::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tolvane_server_bench: %s\n", what.c_str());
  std::exit(1);
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end || n == 0) die(std::string(name) + " : entier positif attendu");
  return static_cast<std::size_t>(n);
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }
std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
std::size_t to_fd(char* data, std::size_t size, std::size_t n, void* fd) {
  std::size_t len = size * n, done = 0;
  while (done < len) {
    ssize_t w = ::write(*static_cast<int*>(fd), data + done, len - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return len;
}
std::size_t from_fd(char* data, std::size_t size, std::size_t n, void* fd) {
  ssize_t r = ::read(*static_cast<int*>(fd), data, size * n);
  return r < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(r);
}

// One client: a keep-alive connection through one easy handle.
struct Client {
  CURL* h = curl_easy_init();
  std::string reply;
  Client() {
    if (!h) die("curl_easy_init");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  }
  ~Client() { curl_easy_cleanup(h); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  long opened = 0;  // connections opened so far
  CURLcode perform() {
    CURLcode rc = curl_easy_perform(h);
    long n = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);  // for this transfer only
    opened += n;
    return rc;
  }
};

struct Row {
  std::string what;
  int clients = 0;
  std::size_t files_before = 0;
  std::size_t requests = 0;
  double secs = 0;
  std::size_t failed = 0;
  long conns = 0;
  double peak = 0;
};

// A prepared request: its URL, headers and body, so that the timed loop only sends.
struct Prepared {
  std::string url;
  curl_slist* headers = nullptr;
  std::string body;
};

struct Bench {
  tolvane::testing::TestServer server{[] {
    tolvane::testing::ServerOptions o;
    o.log_requests = false;  // tens of thousands of requests; the sync benchmarks turn it off too
    return o;
  }()};
  fs::path dir;
  std::vector<Row> rows;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-server-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir = tmpl;
    if (auto r = server.start(); !r) die("serveur : " + r.error());
  }
  ~Bench() {
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string token_of(const std::string& login) {
    if (auto r = server.add_user({.login = login, .password = "banc-secret"}); !r) die("utilisateur : " + r.error());
    auto s = server.issue_token(login, "Poste de banc");
    if (!s) die("jeton : " + s.error());
    return s->token;
  }

  // `count` requests spread over `clients` threads; `make(client, i)` prepares request i of a
  // client; `expect` is the status each answer must carry.
  template <class Make>
  void run(const std::string& what, int clients, std::size_t files_before, std::size_t count, long expect,
           bool put, Make make) {
    std::size_t per = count / static_cast<std::size_t>(clients);
    std::vector<std::vector<Prepared>> work(static_cast<std::size_t>(clients));
    for (int c = 0; c < clients; ++c)
      for (std::size_t i = 0; i < per; ++i) work[static_cast<std::size_t>(c)].push_back(make(c, i));
    std::vector<std::size_t> failed(static_cast<std::size_t>(clients), 0);
    std::vector<long> conns(static_cast<std::size_t>(clients), 0);
    std::vector<std::string> first_error(static_cast<std::size_t>(clients));
    std::latch ready(clients + 1), go(1);
    std::vector<std::thread> threads;
    reset_peak_rss();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto ci = static_cast<std::size_t>(c);
        Client client;
        curl_easy_setopt(client.h, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(client.h, CURLOPT_WRITEDATA, &client.reply);
        if (put) curl_easy_setopt(client.h, CURLOPT_CUSTOMREQUEST, "PUT");
        ready.count_down();
        go.wait();
        for (auto& p : work[ci]) {
          client.reply.clear();
          curl_easy_setopt(client.h, CURLOPT_URL, p.url.c_str());
          curl_easy_setopt(client.h, CURLOPT_HTTPHEADER, p.headers);
          if (put) {
            curl_easy_setopt(client.h, CURLOPT_POSTFIELDS, p.body.data());
            curl_easy_setopt(client.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
          }
          CURLcode rc = client.perform();
          long status = 0;
          curl_easy_getinfo(client.h, CURLINFO_RESPONSE_CODE, &status);
          if (rc != CURLE_OK || status != expect) {
            if (failed[ci]++ == 0)
              first_error[ci] = std::to_string(status) + " " + curl_easy_strerror(rc) + " " + client.reply;
          }
        }
        conns[ci] = client.opened;
      });
    }
    ready.arrive_and_wait();
    auto t = Stopwatch::now();
    go.count_down();
    for (auto& th : threads) th.join();
    Row row{what, clients, files_before, per * static_cast<std::size_t>(clients), seconds_since(t), 0, 0, peak_rss_mib()};
    for (int c = 0; c < clients; ++c) {
      auto ci = static_cast<std::size_t>(c);
      row.failed += failed[ci];
      row.conns += conns[ci];
      if (!first_error[ci].empty()) std::fprintf(stderr, "  client %d: first failure: %s\n", c, first_error[ci].c_str());
    }
    for (auto& w : work)
      for (auto& p : w) curl_slist_free_all(p.headers);
    std::printf("%-34s %7d %12zu %9zu %9.0f %7zu %6ld %9.0f\n", row.what.c_str(), row.clients, row.files_before,
                row.requests, row.requests / row.secs, row.failed, row.conns, row.peak);
    std::fflush(stdout);
    rows.push_back(row);
  }
};

curl_slist* auth_headers(const std::string& token) {
  return curl_slist_append(nullptr, ("authorization: Bearer " + token).c_str());
}

Prepared small_put(const std::string& base, const std::string& token, const std::string& path) {
  Prepared p;
  p.url = base + "/api/files/" + path;
  p.body = path;
  p.body.resize(63, ' ');
  p.body.push_back('\n');
  p.headers = auth_headers(token);
  p.headers = curl_slist_append(p.headers, ("x-tolvane-hash: " + tolvane::blake3_hex(p.body)).c_str());
  p.headers = curl_slist_append(p.headers, ("x-tolvane-mtime: " + std::to_string(kMtime)).c_str());
  p.headers = curl_slist_append(p.headers, "x-tolvane-base;");  // empty: the file must be new
  p.headers = curl_slist_append(p.headers, "content-type: application/octet-stream");
  return p;
}

Prepared small_get(const std::string& base, const std::string& token, const std::string& path) {
  Prepared p;
  p.url = base + "/api/files/" + path;
  p.headers = auth_headers(token);
  return p;
}

// Pseudo-random bytes (xorshift), so that nothing on the way can shortcut them.
void fill_random(std::string& buf, std::uint64_t& state) {
  auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
  for (std::size_t i = 0; i < buf.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

struct Transfer {
  double secs = 0;
  bool ok = false;
  long conns = 0;
  double peak = 0;
};

// One large transfer of the client, timed, with its answer's status and the peak memory during it.
Transfer timed_transfer(Client& client, long& status, CURLcode& rc) {
  reset_peak_rss();
  auto t = Stopwatch::now();
  rc = client.perform();
  Transfer tr;
  tr.secs = seconds_since(t);
  curl_easy_getinfo(client.h, CURLINFO_RESPONSE_CODE, &status);
  tr.conns = client.opened;
  tr.peak = peak_rss_mib();
  return tr;
}

void print_transfer(const char* what, std::size_t bytes, const Transfer& t) {
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-34s %9.0f MiB %7.2f s %9.0f MiB/s %6s %6ld %9.0f\n", what, mib, t.secs, mib / t.secs,
              t.ok ? "ok" : "FAILED", t.conns, t.peak);
  std::fflush(stdout);
}

void large_transfers(Bench& b, const std::string& token, std::size_t mib) {
  const std::size_t bytes = mib * 1024 * 1024;
  const std::string url = b.server.base_url() + "/api/files/big/large.bin";
  fs::path src = b.dir / "large.bin", dst = b.dir / "large.copy";

  // The source file, hashed as it is written (the hash is timed alone: the server hashes every
  // upload on the way, so this is a bound on its upload rate).
  std::string hash;
  double hash_secs = 0;
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + src.string());
    std::string buf(4 * 1024 * 1024, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    tolvane::Blake3 h;
    for (std::size_t off = 0; off < bytes; off += buf.size()) {
      fill_random(buf, state);
      std::size_t len = std::min(buf.size(), bytes - off);
      auto t = Stopwatch::now();
      h.update(buf.data(), len);
      hash_secs += seconds_since(t);
      if (::write(fd, buf.data(), len) != static_cast<ssize_t>(len)) die("write " + src.string());
    }
    ::close(fd);
    hash = h.hex();
  }
  std::printf("\nlarge transfers (source file in the page cache; BLAKE3 on one thread: %.0f MiB/s)\n",
              static_cast<double>(mib) / hash_secs);
  std::printf("%-34s %13s %9s %15s %6s %6s %9s\n", "transfer", "size", "time", "rate", "result", "conns", "peak MiB");

  Client client;
  curl_slist* headers = auth_headers(token);
  {
    curl_slist* put_headers = auth_headers(token);
    put_headers = curl_slist_append(put_headers, ("x-tolvane-hash: " + hash).c_str());
    put_headers = curl_slist_append(put_headers, ("x-tolvane-mtime: " + std::to_string(kMtime)).c_str());
    put_headers = curl_slist_append(put_headers, "x-tolvane-base;");
    put_headers = curl_slist_append(put_headers, "content-type: application/octet-stream");
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + src.string());
    curl_easy_setopt(client.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(client.h, CURLOPT_HTTPHEADER, put_headers);
    curl_easy_setopt(client.h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(client.h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    curl_easy_setopt(client.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
    curl_easy_setopt(client.h, CURLOPT_READFUNCTION, from_fd);
    curl_easy_setopt(client.h, CURLOPT_READDATA, &fd);
    curl_easy_setopt(client.h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(client.h, CURLOPT_WRITEDATA, &client.reply);
    long status = 0;
    CURLcode rc = CURLE_OK;
    Transfer tr = timed_transfer(client, status, rc);
    tr.ok = rc == CURLE_OK && status == 201;
    if (!tr.ok) std::fprintf(stderr, "  PUT: %ld %s %s\n", status, curl_easy_strerror(rc), client.reply.c_str());
    ::close(fd);
    curl_slist_free_all(put_headers);
    print_transfer("PUT, streamed from a file", bytes, tr);
  }

  curl_easy_setopt(client.h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(client.h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(client.h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(client.h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(client.h, CURLOPT_BUFFERSIZE, 512L * 1024);
  auto get = [&](const char* what, bool to_file) {
    int fd = -1;
    if (to_file) {
      fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) die("open " + dst.string());
      curl_easy_setopt(client.h, CURLOPT_WRITEFUNCTION, to_fd);
      curl_easy_setopt(client.h, CURLOPT_WRITEDATA, &fd);
    } else {
      curl_easy_setopt(client.h, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(client.h, CURLOPT_WRITEDATA, nullptr);
    }
    long status = 0;
    CURLcode rc = CURLE_OK;
    Transfer tr = timed_transfer(client, status, rc);
    curl_off_t got = 0;
    curl_easy_getinfo(client.h, CURLINFO_SIZE_DOWNLOAD_T, &got);
    tr.ok = rc == CURLE_OK && status == 200 && static_cast<std::size_t>(got) == bytes;
    if (!tr.ok) std::fprintf(stderr, "  GET: %ld %s, %lld bytes\n", status, curl_easy_strerror(rc), static_cast<long long>(got));
    if (fd >= 0) ::close(fd);
    print_transfer(what, bytes, tr);
  };
  get("GET, discarded", false);
  get("GET, written to a file", true);
  curl_slist_free_all(headers);
  std::error_code ec;
  fs::remove(dst, ec);
  fs::remove(src, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = env_size("TOLVANE_SERVER_BENCH_MIB", 1024);
  if (argc > 1) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(argv[1], &end, 10);
    if (*end || n == 0) die("usage: tolvane_server_bench [MIB]");
    mib = static_cast<std::size_t>(n);
  }
  const std::size_t count = env_size("TOLVANE_SERVER_BENCH_PUTS", 40000);
  constexpr std::size_t kFilled = 50000;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init");

  {
    Bench b;
    const std::string base = b.server.base_url();
    const std::string fresh = b.token_of("vide");   // an empty space
    const std::string full = b.token_of("plein");   // a space holding 50,000 files
    // 50,000 files in 50 folders of one space, put in-process before anything is timed; each
    // row in that space follows the same row in an empty space, to be compared with it.
    auto t = Stopwatch::now();
    auto web = b.server.as_web("plein");
    for (std::size_t i = 0; i < kFilled; ++i) {
      std::string path = "rempli/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
      std::string content = path;
      content.resize(64, ' ');
      if (auto r = web.put(path, content, kMtime); !r) die("remplissage : " + r.error());
    }
    std::printf("small requests (64-byte files, each PUT to a new path), %zu per row; %zu files put in-process "
                "in %.1f s first\n",
                count, kFilled, seconds_since(t));
    std::printf("%-34s %7s %12s %9s %9s %7s %6s %9s\n", "request", "clients", "files before", "requests", "req/s",
                "failed", "conns", "peak MiB");
    std::size_t in_fresh = 0, in_full = kFilled;
    for (int clients : {1, 8}) {
      std::string run = std::string("r").append(std::to_string(clients));
      auto put_in = [&](const std::string& token) {
        return [&, token](int c, std::size_t i) {
          return small_put(base, token, run + "/c" + std::to_string(c) + "/f" + std::to_string(i) + ".txt");
        };
      };
      b.run("PUT, space started empty", clients, in_fresh, count, 201, true, put_in(fresh));
      in_fresh += b.rows.back().requests;
      b.run("PUT, space started with 50,000", clients, in_full, count, 201, true, put_in(full));
      in_full += b.rows.back().requests;
    }
    for (int clients : {1, 8}) {
      b.run("GET, space started with 50,000", clients, in_full, count, 200, false, [&](int c, std::size_t i) {
        std::size_t k = (static_cast<std::size_t>(c) * 7919 + i * 104729) % kFilled;
        return small_get(base, full, "rempli/d" + std::to_string(k % 50) + "/f" + std::to_string(k) + ".txt");
      });
    }

    large_transfers(b, fresh, mib);
  }

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("\npeak RSS of the whole run (getrusage): %.0f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  curl_global_cleanup();
  return 0;
}
