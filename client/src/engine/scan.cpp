#include "tolvane/engine/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// One walk of a synchronised folder. Folders are opened relative to their parent's descriptor
// and files examined with fstatat on the open folder: one metadata read per file, no path is
// resolved twice. Two buffers follow the descent: the key (valid UTF-8) and the raw bytes.
class Scanner {
 public:
  Scanner(const ExcludeRules& rules, std::stop_token stop, LocalScan& out)
      : rules_(rules), matcher_(rules), stop_(stop), out_(out) {}

  bool scan(const fs::path& root) {
    root_raw_ = root.native();
    if (root_raw_.empty() || root_raw_.back() != '/') root_raw_ += '/';
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      out_.unreadable.emplace_back();
      return true;
    }
    bool done = walk_dir(fd);
    out_.files.reserve(found_.size());
    // Two entries with one key (names that differ only in invalid UTF-8): the later one wins.
    for (auto& [key, file] : found_) out_.files.insert_or_assign(std::move(key), std::move(file));
    found_.clear();
    return done;
  }

 private:
  // Takes ownership of `fd`. False when the stop was requested.
  bool walk_dir(int fd) {
    if (stop_.stop_requested()) {
      ::close(fd);
      return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      report_unreadable_here();
      return true;
    }
    const std::size_t key_len = key_.size(), raw_len = raw_.size();
    bool go_on = true;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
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
      if ((++entries_ & 0xFF) == 0 && stop_.stop_requested()) {
        go_on = false;
        break;
      }
      std::string_view raw_name(name);
      std::string_view name_text = raw_name;
      std::string lossy;
      if (!is_valid_utf8(raw_name)) {
        lossy = utf8_lossy(raw_name);
        name_text = lossy;
      }
      if (matcher_.excluded(name_text)) continue;
      append(key_len, raw_len, name_text, raw_name);
      if (!rules_.unsynced_paths.empty() && under_unsynced(rules_, key_)) continue;

      unsigned char type = d->d_type;
      struct stat st{};
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Gone since the listing: really absent. Anything else: unknown, not deleted.
          if (errno != ENOENT) out_.unreadable.push_back(key_);
          continue;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        add_file(st);
      } else if (type == DT_DIR) {
        int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          if (errno != ENOENT) out_.unreadable.push_back(key_);
          continue;
        }
        out_.dirs.insert(key_);
        key_ += '/';
        raw_ += '/';
        if (!walk_dir(child)) {
          go_on = false;
          break;
        }
      }
      // Links, sockets, devices: not part of the folder's files.
    }
    ::closedir(dir);
    key_.resize(key_len);
    raw_.resize(raw_len);
    return go_on;
  }

  void append(std::size_t key_len, std::size_t raw_len, std::string_view name_text, std::string_view raw_name) {
    key_.resize(key_len);
    raw_.resize(raw_len);
    key_ += name_text;
    raw_ += raw_name;
  }

  void add_file(const struct stat& st) {
    std::string abs;
    abs.reserve(root_raw_.size() + raw_.size());
    abs += root_raw_;
    abs += raw_;
    found_.emplace_back(key_, LocalFile{std::move(abs), static_cast<std::uint64_t>(st.st_size), unix_millis(st.st_mtim)});
  }

  // The folder being listed: key_ holds "dir/" (or "" at the root) when this is called.
  void report_unreadable_here() {
    std::string k = key_;
    if (!k.empty() && k.back() == '/') k.pop_back();
    out_.unreadable.push_back(std::move(k));
  }

  const ExcludeRules& rules_;
  ComponentMatcher matcher_;
  std::stop_token stop_;
  LocalScan& out_;
  std::string root_raw_;
  // Files in the order found; the map is built once their number is known (no rehashing).
  std::vector<std::pair<std::string, LocalFile>> found_;
  std::string key_;
  std::string raw_;
  std::size_t entries_ = 0;
};

}  // namespace

Result<LocalScan> scan_local_tree(const fs::path& root, const ExcludeRules& rules, std::stop_token stop) {
  LocalScan out;
  Scanner scanner(rules, stop, out);
  if (!scanner.scan(root)) return fail("analyse locale interrompue");
  return out;
}

}  // namespace tolvane::engine
