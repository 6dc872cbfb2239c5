#include "tolvane/engine/scan.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

// ---- Rules ------------------------------------------------------------------------------

std::vector<std::string> collect_patterns(std::span<const std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    std::string_view t = trim_unicode_space(entry);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

ExcludeRules make_exclude_rules(std::span<const std::string> excludes, std::span<const std::string> unsynced) {
  return ExcludeRules{collect_patterns(excludes), collect_patterns(unsynced)};
}

bool is_builtin_ignored(std::string_view c) {
  return c == "Icon\r" || c == ".DS_Store" || c == "Thumbs.db" || c == ".localized" || c == "desktop.ini" ||
         c.starts_with("~$") || c.starts_with(".~lock.") || c.ends_with(".tolvane-part") || c.ends_with(".tmp");
}

namespace {

// Length of the character starting at s[i]: its UTF-8 sequence, or one byte when it is not one
// (callers pass valid text; a stray byte then counts as one character, as U+FFFD would).
inline std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

}  // namespace

bool glob_match(std::string_view p, std::string_view s) {
  // Plain names are the common case of user patterns ("node_modules", ".git").
  if (p.find_first_of("*?") == std::string_view::npos) return p == s;
  std::size_t pi = 0, si = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star = pi++;
        mark = si;
        continue;
      }
      std::size_t sl = char_len(s, si);
      if (pc == '?') {
        pi += char_len(p, pi);
        si += sl;
        continue;
      }
      std::size_t pl = char_len(p, pi);
      if (pl == sl && std::memcmp(p.data() + pi, s.data() + si, pl) == 0) {
        pi += pl;
        si += sl;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Let the last "*" absorb one more character and try again after it.
    pi = star + 1;
    mark += char_len(s, mark);
    si = mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool is_excluded_component(const ExcludeRules& rules, std::string_view component) {
  if (is_builtin_ignored(component)) return true;
  for (const auto& pattern : rules.patterns)
    if (glob_match(pattern, component)) return true;
  return false;
}

namespace {

// The rules' patterns sorted by shape once per walk, so that each component costs a few length
// and byte comparisons rather than a general match per pattern.
class ComponentMatcher {
 public:
  explicit ComponentMatcher(const ExcludeRules& rules) {
    for (const auto& p : rules.patterns) {
      std::string_view v = p;
      auto wild = [](std::string_view t) { return t.find_first_of("*?") != std::string_view::npos; };
      if (!wild(v)) exact_.push_back(v);
      else if (v.front() == '*' && !wild(v.substr(1))) suffix_.push_back(v.substr(1));
      else if (v.back() == '*' && !wild(v.substr(0, v.size() - 1))) prefix_.push_back(v.substr(0, v.size() - 1));
      else general_.push_back(v);
    }
  }

  bool excluded(std::string_view c) const {
    if (is_builtin_ignored(c)) return true;
    for (auto e : exact_)
      if (e.size() == c.size() && e == c) return true;
    for (auto x : suffix_)
      if (c.ends_with(x)) return true;
    for (auto x : prefix_)
      if (c.starts_with(x)) return true;
    for (auto g : general_)
      if (glob_match(g, c)) return true;
    return false;
  }

 private:
  std::vector<std::string_view> exact_, suffix_, prefix_, general_;
};

bool under_unsynced(const ExcludeRules& rules, std::string_view rel) {
  for (const auto& u : rules.unsynced_paths)
    if (rel.starts_with(u) && (rel.size() == u.size() || rel[u.size()] == '/')) return true;
  return false;
}

}  // namespace

bool is_excluded(const ExcludeRules& rules, std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view component = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_excluded_component(rules, component)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return under_unsynced(rules, rel);
}

// ---- Paths and times --------------------------------------------------------------------

std::optional<std::string> relative_key(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), re = root.end();
  // A trailing separator ("/a/b/") yields an empty last component; it carries no meaning.
  if (r != re) {
    auto last = std::prev(re);
    if (last->empty()) re = last;
  }
  auto p = path.begin(), pe = path.end();
  for (; r != re; ++r, ++p) {
    if (p == pe || *p != *r) return std::nullopt;
  }
  std::string out;
  for (; p != pe; ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  if (!is_valid_utf8(out)) out = utf8_lossy(out);
  return out;
}

std::int64_t unix_millis(const struct timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return 0;
  if (t.tv_sec > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::int64_t unix_millis(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  if (ns < 0) return 0;
  return ns / 1'000'000;
}

bool is_unreadable(const LocalScan& scan, std::string_view rel) {
  for (const auto& u : scan.unreadable) {
    if (u.empty()) return true;
    if (rel.starts_with(u) && (rel.size() == u.size() || rel[u.size()] == '/')) return true;
  }
  return false;
}

// ---- The scan's files ---------------------------------------------------------------------

namespace {

bool key_less(const LocalFiles::Item& a, const LocalFiles::Item& b) { return a.key() < b.key(); }

}  // namespace

void LocalFiles::Builder::add(std::string_view key, const LocalFile& file) {
  items_.push_back(Item(keys_.store(key), file));
}

void LocalFiles::Builder::sort() { std::sort(items_.begin(), items_.end(), key_less); }

LocalFiles::LocalFiles(std::initializer_list<std::pair<std::string_view, LocalFile>> files) {
  std::map<std::string_view, LocalFile> sorted;
  for (const auto& [key, file] : files) sorted.insert_or_assign(key, file);
  Builder b;
  for (const auto& [key, file] : sorted) b.add(key, file);
  *this = merge(std::span<Builder>(&b, 1));
}

LocalFiles::LocalFiles(const LocalFiles& other) {
  Builder b;
  b.items_.reserve(other.size());
  for (const Item& item : other) b.add(item.key(), item.file);
  items_ = std::move(b.items_);
  keys_ = std::move(b.keys_);
}

LocalFiles& LocalFiles::operator=(const LocalFiles& other) {
  if (this != &other) *this = LocalFiles(other);
  return *this;
}

LocalFiles LocalFiles::merge(std::span<Builder> parts) {
  LocalFiles out;
  std::size_t total = 0;
  for (const Builder& b : parts) total += b.items_.size();
  out.items_.reserve(total);
  // Runs laid end to end, then merged two by two (the keys stay where they are).
  std::vector<std::size_t> ends;
  for (Builder& b : parts) {
    if (b.items_.empty()) continue;
    out.items_.insert(out.items_.end(), b.items_.begin(), b.items_.end());
    ends.push_back(out.items_.size());
    b.items_ = {};
    out.keys_.take_over(b.keys_);
  }
  while (ends.size() > 1) {
    std::vector<std::size_t> merged;
    for (std::size_t i = 0; i < ends.size(); i += 2) {
      if (i + 1 == ends.size()) {
        merged.push_back(ends[i]);
        break;
      }
      const std::size_t first = i == 0 ? 0 : ends[i - 1];
      std::inplace_merge(out.items_.begin() + static_cast<std::ptrdiff_t>(first),
                         out.items_.begin() + static_cast<std::ptrdiff_t>(ends[i]),
                         out.items_.begin() + static_cast<std::ptrdiff_t>(ends[i + 1]), key_less);
      merged.push_back(ends[i + 1]);
    }
    ends = std::move(merged);
  }
  return out;
}

const LocalFile* LocalFiles::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const Item& item, std::string_view k) { return item.key() < k; });
  if (it == items_.end() || it->key() != key) return nullptr;
  return &it->file;
}

const LocalFile& LocalFiles::at(std::string_view key) const {
  const LocalFile* file = find(key);
  if (!file) throw std::out_of_range("fichier absent de l'analyse");
  return *file;
}

std::string LocalScan::on_disk(std::string_view key) const {
  auto it = on_disk_paths.find(key);
  return it == on_disk_paths.end() ? std::string(key) : it->second;
}

fs::path LocalScan::disk_path(std::string_view key) const { return root / on_disk(key); }

// ---- Walk -------------------------------------------------------------------------------

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The kind from the listing when the file system gives it, else from lstat relative to the folder.
Result<EntryKind> kind_of_dirent(int dir_fd, const struct dirent* d) {
  switch (d->d_type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Dir;
    case DT_LNK: return EntryKind::Symlink;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat st{};
  if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return kind_of_mode(st.st_mode);
}

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

namespace {

// `component_excluded`: the test of one name (the rules' own, or a matcher built from them).
template <class ComponentTest>
bool keep_entry(const ExcludeRules& rules, const ComponentTest& component_excluded, const fs::path& root,
                const WalkEntry& entry) {
  if (entry.depth == 0) return true;
  const fs::path name = entry.path.filename();
  const std::string& raw = name.native();
  bool excluded = is_valid_utf8(raw) ? component_excluded(raw) : component_excluded(utf8_lossy(raw));
  if (excluded) return false;
  if (!rules.unsynced_paths.empty()) {
    if (auto rel = relative_key(root, entry.path); rel && under_unsynced(rules, *rel)) return false;
  }
  return true;
}

}  // namespace

bool is_excluded_entry(const ExcludeRules& rules, const fs::path& root, const WalkEntry& entry) {
  return keep_entry(rules, [&](std::string_view c) { return is_excluded_component(rules, c); }, root, entry);
}

struct Walk::Impl {
  struct Frame {
    DIR* dir;
    fs::path path;
    std::size_t depth;
  };
  fs::path root;
  Options options;
  Filter keep;
  bool started = false;
  std::optional<WalkEntry> descend;  // a folder just yielded, opened at the next call
  std::vector<Frame> stack;

  ~Impl() {
    for (auto& f : stack) ::closedir(f.dir);
  }

  // Opens a folder for listing; `parent_fd` < 0 opens by path (the root, following links).
  Result<void> open(const WalkEntry& e, int parent_fd) {
    int fd = parent_fd < 0 ? ::open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(parent_fd, e.path.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(e.path.string());
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int err = errno;
      ::close(fd);
      return fail(Error::system(err).context(e.path.string()));
    }
    stack.push_back(Frame{d, e.path, e.depth});
    return {};
  }

  void pop() {
    ::closedir(stack.back().dir);
    stack.pop_back();
  }

  bool wanted(const WalkEntry& e) { return !keep || keep(e); }

  std::optional<Result<WalkEntry>> next() {
    if (!started) {
      started = true;
      struct stat st{};
      if (::stat(root.c_str(), &st) != 0) return Result<WalkEntry>(fail_errno(root.string()));
      WalkEntry e{root, 0, kind_of_mode(st.st_mode)};
      if (!wanted(e)) return std::nullopt;
      if (e.kind == EntryKind::Dir && options.max_depth > 0) descend = e;
      if (options.min_depth == 0) return Result<WalkEntry>(std::move(e));
    }
    for (;;) {
      if (descend) {
        WalkEntry e = std::move(*descend);
        descend.reset();
        int parent_fd = stack.empty() ? -1 : ::dirfd(stack.back().dir);
        if (e.depth == 0) parent_fd = -1;
        if (auto r = open(e, parent_fd); !r) return Result<WalkEntry>(fail(std::move(r).error()));
      }
      if (stack.empty()) return std::nullopt;
      Frame& top = stack.back();
      errno = 0;
      struct dirent* d = ::readdir(top.dir);
      if (!d) {
        int err = errno;
        fs::path p = top.path;
        pop();
        if (err != 0) return Result<WalkEntry>(fail(Error::system(err).context(p.string())));
        continue;
      }
      if (is_dot(d->d_name)) continue;
      if (options.dirs_only && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
      fs::path path = top.path / d->d_name;
      auto kind = kind_of_dirent(::dirfd(top.dir), d);
      if (!kind) return Result<WalkEntry>(fail(std::move(kind).error().context(path.string())));
      if (options.dirs_only && *kind != EntryKind::Dir) continue;
      WalkEntry e{std::move(path), top.depth + 1, *kind};
      if (!wanted(e)) continue;
      if (e.kind == EntryKind::Dir && e.depth < options.max_depth) descend = e;
      if (e.depth >= options.min_depth) return Result<WalkEntry>(std::move(e));
    }
  }
};

Walk::Walk(fs::path root) : Walk(std::move(root), Options{}, {}) {}

Walk::Walk(fs::path root, Options options, Filter keep) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->options = options;
  impl_->keep = std::move(keep);
}

Walk Walk::of_folder(fs::path root, ExcludeRules rules, Options options) {
  // The matcher points into the rules: both live together, at a fixed address.
  struct Filter {
    ExcludeRules rules;
    ComponentMatcher matcher;
    fs::path root;
    Filter(ExcludeRules r, fs::path p) : rules(std::move(r)), matcher(rules), root(std::move(p)) {}
  };
  auto filter = std::make_shared<const Filter>(std::move(rules), root);
  return Walk(std::move(root), options,
              [filter](const WalkEntry& e) {
                return keep_entry(filter->rules, [&](std::string_view c) { return filter->matcher.excluded(c); },
                                  filter->root, e);
              });
}

Walk::~Walk() = default;
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

const fs::path& Walk::root() const { return impl_->root; }

std::optional<Result<WalkEntry>> Walk::next() { return impl_->next(); }

std::optional<fs::path> list_dirs(Walk& walk) {
  while (auto item = walk.next()) {
    if (*item && (*item)->kind == EntryKind::Dir) return std::move((*item)->path);
  }
  return std::nullopt;
}

// ---- Scan -------------------------------------------------------------------------------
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
  const ComponentMatcher matcher;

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
  segments.push_back(Segment{place_, {}, {}});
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
    if (is_dot(name)) continue;
    if ((++entries_ & 0xFF) == 0 && pool_.stopping()) return false;
    std::string_view raw_name(name);
    std::string_view name_text = raw_name;
    std::string lossy;
    if (!is_valid_utf8(raw_name)) {
      lossy = utf8_lossy(raw_name);
      name_text = lossy;
    }
    if (pool_.matcher.excluded(name_text)) continue;
    key_.resize(key_len);
    raw_.resize(raw_len);
    key_ += name_text;
    raw_ += raw_name;
    if (!pool_.rules.unsynced_paths.empty() && under_unsynced(pool_.rules, key_)) continue;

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
  segments.push_back(Segment{std::move(next), {}, {}});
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
  ScanPool pool(rules, std::move(stop));
  if (!pool.run(fd)) return fail("analyse locale interrompue");
  LocalScan out = pool.collect();
  out.root = root;
  return out;
}

}  // namespace tolvane::engine
