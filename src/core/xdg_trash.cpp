#include "core/xdg_trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include <QFile>
#include <QString>

#include "tolvane/engine/paths.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// The "Path=" value: the absolute path, every byte but unreserved ones and "/" escaped.
std::string uri_escaped(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/';
    if (keep) out.push_back(static_cast<char>(c));
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// One message, the place first: the caller shows only the outermost text.
Error at(const std::string& where, const Error& e) { return Error::message(where + " : " + e.render_full()); }

// A link or a file on the way is refused in words of its own.
Error walk_error(const std::string& where, const Error& e) {
  const SystemError* system = e.system_error();
  if (system && (system->code == ELOOP || system->code == ENOTDIR))
    return Error::message(where + " : un lien ou un fichier se trouve sur le chemin, il n'est pas suivi");
  return at(where, e);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<engine::SafeDir> open_private_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::create_directories(path, ec);
    if (ec) return fail(at("corbeille du système " + engine::path_text(path), Error::system(ec.value())));
    ::chmod(path.c_str(), 0700);
  }
  auto dir = engine::SafeDir::open(path);
  if (!dir) return fail(at("corbeille du système " + engine::path_text(path), dir.error()));
  return dir;
}

}  // namespace

fs::path XdgTrash::trash_dir() const {
  if (!fixed_dir_.empty()) return fixed_dir_;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local/share/Trash";
}

Result<void> XdgTrash::move_to_trash(const fs::path& root, std::string_view relative) {
  const std::string shown = engine::path_text(root / fs::path(std::string(relative)));
  auto folder = engine::SafeDir::open(root);
  if (!folder) return fail(at(engine::path_text(root), folder.error()));
  // Each folder on the way opened below the previous one, none through a link.
  auto parent = folder->open_parent(relative, false);
  if (!parent) return fail(walk_error(shown, parent.error()));
  struct stat item{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(at(shown, Error::system(errno)));
  }

  const fs::path trash = trash_dir();
  TRY_ASSIGN(engine::SafeDir files, open_private_dir(trash / "files"));
  TRY_ASSIGN(engine::SafeDir info, open_private_dir(trash / "info"));
  struct stat files_stat{};
  if (::fstat(files.fd(), &files_stat) != 0) return fail(at(engine::path_text(trash), Error::system(errno)));
  if (files_stat.st_dev != item.st_dev) {
    // Another disk, with a Trash of its own: Qt's mover finds it. It is given the path of the
    // open folder as the system tells it now, which holds no link, and never a path through one.
    const std::string fd_link = "/proc/self/fd/" + std::to_string(parent->dir.get());
    char real[PATH_MAX];
    errno = 0;
    ssize_t n = ::readlink(fd_link.c_str(), real, sizeof real);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real) return fail(at(shown, Error::system(errno ? errno : ENAMETOOLONG)));
    const fs::path now = fs::path(std::string(real, static_cast<std::size_t>(n))) / parent->name;
    if (!QFile::moveToTrash(QString::fromStdString(now.string())))
      return fail("impossible de mettre " + shown + " à la corbeille de son disque");
    return {};
  }

  const std::string record = "[Trash Info]\nPath=" + uri_escaped(shown) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = engine::numbered_name(parent->name, n);
    const std::string info_name = name + ".trashinfo";
    // The record first, made new: it reserves the name in "files" too.
    int fd = ::openat(info.fd(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(at("corbeille du système " + engine::path_text(trash), Error::system(errno)));
    }
    bool written = write_all(fd, record);
    written = ::close(fd) == 0 && written;
    if (!written) {
      ::unlinkat(info.fd(), info_name.c_str(), 0);
      return fail("corbeille du système " + engine::path_text(trash) + " : fiche de " + shown + " non écrite");
    }
    int err = engine::rename_no_replace_once(parent->dir.get(), parent->name.c_str(), files.fd(), name.c_str());
    if (err == 0) return {};
    ::unlinkat(info.fd(), info_name.c_str(), 0);
    if (err != EEXIST && err != ENOTEMPTY) return fail(at(shown, Error::system(err)));
  }
  return fail(at(shown, Error::system(EEXIST)));
}

}  // namespace tolvane::desktop
