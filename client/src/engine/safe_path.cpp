/*
 * Reaches folders and files below an opened root by descriptor rather than by full path, so that a
 * link or a ".." in a relative path cannot lead outside that root. A SafeDir holds the root's
 * descriptor and its identity; relative paths are checked as text first, then resolved from that
 * descriptor. open_parent yields a folder descriptor and a last name, the form the rename and
 * create helpers take. Those helpers leave existing targets alone and try numbered names instead.
 * Later, check_root_unchanged compares the identity taken at opening with what the path now leads
 * to.
 */
#include "tolvane/engine/safe_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tolvane::engine {

namespace fs = std::filesystem;

// Purely textual: the disk is not consulted, so links are left to the opening functions. "a/b"
// passes; "a//b", "a/" and "a/../b" fail, because each segment must be non-empty and neither "."
// nor "..".
bool is_safe_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // The system calls stop at the first NUL, so they would open a shorter path than the one checked
  // here.
  if (rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Fd::close() {
  int f = release();
  // The descriptor has already left fd_, so a failure cannot lead to a second close. Linux frees
  // it even on EINTR, hence no retry and no error.
  if (f >= 0 && ::close(f) != 0 && errno != EINTR) return fail_errno();
  return {};
}

namespace {

Result<FolderId> folder_id_at(int dir, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dir, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return fail_errno();
  if (!S_ISDIR(sx.stx_mode)) return fail(Error::system(ENOTDIR));
  FolderId id{::makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), std::nullopt};
  // Not every file system records a birth time. Where it does, it tells apart two folders that
  // were given the same inode number one after the other.
  if (sx.stx_mask & STATX_BTIME)
    id.birth_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  return id;
}

}  // namespace

Result<FolderId> folder_id_of(const fs::path& path) { return folder_id_at(AT_FDCWD, path.c_str(), 0); }

Result<FolderId> folder_id_of(int fd) { return folder_id_at(fd, "", AT_EMPTY_PATH); }

Result<SafeDir> SafeDir::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  SafeDir d;
  d.fd_ = Fd(fd);
  d.path_ = path;
  // Read from the descriptor, not the path, so the identity is that of the folder held even if the
  // path is swapped meanwhile.
  TRY_ASSIGN(d.id_, folder_id_of(fd));
  return d;
}

Result<SafeDir> SafeDir::open_or_create(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(Error::system(ec.value()));
  return open(path);
}

namespace {

// Opens one segment below `dir` as a folder, refusing links; creates it first when asked.
Result<Fd> open_segment(int dir, const std::string& seg, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if (err != ENOENT || !create) return fail(Error::system(err));
    // EEXIST means something took the name since the failed open; the second attempt then settles
    // whether it is a real folder.
    if (::mkdirat(dir, seg.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno();
  }
  return fail(Error::system(ENOENT));
}

// The whole of `rel` in one call, with the same guarantees as the walk below: no symbolic link
// anywhere on the way, nothing outside `dir`. -1 whenever it cannot (a folder missing, a link, a
// kernel without openat2): the walk then decides, creates, and gives the error it gives.
int open_beneath(int dir, const std::string& rel) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)dir;
  (void)rel;
  return -1;
#endif
}

}  // namespace

Result<Fd> SafeDir::open_dir(std::string_view rel, bool create) const {
  // The caller gets a descriptor of its own to close, but a duplicate shares its listing position
  // with the original.
  if (rel.empty()) {
    int first = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (first < 0) return fail_errno();
    return Fd(first);
  }
  if (!is_safe_relative_path(rel)) return fail(Error::message("chemin refusé"));
  // Every file written goes through here: one call instead of an open and a close per folder on
  // the way, when the folders are there.
  if (int fd = open_beneath(fd_.get(), std::string(rel)); fd >= 0) return Fd(fd);
  int first = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (first < 0) return fail_errno();
  Fd cur(first);
  std::size_t start = 0;
  // For "a/b" (size 3), start goes 0, 2, 4: "a" is opened from the root, "b" from "a", then the
  // loop ends. Assigning next to cur lets go of the folder above.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    TRY_ASSIGN(Fd next, open_segment(cur.get(), std::string(rel.substr(start, end - start)), create));
    cur = std::move(next);
    start = end + 1;
  }
  return cur;
}

