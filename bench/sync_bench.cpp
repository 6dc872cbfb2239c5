// Whole-sync benchmark helper, driven by bench/run-sync-bench.
//
// One program with small sub-commands, each run as its own process so that the script measures
// wall time and peak memory of every step the same way for the engine and for its peers:
//
//   make-tree DIR                 the benchmark tree (10 files of 64 bytes per folder, 8 folders
//                                 per folder, 4 levels: 4,680 folders, 46,810 files)
//   change DIR N SEED             rewrites N files of the tree with new content (same size)
//   walk DIR                      a bare walk: readdir every folder, lstat every entry
//   big-file PATH MIB             a file of MIB MiB of pseudo-random bytes
//   free-port                     a free TCP port on 127.0.0.1
//   serve STATE_FILE              the local test server on 127.0.0.1 with one user and two devices;
//                                 writes "url token_a device_a token_b device_b instance" to
//                                 STATE_FILE and serves until its standard input closes
//   pass URL TOKEN DEVICE INSTANCE CONFIG_DIR LOCAL REMOTE
//                                 opens the engine of the pair LOCAL ⇄ REMOTE with its own
//                                 configuration folder and runs one pass; prints its time split
//   phases URL TOKEN DEVICE INSTANCE CONFIG_DIR LOCAL REMOTE
//                                 times the stages of a no-change pass one by one (state read,
//                                 scan, tree, state write), then a whole pass, and the peak memory
//   bare-same URL TOKEN LOCAL REMOTE
//                                 the floor of a no-change pass: the bare walk of LOCAL, then what
//                                 such a pass asks the server (the recursive tree of REMOTE, read by
//                                 the engine's own reader, and a heartbeat), through the same client
//   bare-fetch URL TOKEN LOCAL REMOTE
//                                 the floor of a second device's first sync: one libcurl handle on
//                                 one kept-alive connection lists REMOTE, then fetches every file of
//                                 the benchmark tree one request at a time, each written into a
//                                 temporary file, flushed, then renamed into place under LOCAL
//
// Every sub-command prints one line of facts on its standard output and exits 0 on success.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tolvane/util/file_io.hpp"

#include <curl/curl.h>

#ifdef TOLVANE_HAVE_TEST_SERVER
#include <iostream>
#include <fstream>

#include "tolvane/api/api_client.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "engine/pass.hpp"
#include "tolvane/testing/test_server.hpp"
#include "tolvane/util/watch.hpp"
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kFilesPerFolder = 10;
constexpr int kFoldersPerFolder = 8;
constexpr int kDepth = 4;
constexpr std::size_t kFileSize = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_whole(const std::string& path, std::string_view bytes) {
  if (auto r = tolvane::write_file(path, bytes); !r) die("write " + path + ": " + r.error().render_full());
}

// 64 bytes that differ for every (file, generation) pair, so that contents are distinct.
std::string content(std::uint64_t file_number, std::uint64_t generation) {
  char buf[kFileSize + 1];
  std::snprintf(buf, sizeof buf, "fichier %012llu version %08llu ",
                static_cast<unsigned long long>(file_number), static_cast<unsigned long long>(generation));
  std::string s(buf);
  s.resize(kFileSize - 1, '.');
  s.push_back('\n');
  return s;
}

std::string file_name(int i) { return "document-" + std::to_string(i) + ".txt"; }
std::string folder_name(int i) { return "dossier-" + std::to_string(i); }

void fill(const std::string& dir, int depth, std::uint64_t& files, std::uint64_t& folders) {
  for (int i = 0; i < kFilesPerFolder; ++i) {
    std::string c = content(files, 0);
    write_whole(dir + "/" + file_name(i), c);
    ++files;
  }
  if (depth == kDepth) return;
  for (int i = 0; i < kFoldersPerFolder; ++i) {
    std::string d = dir + "/" + folder_name(i);
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + d + ": " + std::strerror(errno));
    ++folders;
    fill(d, depth + 1, files, folders);
  }
}

