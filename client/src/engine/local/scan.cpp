#include "engine/local/scan.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/local/walk.hpp"
#include "tolvane/engine/paths.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

std::string LocalScan::on_disk(std::string_view key) const {
  auto it = on_disk_paths.find(key);
  return it == on_disk_paths.end() ? std::string(key) : it->second;
}

fs::path LocalScan::disk_path(std::string_view key) const { return root / on_disk(key); }

bool is_unreadable(const LocalScan& scan, std::string_view rel) {
  for (const auto& u : scan.unreadable)
    if (u.empty() || equals_or_under(rel, u)) return true;
  return false;
}

// ---- On several threads -----------------------------------------------------------------
//
// A few threads ("walkers") share the walk. Each walks depth-first as a single thread would and
// offers a subfolder it has just opened to the others only while their queue is short, so that
// few descriptors are held at once: each walker's open descent plus fewer waiting folders than
// there are walkers. Every folder is opened by the walker that listed its parent, relative to
// the parent's descriptor. Small trees never start the other threads.
//
// The result is the one a single depth-first walk gives, order included. Where order matters (the
// unreadable paths, and which of two files with one key wins), each walker keeps what it finds in
// stretches ("segments") that are contiguous in that walk's order, each marked with the place
// where it starts, and the stretches are put back in order at the end. Every other file has a
// unique key: each walker sorts its own at the end, and the sorted lists are merged.

namespace {

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// A place in the order of a single depth-first walk: the index of each folder in its parent's
// listing, from the root down. Compared lexicographically, places order what they mark as that
// walk meets it.
using Place = std::vector<std::uint32_t>;
// Added to a folder's place: just after everything below that folder.
constexpr std::uint32_t kAfterFolder = std::numeric_limits<std::uint32_t>::max();

// A folder waiting for a walker, opened by the walker that listed its parent.
struct Job {
  Fd fd;
  std::string key, raw;  // both end with "/" ("" at the root)
  Place place;
};

// What one walker found over a stretch of the single walk's order: from taking a folder, or from
// offering one to the others, up to its next offer or the end of that folder.
struct SharedKeyFile {
  std::string key, raw;  // raw: the path below the root as on disk
  LocalFile file;
};

struct Segment {
  Place start;
  std::vector<SharedKeyFile> shared_key_files;  // see may_share_key
  std::vector<std::string> unreadable;
  std::vector<std::string> part_files;
};

// Two files get one key only when invalid UTF-8 in their paths was replaced, so their keys hold
// U+FFFD; any other key is the path itself, and unique.
bool may_share_key(std::string_view key) { return key.find("\xEF\xBF\xBD") != std::string_view::npos; }

// Below this many entries seen, the tree is walked on the calling thread alone: starting threads
// would cost more than they save.
constexpr std::size_t kEntriesBeforeHelpers = 1024;

// Walkers in all, the calling thread included. Past about six the walk gains little (on 8
// cores, 46,810 files: 2 walkers ~55 ms, 4 ~40, 6 ~35, 8 ~35), while each walker may hold its
// whole descent open.
std::size_t walker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 6); }

class ScanPool;

// One thread's share of the walk. Two buffers follow its descent: the key (valid UTF-8) and the
// raw bytes.
class Walker {
 public:
  Walker(ScanPool& pool, bool first) : pool_(pool), may_start_helpers_(first) {}

  // Walks the folder of `job` and what lies below it, except what it offers to the others.
  // False when the stop was requested.
  bool walk(Job job);

  // Sorts the files found, on the walker's own thread.
  void index_files() { files.sort(); }

  std::vector<Segment> segments;
  LocalFiles::Builder files;   // those whose key is unique
  std::set<std::string> dirs;  // the folders it opened

 private:
  bool walk_dir(int fd);
  bool offer(int child, std::uint32_t index);
  void add_file(const struct stat& st);
  void report_unreadable_here();

  ScanPool& pool_;
  bool may_start_helpers_;
  std::string key_, raw_;
  Place place_;  // of the folder being listed
  std::size_t entries_ = 0;
};

// What the walkers share: the rules, the queue of folders waiting for a walker, the threads.
class ScanPool {
 public:
  ScanPool(const ExcludeRules& rules, std::stop_token stop) : rules(rules), matcher(rules), stop_(std::move(stop)) {}
  ~ScanPool() { join(); }

  const ExcludeRules& rules;
  const ExcludeMatcher matcher;

  bool stopping() const { return stop_.stop_requested() || halted_.load(std::memory_order_relaxed); }

