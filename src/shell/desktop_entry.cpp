#include "shell/desktop_entry.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#include <QProcess>
#include <QStringList>

#include "tolvane/packaging/desktop_entry.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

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
  bool bare = !program.empty();
  for (char c : program) {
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
  return escape_value(quoted);
}

std::string replace_all(std::string text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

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
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  return dirs;
}

std::string run_xdg_mime(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral("xdg-mime"), args);
  if (!process.waitForFinished(10'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    process.kill();
    return "\x01";  // no answer
  }
  return process.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace

std::string desktop_entry_text(std::string_view program) {
  std::string out;
  std::istringstream lines{std::string(kDesktopEntryTemplate)};
  for (std::string line; std::getline(lines, line);) {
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
    installed = installed || fs::exists(dir / "applications" / kDesktopEntryName, ec);
  }
  if (!installed) {
    fs::path applications = dirs.front() / "applications";
    std::error_code ec;
    fs::create_directories(applications, ec);
    fs::path target = applications / kDesktopEntryName;
    auto written = write_file_atomic(target, tmp_sibling(target), desktop_entry_text(program.string()));
    if (!written) {
      log->warn("entrée de bureau non écrite : {}", written.error().render_full());
      return;
    }
  }
  QString entry = QString::fromUtf8(kDesktopEntryName.data(), static_cast<qsizetype>(kDesktopEntryName.size()));
  if (run_xdg_mime({"query", "default", kSchemeType}) == entry.toStdString()) return;
  if (run_xdg_mime({"default", entry, kSchemeType}) == "\x01") {
    log->warn("liens tolvane non associés au programme : xdg-mime a échoué");
  }
}

}  // namespace tolvane::desktop
