/*
 * Moves a file into a stamped folder of the trash, by rename where possible and by copy and delete
 * across file systems. move_to_trash opens the parent folders of both ends and works relative to
 * their descriptors, then calls remove_emptied_folders on the source side. In the copy case the
 * original is deleted only once copy_no_replace has synced and closed the new file, so a failed
 * copy leaves it in place.
 */
#include "engine/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace tolvane::engine {

namespace fs = std::filesystem;

std::string trash_stamp(const std::tm& local) {
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d_%H%M%S", &local);
  return std::string(buf.data(), n);
}

namespace {

// Copies an open file into a new file of `to_dir` (never replacing), keeping mode and times.
Result<std::string> copy_no_replace(int from_fd, int to_dir, const std::string& name) {
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) return fail_errno();
  // Created for the owner alone; the original's mode is applied only after the whole content is
  // written.
  TRY_ASSIGN(auto created, create_no_replace(to_dir, 0600, [&](int n) { return numbered_name(name, n); }));
  auto& [out, used] = created;
  auto cleanup = [&, used = used] { ::unlinkat(to_dir, used.c_str(), 0); };
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(from_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before the cleanup, whose unlinkat could overwrite errno.
      auto e = fail_errno();
      cleanup();
      return e;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 40000 of 65536 go through, the next turn asks
    // for the other 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        auto e = fail_errno();
        cleanup();
        return e;
      }
      off += w;
    }
  }
  (void)::fchmod(out.get(), st.st_mode & 07777);
  // Set after the last write, which would otherwise move the modification time again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  // The caller deletes the original next, so the data must have reached the disk first.
  if (::fsync(out.get()) != 0) {
    auto e = fail_errno();
    cleanup();
    return e;
  }
  if (auto r = out.close(); !r) {
    cleanup();
    return fail(r.error());
  }
  return used;
}

}  // namespace

Result<fs::path> move_to_trash(const SafeDir& root, std::string_view rel, const fs::path& trash_dir,
                               std::string_view stamp) {
  TRY_ASSIGN(auto src, root.open_parent(rel, false));
  TRY_ASSIGN(SafeDir trash, SafeDir::open_or_create(trash_dir));
  // A file trashed earlier in the same second may stand where this path needs a folder ("a" then
  // "a/b", once "a" became a folder): the path then goes under "{stamp} (2)", "(3)"...
  std::string dest_rel;
  Result<SafeDir::Parent> opened = fail(Error::system(ENOTDIR));
  for (int n = 1; n <= 50; ++n) {
    dest_rel = numbered_name(stamp, n) + "/" + std::string(rel);
    opened = trash.open_parent(dest_rel, true);
    // Only ENOTDIR leads to the next number; success or another error ends the loop. After 50
    // attempts the last error is returned.
    const SystemError* se = opened ? nullptr : opened.error().system_error();
    if (!se || se->code != ENOTDIR) break;
  }
  if (!opened) return fail(std::move(opened.error()));
  auto dest = std::move(*opened);

  make_owner_writable_at(src.dir.get(), src.name);

  auto name_for = [&](int n) { return numbered_name(dest.name, n); };
  auto moved = rename_no_replace(src.dir.get(), src.name, dest.dir.get(), name_for);
  std::string used;
  if (moved) {
    used = *moved;
  } else {
    const SystemError* se = moved.error().system_error();
    if (!se || se->code != EXDEV) return fail(moved.error());
    // Another file system: copy, then delete the original.
    int fd = ::openat(src.dir.get(), src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    Fd in(fd);
    TRY_ASSIGN(used, copy_no_replace(in.get(), dest.dir.get(), dest.name));
    if (::unlinkat(src.dir.get(), src.name.c_str(), 0) != 0) return fail_errno();
  }
  remove_emptied_folders(root, rel);
  // A slash is certain, since the stamp is followed by one. Only the last segment changes:
  // "2025-03-07_091502/docs/a.txt" with "a (2).txt" used gives "2025-03-07_091502/docs/a (2).txt".
  std::size_t slash = dest_rel.rfind('/');
  return fs::path(dest_rel.substr(0, slash + 1) + used);
}

void remove_emptied_folders(const SafeDir& root, std::string_view rel) {
  std::string cur(rel);
  while (true) {
    std::size_t slash = cur.rfind('/');
    if (slash == std::string::npos) return;  // the next one up is the root itself
    cur.resize(slash);
    auto parent = root.open_parent(cur, false);
    if (!parent) return;
    // The system refuses to remove a folder that still holds something, so no emptiness test is
    // needed. For "a/b/c.txt" this tries "a/b", then "a".
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace tolvane::engine
