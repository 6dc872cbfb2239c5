#include "tolvane/util/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Serialises the writers of one file within this process (the file lock covers other
// processes). Only writers of the same file wait for each other: a large state file being
// written does not hold up the small status and badge files.
class PathLocks {
 public:
  void lock(const std::filesystem::path& p) {
    std::unique_lock l(mutex_);
    freed_.wait(l, [&] { return !held_.contains(p.native()); });
    held_.insert(p.native());
  }
  void unlock(const std::filesystem::path& p) {
    {
      std::lock_guard l(mutex_);
      held_.erase(p.native());
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};
PathLocks g_atomic_writes;

struct HeldPath {
  const std::filesystem::path& path;
  explicit HeldPath(const std::filesystem::path& p) : path(p) { g_atomic_writes.lock(path); }
  ~HeldPath() { g_atomic_writes.unlock(path); }
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail_errno();
  std::string out;
  struct stat st{};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) {
    // The size it has now is read straight into the text, without a copy through a buffer.
    const auto size = static_cast<std::size_t>(st.st_size);
    int error = 0;
    out.resize_and_overwrite(size, [&](char* data, std::size_t room) {
      std::size_t got = 0;
      while (got < room) {
        ssize_t n = ::read(f.fd, data + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    if (error != 0) {
      errno = error;
      return fail_errno();
    }
    if (out.size() < size) return out;  // the end came sooner: the file shrank meanwhile
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                               std::string_view bytes, mode_t mode) {
  HeldPath held(tmp);
  Fd f;
  // Lock the temporary file; if another process renamed it away meanwhile, our descriptor no
  // longer names the path and we start again on the new file.
  for (int attempt = 0;; ++attempt) {
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (f.fd < 0) return fail_errno();
    if (::flock(f.fd, LOCK_EX) != 0) return fail_errno();
    struct stat a{}, b{};
    if (::fstat(f.fd, &a) != 0) return fail_errno();
    if (::stat(tmp.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) break;
    ::close(f.fd);
    f.fd = -1;
    if (attempt > 100) return fail(Error::system(EAGAIN).context("fichier temporaire disputé"));
  }
  // Narrow the permissions before any byte is written (the file may predate us, with wider ones).
  if (::fchmod(f.fd, mode) != 0) return fail_errno();
  if (::ftruncate(f.fd, 0) != 0) return fail_errno();
  TRY(write_all(f.fd, bytes));
  if (::fsync(f.fd) != 0) return fail_errno();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_errno();
  return {};
}

void remove_abandoned_tmp(const std::filesystem::path& tmp) {
  Fd f{::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return;
  // A writer holds its lock until its rename: a file nobody holds was left by a writer that died.
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return;
  struct stat a{}, b{};
  if (::fstat(f.fd, &a) != 0 || ::stat(tmp.c_str(), &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) return;
  (void)::unlink(tmp.c_str());
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return fail_errno();
  return write_all(f.fd, bytes);
}

}  // namespace tolvane
