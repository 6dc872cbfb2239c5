// Putting the verified package in place of the program, and starting the new program.
#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tolvane/util/system_text.hpp"
#include "updater/updater.hpp"

namespace tolvane::updater {
namespace {

// Puts a package in the place of the program's file and prepares the start of its successor. The
// bytes go to a temporary file in the same directory, which is synced and then renamed over the
// executable, so a failure before the rename leaves the old program as it was. The new program is
// started through a grandchild that waits on a pipe: DetachedStart holds the write end, and
// closing it, by release or by the end of this process, lets the grandchild go on to execv.
std::string system_text(const std::string& what, int error) {
  return what + " : " + tolvane::system_text(error) + " (os error " + std::to_string(error) + ")";
}

// write may take fewer bytes than asked, so the part taken is dropped and the rest tried again. On
// failure errno is left as write set it, for give_up to report.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Ask before install: once the running file has been replaced, Linux adds " (deleted)" to this
// link's target.
Outcome<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_text("programme en cours introuvable", ec.value()));
  return path;
}

Outcome<void> install(std::string_view package, const std::filesystem::path& executable) {
  if (package.empty()) return std::unexpected("paquet vide");
  struct stat info{};
  if (::stat(executable.c_str(), &info) != 0) return std::unexpected(system_text(executable.string(), errno));
  std::filesystem::path dir = executable.parent_path();
  // The same directory means the same file system, which rename requires. mkstemp then overwrites
  // the six X in temp, so temp holds the real name from there on.
  std::string name = std::string(".").append(executable.filename().string()).append(".update-XXXXXX");
  std::string temp = (dir / name).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(system_text("fichier temporaire impossible à créer dans " + dir.string(), errno));
  auto give_up = [&](const std::string& what) {
    // Saved first, because close and unlink may change errno.
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(system_text(what, error));
  };
  if (!write_all(fd, package)) return give_up("écriture de " + temp);
  // mkstemp creates the file with mode 0600, so without this the new program could not be
  // executed. The mask drops the file type: 0100755 becomes 0755.
  if (::fchmod(fd, info.st_mode & 07777) != 0) return give_up("droits de " + temp);
  // The contents must reach the disk before the rename, or a power cut could leave the program's
  // name on an incomplete file.
  if (::fsync(fd) != 0) return give_up("écriture de " + temp);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_text("écriture de " + temp, error));
  }
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_text("remplacement de " + executable.string(), error));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

DetachedStart& DetachedStart::operator=(DetachedStart&& other) noexcept {
  if (this != &other) {
    if (gate_ >= 0) ::close(gate_);
    gate_ = std::exchange(other.gate_, -1);
  }
  return *this;
}

DetachedStart::~DetachedStart() { keep_until_exit(); }

void DetachedStart::release() {
  if (gate_ >= 0) ::close(gate_);
  gate_ = -1;
}

void DetachedStart::keep_until_exit() {
  // The descriptor stays open (close-on-exec) until the process ends, which opens the gate.
  gate_ = -1;
}

Outcome<DetachedStart> start_detached(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  // Everything the children use is made before fork: after it only async-signal-safe calls.
  std::string program = executable.string();
  std::vector<std::string> owned;
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in owned, which must not grow or change after this.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(system_text("démarrage du nouveau programme", errno));
  pid_t first = ::fork();
  if (first < 0) {
    int error = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    return std::unexpected(system_text("démarrage du nouveau programme", error));
  }
  if (first == 0) {
    // A session of its own, then a grandchild that nobody here waits for.
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    ::close(gate[1]);
    char byte;
    // The read ends with 0 once no write end is left open, which is why the grandchild first
    // closed its own copy.
    for (;;) {
      ssize_t n = ::read(gate[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(gate[0]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(gate[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(gate[1]);
    return std::unexpected("démarrage du nouveau programme impossible");
  }
  return DetachedStart(gate[1]);
}

}  // namespace tolvane::updater