int make_tree(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::uint64_t files = 0, folders = 0;
  fill(dir, 0, files, folders);
  std::printf("files %llu folders %llu\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(folders));
  return 0;
}

// Every file path of the tree, in a fixed order.
std::vector<std::string> tree_files(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    std::string base = rel.empty() ? dir : dir + "/" + rel;
    for (int i = 0; i < kFilesPerFolder; ++i) out.push_back(base + "/" + file_name(i));
    if (std::count(rel.begin(), rel.end(), '/') + (rel.empty() ? 0 : 1) == kDepth) continue;
    for (int i = 0; i < kFoldersPerFolder; ++i) stack.push_back(rel.empty() ? folder_name(i) : rel + "/" + folder_name(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

int change(const std::string& dir, std::size_t n, std::uint64_t seed) {
  auto files = tree_files(dir);
  std::mt19937_64 rng(seed);
  std::shuffle(files.begin(), files.end(), rng);
  n = std::min(n, files.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string c = content(i, seed + 1);
    write_whole(files[i], c);
  }
  std::printf("changed %zu\n", n);
  return 0;
}

// What any program listing the tree must do at least: read every folder, lstat every entry by
// its full path.
std::uint64_t walk_dir(const std::string& dir, std::uint64_t& bytes) {
  std::uint64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += walk_dir(p, bytes);
    else bytes += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(d);
  return n;
}

int walk(const std::string& dir) {
  std::uint64_t bytes = 0;
  std::uint64_t n = walk_dir(dir, bytes);
  std::printf("entries %llu bytes %llu\n", static_cast<unsigned long long>(n), static_cast<unsigned long long>(bytes));
  return 0;
}

int big_file(const std::string& path, std::uint64_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("open " + path + ": " + std::strerror(errno));
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 rng(20261216);
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (auto& w : block) w = rng();
    std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(std::uint64_t));
    if (auto r = tolvane::write_all(fd, bytes); !r) die("write " + path + ": " + r.error().render_full());
  }
  ::close(fd);
  std::printf("bytes %llu\n", static_cast<unsigned long long>(mib << 20));
  return 0;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
  ::close(s);
  return 0;
}

#ifdef TOLVANE_HAVE_TEST_SERVER

int serve(const std::string& state_file) {
  tolvane::testing::ServerOptions options;
  options.log_requests = false;  // a benchmark sends tens of thousands of requests
  tolvane::testing::TestServer server(options);
  if (auto r = server.start(); !r) die("server: " + r.error());
  if (auto r = server.add_user({.login = "banc", .password = "banc-secret"}); !r) die("user: " + r.error());
  auto a = server.issue_token("banc", "Poste A");
  auto b = server.issue_token("banc", "Poste B");
  if (!a || !b) die("token");
  {
    std::ofstream out(state_file + ".tmp");
    out << server.base_url() << ' ' << a->token << ' ' << a->device_id << ' ' << b->token << ' ' << b->device_id
        << ' ' << server.instance_id() << '\n';
  }
  fs::rename(state_file + ".tmp", state_file);
  // Serve until the script closes our standard input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The configuration of one device with one folder pair, in its own configuration folder.
struct BenchSetup {
  tolvane::ClientConfig config;
  tolvane::SyncFolder folder;
};
BenchSetup bench_setup(const std::string& url, const std::string& token, const std::string& device,
                       const std::string& instance, const std::string& config_dir, const std::string& local,
                       const std::string& remote) {
  ::setenv("TOLVANE_CLIENT_DIR", config_dir.c_str(), 1);
  BenchSetup b;
  b.config.server = url;
  b.config.login = "banc";
  b.config.token = token;
  b.config.device_id = device;
  b.config.instance_id = instance;
  b.config.device_name = "banc";
  b.folder.local = local;
  b.folder.remote = remote;
  b.folder.id = tolvane::folder_id(b.folder.local);
  b.config.folders.push_back(b.folder);
  return b;
}

int pass(const std::string& url, const std::string& token, const std::string& device, const std::string& instance,
         const std::string& config_dir, const std::string& local, const std::string& remote) {
  auto [config, folder] = bench_setup(url, token, device, instance, config_dir, local, remote);

  auto t0 = std::chrono::steady_clock::now();
  auto engine = tolvane::engine::open_engine(config, folder);
  if (!engine) die("open_engine: " + engine.error().render_full());
  double open_s = seconds_since(t0);

  auto [sender, receiver] = tolvane::Watch<tolvane::engine::Status>::create(engine->status);
  auto t1 = std::chrono::steady_clock::now();
  auto more = tolvane::engine::run_pass(*engine, sender);
  double pass_s = seconds_since(t1);
  if (!more) die("run_pass: " + more.error().render_full());
  const auto& st = engine->status;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("open %.3f pass %.3f state %s pending %lld more %d maxrss_kb %ld\n", open_s, pass_s,
              std::string(tolvane::engine::sync_state_text(st.state)).c_str(), static_cast<long long>(st.pending),
              *more ? 1 : 0, ru.ru_maxrss);
  if (st.last_error) std::printf("last_error %s\n", st.last_error->c_str());
  return 0;
}

// Bytes the allocator has handed out and not taken back, over every thread's arena: what the
// program holds, as opposed to what it keeps resident (freed memory the arenas keep, code).
double heap_in_use() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (!f) return 0;
  ::malloc_info(0, f);
  std::fclose(f);
  // The totals after the last </heap>: memory taken from the system, minus what lies free in it,
  // plus the large blocks mapped on their own.
  std::string_view all(text, size);
  auto total = [&](std::string_view tag) -> double {
    auto at = all.rfind(tag);
    if (at == std::string_view::npos) return 0;
    auto quote = all.find("size=\"", at);
    return quote == std::string_view::npos ? 0 : std::strtod(all.data() + quote + 6, nullptr);
  };
  double used = total("<system type=\"current\"") - total("<total type=\"fast\"") -
                total("<total type=\"rest\"") + total("<total type=\"mmap\"");
  std::free(text);
  return used;
}

// Where a no-change pass spends its time and memory: each stage on its own, then the whole pass,
// then the process's peak memory. The scan is kept while the tree is read, as in a pass, so that
// the memory figures add up. Run after a first sync of the same folder.
int phases(const std::string& url, const std::string& token, const std::string& device, const std::string& instance,
           const std::string& config_dir, const std::string& local, const std::string& remote) {
  auto [config, folder] = bench_setup(url, token, device, instance, config_dir, local, remote);
  auto t = std::chrono::steady_clock::now();
  auto lap = [&](const char* what) {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    std::printf("%-34s %8.1f ms %8.1f MiB resident %8.1f MiB in use\n", what, seconds_since(t) * 1000,
                resident * (::sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0, heap_in_use() / 1048576.0);
    t = std::chrono::steady_clock::now();
  };
  lap("start");
  auto engine = tolvane::engine::open_engine(config, folder);
  if (!engine) die("open_engine: " + engine.error().render_full());
  lap("open_engine (state file read)");
  {
    auto scan = tolvane::engine::scan_local_tree(engine->local_root, engine->rules);
    if (!scan) die("scan");
    lap("scan_local_tree");
    {
      auto tree = tolvane::fetch_tree(engine->client, engine->remote_root, true);
      if (!tree) die("fetch_tree: " + tree.error().render_full());
      lap("fetch_tree (request and parse)");
    }
    lap("  tree freed");
  }
  lap("  scan freed");
  if (auto r = tolvane::engine::save_state(engine->state, engine->state_path); !r) die("save_state");
  lap("save_state");
  auto [sender, receiver] = tolvane::Watch<tolvane::engine::Status>::create(engine->status);
  auto more = tolvane::engine::run_pass(*engine, sender);
  if (!more) die("run_pass: " + more.error().render_full());
  lap("run_pass (whole)");
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%-34s %8.1f MiB\n", "peak resident", ru.ru_maxrss / 1024.0);
  return 0;
}

// The floor of a no-change pass, in one process as the pass is: the bare walk, then the same two
// requests the pass sends (the recursive tree, read entry by entry by the engine's reader, and a
// heartbeat of the same shape), one after the other.
int bare_same(const std::string& url, const std::string& token, const std::string& local, const std::string& remote) {
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  std::uint64_t entries = walk_dir(local, bytes);
  double walk_s = seconds_since(t0);
  auto client = tolvane::new_api_client(url, token);
  if (!client) die("client: " + client.error().render_full());
  auto t1 = std::chrono::steady_clock::now();
  std::uint64_t listed = 0;
  if (auto r = tolvane::fetch_tree_each(*client, remote, true, [&](tolvane::Entry&&) { ++listed; }); !r)
    die("tree: " + r.error().render_full());
  tolvane::Heartbeat hb;
  hb.state = std::string(tolvane::engine::sync_state_text(tolvane::engine::SyncState::UpToDate));
  hb.pending_count = 0;
  hb.last_sync_ok_at = 1765900000;
  hb.client_version = std::string(tolvane::kClientVersion);
  if (auto r = tolvane::post_heartbeat(*client, hb); !r) die("heartbeat: " + r.error().render_full());
  double request_s = seconds_since(t1);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("walk %.3f request %.3f entries %llu listed %llu maxrss_kb %ld\n", walk_s, request_s,
              static_cast<unsigned long long>(entries), static_cast<unsigned long long>(listed), ru.ru_maxrss);
  return 0;
}

struct BareBody {
  std::string bytes;
};
std::size_t bare_write(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<BareBody*>(user)->bytes.append(data, size * count);
  return size * count;
}

// The floor of a second device's first sync: the simplest sequential client there is, with the
// same library and the same durability as the engine's downloads.
int bare_fetch(const std::string& url, const std::string& token, const std::string& local, const std::string& remote) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) die("curl");
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  BareBody body;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bare_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  auto get = [&](const std::string& u) {
    body.bytes.clear();
    curl_easy_setopt(easy, CURLOPT_URL, u.c_str());
    if (CURLcode c = curl_easy_perform(easy); c != CURLE_OK) die("GET " + u + ": " + curl_easy_strerror(c));
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die("GET " + u + ": " + std::to_string(status));
  };
  auto t0 = std::chrono::steady_clock::now();
  get(url + "/api/tree?path=" + remote + "&recursive=true");
  const std::size_t listing = body.bytes.size();
  // The tree's paths, relative: the same files as the server holds.
  auto files = tree_files("");
  std::string made_dir = "\x01";
  std::uint64_t n = 0;
  for (const std::string& path : files) {
    std::string rel = path.substr(1);  // without the leading "/"
    get(url + "/api/files/" + remote + "/" + rel);
    std::string target = local + "/" + rel;
    std::string dir = target.substr(0, target.rfind('/'));
    if (dir != made_dir) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) die("mkdir " + dir + ": " + ec.message());
      made_dir = dir;
    }
    std::string part = dir + "/." + target.substr(dir.size() + 1) + ".tolvane-part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + part + ": " + std::strerror(errno));
    if (auto r = tolvane::write_all(fd, body.bytes); !r) die("write " + part);
    if (::fsync(fd) != 0) die("fsync " + part);
    ::close(fd);
    if (::rename(part.c_str(), target.c_str()) != 0) die("rename " + target + ": " + std::strerror(errno));
    ++n;
  }
  double s = seconds_since(t0);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("fetched %llu listing_bytes %zu seconds %.3f maxrss_kb %ld\n", static_cast<unsigned long long>(n),
              listing, s, ru.ru_maxrss);
  return 0;
}

#endif

void usage() {
  std::fprintf(stderr,
               "usage: tolvane_sync_bench make-tree DIR | change DIR N SEED | walk DIR | big-file PATH MIB | "
               "free-port | serve STATE_FILE | pass|phases URL TOKEN DEVICE INSTANCE CONFIG_DIR LOCAL REMOTE | "
               "bare-same|bare-fetch URL TOKEN LOCAL REMOTE\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string_view cmd = argv[1];
  if (cmd == "make-tree" && argc == 3) return make_tree(argv[2]);
  if (cmd == "change" && argc == 5) return change(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  if (cmd == "walk" && argc == 3) return walk(argv[2]);
  if (cmd == "big-file" && argc == 4) return big_file(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (cmd == "free-port" && argc == 2) return free_port();
#ifdef TOLVANE_HAVE_TEST_SERVER
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  if (cmd == "pass" && argc == 9) return pass(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8]);
  if (cmd == "bare-same" && argc == 6) return bare_same(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "bare-fetch" && argc == 6) return bare_fetch(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "phases" && argc == 9) return phases(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8]);
#endif
  usage();
}