  // Walks the tree from the root's open descriptor (taken). False when the stop was requested.
  bool run(int root_fd) {
    walkers_.push_back(std::make_unique<Walker>(*this, true));
    queue_.push_back(Job{Fd(root_fd), {}, {}, {}});
    work(*walkers_.front());
    join();
    if (failure_) std::rethrow_exception(failure_);
    return !stopped_.load();
  }

  // The walkers' results, as a single walk would give them.
  LocalScan collect() {
    LocalScan out;
    std::vector<Segment*> order;
    for (auto& walker : walkers_)
      for (auto& segment : walker->segments) order.push_back(&segment);
    std::sort(order.begin(), order.end(), [](const Segment* a, const Segment* b) { return a->start < b->start; });
    // Two entries with one key (names that differ only in invalid UTF-8): the later one wins.
    std::map<std::string, std::pair<LocalFile, std::string>, std::less<>> shared;
    for (Segment* segment : order) {
      for (auto& f : segment->shared_key_files) shared.insert_or_assign(std::move(f.key), std::pair(f.file, std::move(f.raw)));
      for (auto& key : segment->unreadable) out.unreadable.push_back(std::move(key));
      for (auto& path : segment->part_files) out.part_files.push_back(std::move(path));
    }
    std::vector<LocalFiles::Builder> parts;
    parts.reserve(walkers_.size() + 1);
    LocalFiles::Builder& shared_part = parts.emplace_back();
    for (auto& [key, file_and_raw] : shared) {
      shared_part.add(key, file_and_raw.first);  // in key order already
      if (file_and_raw.second != key) out.on_disk_paths.emplace(key, std::move(file_and_raw.second));
    }
    out.dirs = std::move(walkers_.front()->dirs);
    for (std::size_t i = 1; i < walkers_.size(); ++i) out.dirs.merge(walkers_[i]->dirs);
    for (auto& walker : walkers_) parts.push_back(std::move(walker->files));
    out.files = LocalFiles::merge(parts);
    return out;
  }

  // Cheap test, without the lock, of whether an offer could be taken now.
  bool short_of_work() const {
    return queued_.load(std::memory_order_relaxed) < queue_limit_.load(std::memory_order_relaxed);
  }

