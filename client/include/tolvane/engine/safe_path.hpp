#pragma once
// Every write the pass makes inside a synchronised folder goes through here. Relative paths come
// from the server and are untrusted: they are checked, and each folder on the way to a file is
// opened relative to the root with O_NOFOLLOW, so that no path and no symbolic link planted in
// the folder can lead a write, rename or deletion outside the root.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// A relative path that may be used under the root: not empty, no leading "/", no empty, "." or
// ".." segment, no NUL.
bool is_safe_relative_path(std::string_view rel);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = o.release(); }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();
  // Closes now and reports the error of close(2).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Identity of a folder: device and inode, and its birth time where the file system keeps one.
// Device and inode alone are not enough: a folder made again after a deletion often gets the
// inode back, and another disk mounted at the same place has the same device and root inode.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<std::int64_t> birth_ns;  // nanoseconds since the epoch
  // A missing birth time on either side does not tell two folders apart.
  bool operator==(const FolderId& o) const {
    return dev == o.dev && ino == o.ino && (!birth_ns || !o.birth_ns || *birth_ns == *o.birth_ns);
  }
};

// The identity of the folder at `path` (following links, as the root is canonical).
Result<FolderId> folder_id_of(const std::filesystem::path& path);
// The identity of an open folder.
Result<FolderId> folder_id_of(int fd);

// A folder held open; everything below it is reached relative to its descriptor.
class SafeDir {
 public:
  // Opens `path` as a folder (the root itself may be reached through links: it is canonical).
  static Result<SafeDir> open(const std::filesystem::path& path);
  // Same, creating it with its parents first when missing (for the trash folder).
  static Result<SafeDir> open_or_create(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  FolderId id() const { return id_; }

  // Opens the folder `rel` below this one ("" is this folder itself), one segment at a time and
  // never through a symbolic link. With `create`, missing folders are made (0777 before the umask).
  Result<Fd> open_dir(std::string_view rel, bool create) const;
  // The folder holding `rel` and the last segment of `rel`.
  struct Parent {
    Fd dir;
    std::string name;
  };
  Result<Parent> open_parent(std::string_view rel, bool create) const;

 private:
  Fd fd_;
  std::filesystem::path path_;
  FolderId id_;
};

// Fails when the root no longer is the folder that was opened: it vanished (moved, deleted,
// disk unplugged) or another folder now stands at its place (an unmounted disk's mount point).
Result<void> check_root_unchanged(const std::filesystem::path& root, FolderId opened);

// Splits a file name into stem and extension at its last "." ("archive.tar.gz" -> "archive.tar",
// ".gz"); a name without "." or whose only "." is its first character has no extension.
std::pair<std::string_view, std::string_view> split_stem_ext(std::string_view name);

// "rapport.pdf", 2 -> "rapport (2).pdf": the fallback names of a move that must not replace.
std::string numbered_name(std::string_view name, int n);

// One rename that never replaces what stands at `to`: renameat2(RENAME_NOREPLACE), or link and
// unlink where the file system does not offer it (files only). 0, or the errno: EEXIST when
// something stands there.
int rename_no_replace_once(int from_dir, const char* from, int to_dir, const char* to);

// Renames without ever replacing what stands at the destination. `name_for(n)` gives the
// destination name of attempt n (1, 2, ...); an existing destination makes the next attempt.
// Gives the name used. EXDEV is returned as is (the caller copies instead).
Result<std::string> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                      const std::function<std::string(int)>& name_for);

// Creates a new file that did not exist, with the same numbered fallback: the open descriptor and
// the name used.
Result<std::pair<Fd, std::string>> create_no_replace(int dir, mode_t mode,
                                                     const std::function<std::string(int)>& name_for);

// Gives a file without any write bit the owner's write bit; never fails, never follows a link.
void make_owner_writable_at(int dir, const std::string& name);

// The last modification time of a stat, in milliseconds since the epoch (0 before 1970).
std::int64_t stat_mtime_ms(const struct stat& st);

}  // namespace tolvane::engine
