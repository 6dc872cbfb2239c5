/*
 * Walks a folder tree depth-first over an explicit stack of open directory streams, giving one
 * entry per call. A folder that passes the filter is noted in `descend` and opened only when the
 * loop comes round again, relative to the stream on top of the stack, from which its name was just
 * read. The filter runs before an entry is noted or returned, so rejecting a folder drops all that
 * lies under it. The exclusion test of a synchronised folder is one such filter, also callable on
 * a single entry.
 */
#include "engine/local/walk.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tolvane/engine/paths.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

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



// `component_excluded`: the test of one name (the rules' own, or a matcher built from them).
template <class ComponentTest>
bool keep_entry(const ExcludeRules& rules, const ComponentTest& component_excluded, const fs::path& root,
                const WalkEntry& entry) {
  if (entry.depth == 0) return true;
  const fs::path name = entry.path.filename();
  const std::string& raw = name.native();
  // A name that is not valid UTF-8 is tested in its lossy form, so the component test is given
  // text in either case.
  bool excluded = is_valid_utf8(raw) ? component_excluded(raw) : component_excluded(utf8_lossy(raw));
  if (excluded) return false;
  // The relative key is worked out only when there are unsynced paths to compare; an entry for
  // which none can be made is kept.
  if (!rules.unsynced_paths.empty()) {
    if (auto rel = relative_key(root, entry.path); rel && is_under_unsynced(rules, *rel)) return false;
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

  // A walk dropped midway still has one open stream per level; closedir also closes the descriptor
  // under it.
  ~Impl() {
    for (auto& f : stack) ::closedir(f.dir);
  }

  // Opens a folder for listing; `parent_fd` < 0 opens by path (the root, following links).
  Result<void> open(const WalkEntry& e, int parent_fd) {
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was listed.
    int fd = parent_fd < 0 ? ::open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(parent_fd, e.path.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(e.path.string());
    DIR* d = ::fdopendir(fd);
    if (!d) {
      // errno is saved first, as close may change it. The descriptor is closed here only because
      // fdopendir did not take it over.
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
      // stat follows a link, so a root that links to a folder counts as a Dir. After a failure
      // `started` stays set and the stack is empty: the next call ends the walk.
      if (::stat(root.c_str(), &st) != 0) return Result<WalkEntry>(fail_errno(root.string()));
      WalkEntry e{root, 0, kind_of_mode(st.st_mode)};
      if (!wanted(e)) return std::nullopt;
      if (e.kind == EntryKind::Dir && options.max_depth > 0) descend = e;
      if (options.min_depth == 0) return Result<WalkEntry>(std::move(e));
    }
    for (;;) {
      if (descend) {
        WalkEntry e = std::move(*descend);
        // Cleared before the open, so a folder that fails to open is not tried again: the next
        // call goes on with its parent's listing.
        descend.reset();
        int parent_fd = stack.empty() ? -1 : ::dirfd(stack.back().dir);
        if (e.depth == 0) parent_fd = -1;
        if (auto r = open(e, parent_fd); !r) return Result<WalkEntry>(fail(std::move(r).error()));
      }
      if (stack.empty()) return std::nullopt;
      Frame& top = stack.back();
      // readdir gives null both at the end and on an error; only an errno zeroed beforehand tells
      // them apart.
      errno = 0;
      struct dirent* d = ::readdir(top.dir);
      if (!d) {
        int err = errno;
        // Copied before pop(), which destroys the frame `top` refers to.
        fs::path p = top.path;
        pop();
        if (err != 0) return Result<WalkEntry>(fail(Error::system(err).context(p.string())));
        continue;
      }
      if (is_dot_name(d->d_name)) continue;
      // An unknown type may still be a folder, so it passes here and is settled once its kind is
      // read.
      if (options.dirs_only && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
      fs::path path = top.path / d->d_name;
      auto kind = kind_of_dirent(::dirfd(top.dir), d);
      if (!kind) return Result<WalkEntry>(fail(std::move(kind).error().context(path.string())));
      if (options.dirs_only && *kind != EntryKind::Dir) continue;
      WalkEntry e{std::move(path), top.depth + 1, *kind};
      if (!wanted(e)) continue;
      // With max_depth 2, a folder at depth 1 is opened, while one at depth 2 is yielded but not
      // entered.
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
    ExcludeMatcher matcher;
    fs::path root;
    // `matcher` is built from the member `rules`, not the parameter, so `rules` must stay declared
    // before it.
    Filter(ExcludeRules r, fs::path p) : rules(std::move(r)), matcher(rules), root(std::move(p)) {}
  };
  // std::function needs a copyable callable: its copies share this one object. `root` is copied
  // here because the next statement moves it.
  auto filter = std::make_shared<const Filter>(std::move(rules), root);
  return Walk(std::move(root), options,
              [filter](const WalkEntry& e) {
                return keep_entry(filter->rules, [&](std::string_view c) { return filter->matcher.excluded(c); },
                                  filter->root, e);
              });
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
Walk::~Walk() = default;
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

const fs::path& Walk::root() const { return impl_->root; }

std::optional<Result<WalkEntry>> Walk::next() { return impl_->next(); }

std::optional<fs::path> list_dirs(Walk& walk) {
  // The loop ends with the walk, while `*item` tests for an error. With min_depth 0 the first
  // folder given is the root itself.
  while (auto item = walk.next()) {
    if (*item && (*item)->kind == EntryKind::Dir) return std::move((*item)->path);
  }
  return std::nullopt;
}

}  // namespace tolvane::engine
