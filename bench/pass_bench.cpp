// The synchronisation pass over a large folder against the local test server in this process,
// and the content hash against b3sum.
//
// The tree: 10 files of 64 bytes in every folder, 8 sub-folders per folder, 4 levels below the
// root: 4,680 folders and 46,810 files. The server holds the same files; a first pass finds both
// sides equal and writes the bases, then passes with no change are timed. Peak memory is the
// process's resident peak during one no-change pass (reset before it through clear_refs), which
// includes the in-process server.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvane/blake3.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "engine/hash_file.hpp"
#include "engine/pass.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/testing/test_server.hpp"
#include "tolvane/util/watch.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::engine;
using Stopwatch = std::chrono::steady_clock;

namespace {

// With the root at depth 0, the folders number 8 + 64 + 512 + 4,096 = 4,680. The root holds files
// too, so there are 4,681 × 10 = 46,810 files.
constexpr int kFilesPerFolder = 10;
constexpr int kFoldersPerFolder = 8;
constexpr int kDepth = 4;

double seconds_since(Stopwatch::time_point t) { return std::chrono::duration<double>(Stopwatch::now() - t).count(); }

// "VmHWM" or "VmRSS" of this process, in MiB.
double proc_status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The kernel writes these lines as a label, blanks, a number and "kB". std::stod skips the
  // blanks and stops at the unit, and dividing by 1024 turns KiB into MiB. A key that is not found
  // gives 0.
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  return 0;
}
// Writing 5 sets VmHWM back to the current resident size. The temporary stream is flushed and
// closed at the end of the statement, so the reset has been sent before the caller goes on. A
// failed write is silent, and VmHWM then still holds the peak since the process started.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  fs::path dir;
  fs::path root;
  std::size_t files = 0, folders = 0;
  // The options go in through a lambda called on the spot because the server is a member, built
  // before the constructor's body runs.
  testing::TestServer server{[] {
    testing::ServerOptions o;
    o.log_requests = false;
    return o;
  }()};

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-pass-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is read back from tmpl only after the call.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    root = dir / "root";
    fs::create_directories(root);
    fs::create_directories(dir / "config");
    ::setenv("TOLVANE_CLIENT_DIR", (dir / "config").c_str(), 1);
    if (!server.start()) std::abort();
    testing::UserSpec user;
    user.login = "alice";
    user.password = "secret";
    if (!server.add_user(user)) std::abort();
  }
  ~Fixture() {
    server.stop();
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The same 64-byte files on both sides.
  void fill(const fs::path& here, const std::string& rel, int depth) {
    auto web = server.as_web("alice");
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string name = "document-" + std::to_string(i) + ".txt";
      std::string path = rel.empty() ? name : rel + "/" + name;
      // The content is the file's own path, padded to 63 characters plus a newline, so no two
      // files have the same bytes. The longest path is 4 × 10 characters of folders plus 14 of
      // file name, 54 in all, so the resize cuts nothing. Deeper trees or longer names must stay
      // within 63 characters to keep this true.
      std::string content = fmt::format("{:<63}\n", path);
      content.resize(64);
      int fd = ::open((here / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != 64) std::abort();
      ::close(fd);
      if (!web.put(path, content, 1700000000000)) std::abort();
      ++files;
    }
    // The test comes after the files are written: folders at depth 4 get their ten files but no
    // sub-folders.
    if (depth == kDepth) return;
    for (int i = 0; i < kFoldersPerFolder; ++i) {
      std::string name = "dossier-" + std::to_string(i);
      fs::create_directory(here / name);
      ++folders;
      fill(here / name, rel.empty() ? name : rel + "/" + name, depth + 1);
    }
  }
};

