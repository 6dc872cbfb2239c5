/*
 * Gives the user a desktop entry when the session has none and makes it the handler of the
 * program's links. install_desktop_entry searches the data folders, fills the template with the
 * program's path and writes it, then asks xdg-mime for the current handler and changes it only
 * when it is another. Each xdg-mime run is a child process whose output is read through a pipe
 * under a time limit. Up to two runs follow each other, and the caller is blocked meanwhile.
 */
#include "shell/desktop_entry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <QStringList>

#include "tolvane/packaging/desktop_entry.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// The MIME type under which desktops look up the program for "tolvane:" links.
constexpr const char* kSchemeType = "x-scheme-handler/tolvane";

// A string value of the entry format: backslash and control characters escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// An Exec argument: bare when it holds only harmless characters, else in double quotes with
// '"', '`', '$' and '\' escaped; then escaped again as a string value.
std::string exec_argument(std::string_view program) {
  // An empty path is not bare: it becomes "", an explicit empty argument, instead of vanishing
  // from the line.
  bool bare = !program.empty();
  for (char c : program) {
    // Ranges are spelled out so that the result does not depend on the locale. The bytes of an
    // accented UTF-8 letter fall outside them, so such a path gets quoted.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                 c == '_' || c == '-' || c == '+';
    bare = bare && plain;
  }
  if (bare) return std::string(program);
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // "%" is a field code of the Exec line: a literal one is written twice.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted += "\"";
  // Two layers: /opt/a$b is first quoted as "/opt/a\$b", then its backslash is doubled, giving
  // "/opt/a\\$b" in the file. A reader undoes them in the reverse order.
  return escape_value(quoted);
}

// The search resumes after the inserted value, so a value that contains the marker is not replaced
// again: with marker X and value aXb, X-X becomes aXb-aXb. The marker must not be empty, or the
// loop would not end.
std::string replace_all(std::string text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// The user's own folder goes in before the system ones, because install_desktop_entry writes into
// the first. A variable that is set but empty counts as unset.
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) {
    dirs.emplace_back(data_home);
  } else if (home && *home) {
    dirs.push_back(fs::path(home) / ".local/share");
  }
  const char* system = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(system && *system ? system : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(list, dir, ':');) {
    // "/a::/b" gives two folders; an empty part would otherwise mean a path relative to the
    // current folder.
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  return dirs;
}

// xdg-mime's output, or "\x01" when it did not answer within 10 s or failed. Spawned rather
// than forked: a fork copies the page tables of the whole program and holds its memory map
// meanwhile, the main thread's included.
std::string run_xdg_mime(const QStringList& args) {
  const std::string no_answer = "\x01";
  std::vector<std::string> words{"xdg-mime"};
  for (const QString& a : args) words.push_back(a.toStdString());
  // These pointers lead into the strings of words, which must therefore be complete by now and
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; one holding the write
  // end would delay the end of output. The child's copy on its standard output does not carry the
  // flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return no_answer;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // Returns an error number, 0 on success. Our write end is closed right after, since read would
  // never report the end while we held it.
  int spawned = ::posix_spawnp(&pid, "xdg-mime", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return no_answer;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  for (;;) {
    // Recomputed each turn, so output arriving in pieces cannot stretch the limit: after 4 s, poll
    // waits 6 s at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A child that outlived the limit is killed first, so that the wait below ends. The wait is
  // needed in both cases, or a zombie would remain.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return no_answer;
  // The output ends with a line break, which would spoil the comparison with the entry's name.
  return QString::fromStdString(text).trimmed().toStdString();
}

}  // namespace

std::string desktop_entry_text(std::string_view program) {
  std::string out;
  std::istringstream lines{std::string(kDesktopEntryTemplate)};
  for (std::string line; std::getline(lines, line);) {
    // TryExec lines do not match, so they get the path without quotes: for /opt/my app/t, Exec
    // takes "/opt/my app/t" and TryExec takes /opt/my app/t.
    bool exec = line.starts_with("Exec=");
    out += replace_all(line, kDesktopExecMarker, exec ? exec_argument(program) : escape_value(program));
    out += "\n";
  }
  return out;
}

void install_desktop_entry(const fs::path& program) {
  auto log = logger("desktop");
  auto dirs = data_dirs();
  if (dirs.empty()) return;
  bool installed = false;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A folder that cannot be examined counts as not holding the entry instead of throwing.
    installed = installed || fs::exists(dir / "applications" / kDesktopEntryName, ec);
  }
  if (!installed) {
    fs::path applications = dirs.front() / "applications";
    std::error_code ec;
    // A failure here is not reported by itself: the write below then fails and is logged.
    fs::create_directories(applications, ec);
    fs::path target = applications / kDesktopEntryName;
    auto written = write_file_atomic(target, tmp_sibling(target), desktop_entry_text(program.string()));
    if (!written) {
      log->warn("entrée de bureau non écrite : {}", written.error().render_full());
      return;
    }
  }
  QString entry = QString::fromUtf8(kDesktopEntryName.data(), static_cast<qsizetype>(kDesktopEntryName.size()));
  // No handler gives an empty text and a failed query gives "\x01"; both differ from the entry's
  // name, so the association is attempted.
  if (run_xdg_mime({"query", "default", kSchemeType}) == entry.toStdString()) return;
  if (run_xdg_mime({"default", entry, kSchemeType}) == "\x01") {
    log->warn("liens tolvane non associés au programme : xdg-mime a échoué");
  }
}

}  // namespace tolvane::desktop
