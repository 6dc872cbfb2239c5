// The file-system watcher on Linux: inotify has no recursive mode, so one watch is kept per folder
// and the set follows the tree as folders appear, move and disappear.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tolvane/engine/watcher.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

namespace {

// What each folder is watched for: changes only, never plain access.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string join_rel(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string r = dir;
  r += '/';
  r += name;
  return r;
}

bool is_under(const std::string& rel, const std::string& folder) {
  return rel == folder || (rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 &&
                           rel[folder.size()] == '/');
}

}  // namespace

struct FsWatcher::Impl {
  fs::path root;
  FsEventHandler handler;
  FsWatcherOptions options;
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping = false;
  std::atomic<std::size_t> watch_count = 0;
  std::unordered_map<int, std::string> by_wd;    // watch descriptor -> folder relative to root
  std::unordered_map<std::string, int> by_rel;   // and back
  bool limit_reported = false;
  std::jthread thread;
  std::shared_ptr<spdlog::logger> log = logger("engine");

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void deliver(const FsNotification& n) {
    try {
      handler(n);
    } catch (const std::exception& e) {
      log->error("surveillance des fichiers : erreur du gestionnaire : {}", exception_text(e));
    } catch (...) {
      log->error("surveillance des fichiers : erreur du gestionnaire");
    }
  }

  void deliver(FsEventKind kind, std::vector<fs::path> paths) { deliver(FsNotification(FsEvent{kind, std::move(paths)})); }

  // Adds a watch on `rel`. Returns the errno of a failure (0 on success).
  int add_watch(const std::string& rel) {
    if (options.watch_limit != 0 && by_wd.size() >= options.watch_limit && !by_rel.contains(rel)) return ENOSPC;
    fs::path abs = rel.empty() ? root : root / rel;
    // The root is given canonical; below it, links are never followed.
    std::uint32_t mask = rel.empty() ? (kWatchMask & ~std::uint32_t{IN_DONT_FOLLOW}) : kWatchMask;
    int wd = ::inotify_add_watch(inotify_fd, abs.c_str(), mask);
    if (wd < 0) return errno;
    // The same folder may be reached twice (a rescan, a folder created during a scan).
    if (auto old = by_rel.find(rel); old != by_rel.end() && old->second != wd) by_wd.erase(old->second);
    if (auto prev = by_wd.find(wd); prev != by_wd.end() && prev->second != rel) by_rel.erase(prev->second);
    by_wd[wd] = rel;
    by_rel[rel] = wd;
    watch_count = by_wd.size();
    return 0;
  }

  // A sub-folder that cannot be watched is skipped; the limit is worth telling once.
  void add_sub_watch(const std::string& rel) {
    int err = add_watch(rel);
    if (err == 0) return;
    if (err == ENOSPC) {
      if (!limit_reported) {
        limit_reported = true;
        Error e = Error::system(ENOSPC).context(
            fmt::format("limite de surveillance atteinte, dossiers non surveillés à partir de {}", rel));
        log->warn("{}", e.render_full());
        deliver(FsNotification(std::unexpected(e)));
      }
    } else if (err != ENOENT && err != ENOTDIR) {
      log->debug("dossier non surveillé {} : {}", rel, Error::system(err).render_full());
    }
  }

  void drop_watch_of(int wd) {
    auto it = by_wd.find(wd);
    if (it == by_wd.end()) return;
    if (auto r = by_rel.find(it->second); r != by_rel.end() && r->second == wd) by_rel.erase(r);
    by_wd.erase(it);
    watch_count = by_wd.size();
  }

  // Forgets the watches of `folder` and everything below it (moved away or deleted).
  void drop_subtree(const std::string& folder) {
    std::vector<int> gone;
    for (const auto& [rel, wd] : by_rel)
      if (is_under(rel, folder)) gone.push_back(wd);
    for (int wd : gone) {
      ::inotify_rm_watch(inotify_fd, wd);
      drop_watch_of(wd);
    }
  }

  bool excluded(const std::string& rel) const { return !rel.empty() && options.excluded && options.excluded(rel); }