void pass_figures() {
  Fixture f;
  auto t = Stopwatch::now();
  f.fill(f.root, "", 0);
  std::printf("tree: %zu files of 64 bytes in %zu folders (built in %.1f s)\n", f.files, f.folders, seconds_since(t));

  auto session = f.server.issue_token("alice", "banc");
  ClientConfig config;
  config.server = f.server.base_url();
  config.login = "alice";
  config.token = session->token;
  config.device_id = session->device_id;
  config.instance_id = f.server.instance_id();
  SyncFolder folder;
  folder.local = f.root;
  folder.id = folder_id(f.root);
  config.folders.push_back(folder);
  auto engine = open_engine(config, folder);
  if (!engine) std::abort();
  auto [tx, rx] = Watch<Status>::create(engine->status);

  t = Stopwatch::now();
  auto first = run_pass(*engine, tx);
  double first_s = seconds_since(t);
  // Besides succeeding and ending up to date, the pass must have recorded one base per file.
  // Otherwise the passes timed below would still have work to do and would not be no-change
  // passes.
  if (!first || engine->status.state != SyncState::UpToDate || engine->state.files.size() != f.files) {
    std::printf("first pass failed: %s\n", engine->status.last_error.value_or("?").c_str());
    std::exit(1);
  }

  std::vector<double> times;
  double rss_before = 0, peak = 0;
  for (int i = 0; i < 5; ++i) {
    rss_before = proc_status_mib("VmRSS");
    // The reset is done for every pass and before the clock starts. The clock is then read before
    // VmHWM, so reading /proc is not counted in the time. The largest of the five peaks is kept,
    // but rss_before is the value of the last round.
    reset_peak_rss();
    t = Stopwatch::now();
    auto r = run_pass(*engine, tx);
    times.push_back(seconds_since(t));
    peak = std::max(peak, proc_status_mib("VmHWM"));
    if (!r || engine->status.state != SyncState::UpToDate) std::abort();
  }
  // Once sorted, the front is the best time and index 2 the median; that index is tied to the
  // count of five.
  std::sort(times.begin(), times.end());

  t = Stopwatch::now();
  for (int i = 0; i < 5; ++i)
    if (!save_state(engine->state, engine->state_path)) std::abort();
  // Mean of the five saves in milliseconds: 0.5 s in total would give 100 ms.
  double save_ms = seconds_since(t) / 5 * 1000;

  std::printf("\n%-46s %12s\n", "pass", "time");
  std::printf("%-46s %10.3f s\n", "first pass (both sides equal, bases written)", first_s);
  std::printf("%-46s %10.3f s\n", "no-change pass, best of 5", times.front());
  std::printf("%-46s %10.3f s\n", "no-change pass, median of 5", times[2]);
  std::printf("%-46s %10.1f ms\n", "one save of the state (a checkpoint)", save_ms);
  std::printf("%-46s %10.1f MiB\n", "resident before a no-change pass", rss_before);
  std::printf("%-46s %10.1f MiB\n", "resident peak during a no-change pass", peak);
}

// Wall time of one command, in seconds.
double time_command(const std::string& cmd) {
  auto t = Stopwatch::now();
  // The time includes starting the shell and the command. A non-zero exit, as when the command is
  // not installed, gives -1, which the callers leave out of their minimum.
  if (std::system(cmd.c_str()) != 0) return -1;
  return seconds_since(t);
}

void hash_figures() {
  std::string tmpl = (fs::temp_directory_path() / "tolvane-hash-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = tmpl;
  fs::path file = dir / "un-gio.bin";
  constexpr std::size_t kSize = std::size_t{1} << 30;
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    // 1 GiB is exactly 1,024 blocks of 1 MiB, so no shorter last block is needed. A new block size
    // must divide kSize and be a multiple of 8.
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        // The xorshift state carries over from block to block, so the file does not repeat one
        // block. The seed must not be zero, since zero would stay zero.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
  }
  const std::string b3 = "b3sum --num-threads 1 --no-names '" + file.string() + "' > /dev/null";
  const std::string b3_threads = "b3sum --no-names '" + file.string() + "' > /dev/null";
  // 1e9 means "no measure yet". If every run of a b3sum command fails, its value stays there and
  // its rows are not printed.
  double ours = 1e9, theirs = 1e9, theirs_threads = 1e9;
  std::string digest;
  for (int round = 0; round < 5; ++round) {  // the file stays in the page cache for both
    auto t = Stopwatch::now();
    // This hash runs inside the process, while the b3sum times include launching a program. The
    // three are measured in turn in each round, and the best of five is kept for each.
    auto h = hash_file_task(file);
    if (!h) std::abort();
    digest = *h;
    ours = std::min(ours, seconds_since(t));
    double b = time_command(b3);
    if (b > 0) theirs = std::min(theirs, b);
    double bt = time_command(b3_threads);
    if (bt > 0) theirs_threads = std::min(theirs_threads, bt);
  }
  std::string check;
  if (FILE* p = ::popen(("b3sum --num-threads 1 --no-names '" + file.string() + "'").c_str(), "r")) {
    char buf[80] = {};
    // The 64 characters are the hex form of a 32-byte digest; the newline after them is dropped.
    // If b3sum gives no output, check stays empty and the last row prints "NO".
    if (std::fgets(buf, sizeof buf, p)) check.assign(buf, 64);
    ::pclose(p);
  }
  const double gib = static_cast<double>(kSize) / (1 << 30);
  std::printf("\n%-46s %12s\n", "hash of a 1 GiB file (page cache)", "throughput");
  std::printf("%-46s %8.2f GiB/s\n", "hash_file_task", gib / ours);
  if (theirs < 1e9) {
    std::printf("%-46s %8.2f GiB/s\n", "b3sum --num-threads 1", gib / theirs);
    // Their time over ours: above 1, hash_file_task is faster. With 0.50 s against 0.25 s it
    // prints 2.00x.
    std::printf("%-46s %10.2fx\n", "hash_file_task / b3sum --num-threads 1", theirs / ours);
  }
  if (theirs_threads < 1e9) {
    std::printf("%-46s %8.2f GiB/s\n", "b3sum (all cores)", gib / theirs_threads);
    std::printf("%-46s %10.2fx\n", "hash_file_task / b3sum (all cores)", theirs_threads / ours);
  }
  std::printf("%-46s %12s\n", "same digest as b3sum", check == digest ? "yes" : "NO");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main() {
  // The fixture is destroyed when this returns, so the server is stopped and the tree removed
  // before hashing is timed.
  pass_figures();
  hash_figures();
  return 0;
}