Result<SafeDir::Parent> SafeDir::open_parent(std::string_view rel, bool create) const {
  if (!is_safe_relative_path(rel)) return fail(Error::message("chemin refusé"));
  std::size_t slash = rel.rfind('/');
  // "a/b/c.txt" gives "a/b" and "c.txt"; a bare "c.txt" gives an empty folder part, which open_dir
  // answers with the root itself.
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  TRY_ASSIGN(Fd d, open_dir(dir, create));
  return Parent{std::move(d), std::move(name)};
}

// Any failure to read the identity counts as a disappearance. Both messages promise that nothing
// is deleted from the server, so a caller must stop before propagating deletions.
Result<void> check_root_unchanged(const fs::path& root, FolderId opened) {
  auto now = folder_id_of(root);
  if (!now)
    return fail(std::move(now.error()).context(
        "le dossier " + root.string() + " a disparu (déplacé, supprimé ou disque débranché) : rien n'est supprimé du serveur"));
  if (!(*now == opened))
    return fail(Error::message("le dossier " + root.string() +
                               " a été remplacé par un autre (déplacé ou disque démonté) : rien n'est supprimé du serveur"));
  return {};
}

std::pair<std::string_view, std::string_view> split_stem_ext(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".profile" is all stem, while "a.tar.gz" splits
  // into "a.tar" and ".gz".
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(std::string_view name, int n) {
  // The first try keeps the plain name; with n = 2, "photo.jpg" becomes "photo (2).jpg".
  if (n <= 1) return std::string(name);
  auto [stem, ext] = split_stem_ext(name);
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

namespace {
constexpr int kMaxAttempts = 1000;
}  // namespace

int rename_no_replace_once(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // These two codes can mean that the file system or kernel lacks RENAME_NOREPLACE; other errors,
  // EEXIST included, go straight to the caller.
  if (err != EINVAL && err != ENOSYS) return err;
  // link(2) never replaces; the pass only moves files, which can be linked.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  // Between the two calls the file has both names. If the old one cannot be removed, the new one
  // is withdrawn so that the move leaves no duplicate.
  if (::unlinkat(from_dir, from, 0) != 0) {
    int e = errno;
    ::unlinkat(to_dir, to, 0);
    return e;
  }
  return 0;
}

Result<std::string> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                      const std::function<std::string(int)>& name_for) {
  for (int n = 1; n <= kMaxAttempts; ++n) {
    std::string to = name_for(n);
    int err = rename_no_replace_once(from_dir, from.c_str(), to_dir, to.c_str());
    if (err == 0) return to;
    // Only a taken name moves on to the next number, so name_for must give a different name for
    // each n.
    if (err != EEXIST && err != ENOTEMPTY) return fail(Error::system(err));
  }
  return fail(Error::system(EEXIST));
}

Result<std::pair<Fd, std::string>> create_no_replace(int dir, mode_t mode,
                                                     const std::function<std::string(int)>& name_for) {
  for (int n = 1; n <= kMaxAttempts; ++n) {
    std::string name = name_for(n);
    // O_EXCL makes the existence test and the creation one step, so two writers cannot both obtain
    // the same name.
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<Fd, std::string>{Fd(fd), std::move(name)};
    if (errno != EEXIST) return fail_errno();
  }
  return fail(Error::system(EEXIST));
}

void make_owner_writable_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Only regular files with no write bit at all are touched: 0444 asks for 0644, while 0464 is
  // left as it is.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0) return;
  (void)::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | 0200, AT_SYMLINK_NOFOLLOW);
}

std::int64_t stat_mtime_ms(const struct stat& st) {
  // Times before 1970 become 0; 1 s and 500,000,000 ns give 1500.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace tolvane::engine