  // True when the queue took `job`; otherwise `job` is left as it was.
  bool offer(Job& job) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= queue_limit_.load(std::memory_order_relaxed)) return false;
      queue_.push_back(std::move(job));
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
    return true;
  }

  // Called once by the first walker when the tree proves large enough.
  void start_helpers() {
    const std::size_t wanted = walker_count();
    threads_.reserve(wanted - 1);
    while (walkers_.size() < wanted) {
      auto walker = std::make_unique<Walker>(*this, false);
      try {
        threads_.emplace_back([this, w = walker.get()] { work(*w); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the walkers already there go on
      }
      walkers_.push_back(std::move(walker));
    }
    queue_limit_.store(walkers_.size() - 1, std::memory_order_relaxed);
  }

 private:
  // The walkers' loop: take a folder, walk it, until no folder is left and none can come.
  void work(Walker& walker) {
    while (std::optional<Job> job = next_job()) {
      try {
        if (!walker.walk(std::move(*job))) stopped_.store(true);
      } catch (...) {
        // Out of memory, most likely: the whole scan fails, as it would on a single thread.
        fail_with(std::current_exception());
      }
      job_done();
    }
    try {
      walker.index_files();
    } catch (...) {
      fail_with(std::current_exception());
    }
  }

  void fail_with(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = e;
    halted_.store(true);
  }

  std::optional<Job> next_job() {
    std::unique_lock lock(mutex_);
    // With nothing queued and no walker busy, no folder can come any more: the walk is over.
    wake_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
    if (queue_.empty()) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++busy_;
    return job;
  }

  void job_done() {
    std::lock_guard lock(mutex_);
    if (--busy_ == 0 && queue_.empty()) wake_.notify_all();
  }

  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::stop_token stop_;
  std::atomic<bool> stopped_{false};  // a walker gave up on the stop request
  std::atomic<bool> halted_{false};   // a walker failed: the others give up too
  std::exception_ptr failure_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t busy_ = 0;                     // walkers holding a job
  std::atomic<std::size_t> queued_{0};       // queue_.size()
  std::atomic<std::size_t> queue_limit_{0};  // 0 until other walkers exist

  std::vector<std::unique_ptr<Walker>> walkers_;  // the first is the calling thread's
  std::vector<std::thread> threads_;
};

bool Walker::walk(Job job) {
  key_ = std::move(job.key);
  raw_ = std::move(job.raw);
  place_ = std::move(job.place);
  segments.push_back(Segment{place_, {}, {}, {}});
  return walk_dir(job.fd.release());
}

// Takes ownership of `fd`. False when the stop was requested.
bool Walker::walk_dir(int fd) {
  if (pool_.stopping()) {
    ::close(fd);
    return false;
  }
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    report_unreadable_here();
    return true;
  }
  const std::size_t key_len = key_.size(), raw_len = raw_.size();
  for (std::uint32_t index = 0;; ++index) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (!d) {
      // A listing cut short leaves the rest of this folder unknown.
      int err = errno;
      key_.resize(key_len);
      raw_.resize(raw_len);
      if (err != 0) report_unreadable_here();
      break;
    }
    const char* name = d->d_name;
    if (is_dot_name(name)) continue;
    if ((++entries_ & 0xFF) == 0 && pool_.stopping()) return false;
    std::string_view raw_name(name);
    std::string_view name_text = raw_name;
    std::string lossy;
    if (!is_valid_utf8(raw_name)) {
      lossy = utf8_lossy(raw_name);
      name_text = lossy;
    }
    if (raw_name.ends_with(kPartFileSuffix) && (d->d_type == DT_REG || d->d_type == DT_UNKNOWN))
      segments.back().part_files.push_back(raw_.substr(0, raw_len).append(raw_name));
    if (pool_.matcher.excluded(name_text)) continue;
    key_.resize(key_len);
    raw_.resize(raw_len);
    key_ += name_text;
    raw_ += raw_name;
    if (!pool_.rules.unsynced_paths.empty() && is_under_unsynced(pool_.rules, key_)) continue;

    unsigned char type = d->d_type;
    struct stat st{};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: really absent. Anything else: unknown, not deleted.
        if (errno != ENOENT) segments.back().unreadable.push_back(key_);
        continue;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      add_file(st);
    } else if (type == DT_DIR) {
      int child = ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno != ENOENT) segments.back().unreadable.push_back(key_);
        continue;
      }
      dirs.insert(key_);
      key_ += '/';
      raw_ += '/';
      if (may_start_helpers_ && entries_ >= kEntriesBeforeHelpers) {
        may_start_helpers_ = false;
        pool_.start_helpers();
      }
      if (pool_.short_of_work() && offer(child, index)) continue;
      place_.push_back(index);
      bool go_on = walk_dir(child);
      place_.pop_back();
      if (!go_on) return false;
    }
    // Links, sockets, devices: not part of the folder's files.
  }
  key_.resize(key_len);
  raw_.resize(raw_len);
  return true;
}

// Offers the subfolder just opened, at `index` in the folder being listed, to the other walkers.
// When they take it, what this walker finds next belongs after all that lies below it.
bool Walker::offer(int child, std::uint32_t index) {
  Place child_place = place_;
  child_place.push_back(index);
  Job job{Fd(child), key_, raw_, std::move(child_place)};
  if (!pool_.offer(job)) {
    job.fd.release();  // still the caller's
    return false;
  }
  Place next = place_;
  next.push_back(index);
  next.push_back(kAfterFolder);
  segments.push_back(Segment{std::move(next), {}, {}, {}});
  return true;
}

void Walker::add_file(const struct stat& st) {
  const LocalFile file{static_cast<std::uint64_t>(st.st_size), unix_millis(st.st_mtim)};
  if (may_share_key(key_)) segments.back().shared_key_files.push_back(SharedKeyFile{key_, raw_, file});
  else files.add(key_, file);
}

// The folder being listed: key_ holds "dir/" (or "" at the root) when this is called.
void Walker::report_unreadable_here() {
  std::string k = key_;
  if (!k.empty() && k.back() == '/') k.pop_back();
  segments.back().unreadable.push_back(std::move(k));
}

}  // namespace

Result<LocalScan> scan_local_tree(const fs::path& root, const ExcludeRules& rules, std::stop_token stop) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LocalScan out;
    out.root = root;
    out.unreadable.emplace_back();
    return out;
  }
  return scan_local_tree(Fd(fd), root, rules, std::move(stop));
}

Result<LocalScan> scan_local_tree(Fd dir, const fs::path& root, const ExcludeRules& rules, std::stop_token stop) {
  ScanPool pool(rules, std::move(stop));
  if (!pool.run(dir.release())) return fail("analyse locale interrompue");
  LocalScan out = pool.collect();
  out.root = root;
  return out;
}

}  // namespace tolvane::engine