  // Watches the folders below `rel` (whose own watch is set). With `found`, every entry met is
  // added to it: the content of a folder that appeared after its parent was watched.
  void watch_below(const std::string& rel, std::vector<fs::path>* found) {
    std::error_code ec;
    fs::path abs = rel.empty() ? root : root / rel;
    for (fs::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
      if (stopping) return;
      std::string child = join_rel(rel, it->path().filename().string());
      if (found) found->push_back(it->path());
      std::error_code sec;
      // Symbolic links are never followed.
      auto status = it->symlink_status(sec);
      if (sec || status.type() != fs::file_type::directory) continue;
      if (excluded(child)) continue;
      // Watch before listing, so that nothing created meanwhile is missed.
      add_sub_watch(child);
      if (by_rel.contains(child)) watch_below(child, found);
    }
  }

  // A folder appeared at `rel`: watch it and report what it already holds.
  void folder_appeared(const std::string& rel) {
    if (excluded(rel)) return;
    add_sub_watch(rel);
    if (!by_rel.contains(rel)) return;
    std::vector<fs::path> found;
    watch_below(rel, &found);
    if (!found.empty()) deliver(FsEventKind::Create, std::move(found));
  }

  // Events were lost: bring the set of watches back in line with the tree.
  void resync() {
    std::vector<int> stale;
    for (const auto& [wd, rel] : by_wd) {
      std::error_code ec;
      if (!rel.empty() && !fs::is_directory(fs::symlink_status(root / rel, ec))) stale.push_back(wd);
    }
    for (int wd : stale) {
      ::inotify_rm_watch(inotify_fd, wd);
      drop_watch_of(wd);
    }
    watch_below("", nullptr);
  }

  // Consecutive identical changes of one file within a read are reported once.
  struct Last {
    FsEventKind kind;
    std::string rel;
    bool set = false;
  };

  void handle(const inotify_event& ev, Last& last) {
    if (ev.mask & IN_Q_OVERFLOW) {
      last.set = false;
      resync();
      deliver(FsEventKind::Rescan, {root});
      return;
    }
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;  // a watch dropped already
    const std::string dir = it->second;
    if (ev.mask & IN_IGNORED) {
      drop_watch_of(ev.wd);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A sub-folder's move or deletion is reported through its parent; the root's is not.
      if (dir.empty()) {
        last.set = false;
        deliver(FsEventKind::Rescan, {root});
      }
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // the folder's own metadata
    std::string rel = join_rel(dir, ev.name);
    fs::path abs = root / rel;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    FsEventKind kind;
    if (ev.mask & IN_CREATE) kind = FsEventKind::Create;
    else if (ev.mask & IN_DELETE) kind = FsEventKind::Remove;
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) kind = FsEventKind::Rename;
    else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) kind = FsEventKind::Modify;
    else return;

    if (kind == FsEventKind::Modify && last.set && last.kind == kind && last.rel == rel) return;
    last = {kind, rel, true};
    deliver(kind, {abs});

    if (!is_dir) return;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      last.set = false;
      folder_appeared(rel);
    } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
      drop_subtree(rel);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stopping) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        deliver(FsNotification(fail_errno("surveillance des fichiers interrompue")));
        return;
      }
      if (fds[1].revents != 0 || stopping) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Last last;
      for (;;) {
        ssize_t got = ::read(inotify_fd, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          deliver(FsNotification(fail_errno("surveillance des fichiers interrompue")));
          return;
        }
        if (got == 0) break;
        for (ssize_t off = 0; off < got && !stopping;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev, last);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        if (stopping) return;
      }
    }
  }
};

Result<std::unique_ptr<FsWatcher>> FsWatcher::start(const fs::path& root, FsEventHandler handler,
                                                    FsWatcherOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(Error::system(errno).context("surveillance des fichiers impossible"));
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail(Error::system(errno).context("surveillance des fichiers impossible"));
  if (int err = impl->add_watch(""); err != 0)
    return fail(Error::system(err).context(fmt::format("surveillance de {} impossible", root.string())));
  impl->watch_below("", nullptr);
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->run(); });
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsWatcher::~FsWatcher() { stop(); }

void FsWatcher::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->wake_fd, &one, sizeof one);
  impl_->thread.join();
}

std::size_t FsWatcher::watched_folders() const { return impl_->watch_count.load(); }

}  // namespace tolvane::engine
