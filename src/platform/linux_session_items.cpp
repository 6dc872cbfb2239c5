/*
 * Starts the program at login through a desktop entry in the user's autostart folder, and tells
 * whether an extension module is installed. The entry on disk is the only record of the setting:
 * enable() writes it from the template, disable() deletes it and is_enabled() reads it back, each
 * working out the folder from the environment again. The extension probe is separate and merely
 * looks for a file.
 */
#include "platform/linux_session_items.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "tolvane/packaging/autostart_entry.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "tolvane-desktop.desktop";

// Only an absolute XDG_CONFIG_HOME is used. With HOME unset or empty too, the result is relative
// to the working directory: ./.config/autostart.
fs::path autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "autostart";
}

// A program path as one argument of the entry's Exec key: quoted when it holds a reserved
// character, '"', '`', '$' and '\\' escaped inside the quotes; then, as in any value of the file,
// each '\\' doubled, and each '%' doubled as Exec requires.
std::string exec_argument(const std::string& path) {
  bool plain = !path.empty() && path.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
  if (plain) return path;
  std::string out = "\"";
  // The two passes cannot be swapped, as the second must also double the backslashes added by the
  // first. For /opt/a$b the first gives "/opt/a\$b" and the second "/opt/a\\$b"; a backslash in
  // the path itself ends up as four, and 50% becomes 50%%.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  std::string escaped;
  for (char c : out) {
    if (c == '%') escaped += '%';
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string entry_text(const fs::path& program) {
  std::istringstream in{std::string(kAutostartTemplate)};
  std::string out, line;
  while (std::getline(in, line)) {
    // Quoting and doubled percent signs belong to the Exec key alone; on other lines the marker is
    // replaced by the bare path.
    std::string value = line.starts_with("Exec=") ? exec_argument(program.string()) : program.string();
    for (std::size_t at; (at = line.find(kAutostartExecMarker)) != std::string::npos;) {
      line.replace(at, kAutostartExecMarker.size(), value);
    }
    out += line;
    out += '\n';
  }
  return out;
}

class XdgLoginItem final : public LoginItem {
 public:
  explicit XdgLoginItem(fs::path program) : program_(std::move(program)) {}

  Result<bool> is_enabled() override {
    // An entry that is missing or cannot be opened reads as disabled, not as an error.
    std::ifstream in(autostart_dir() / kEntryName);
    if (!in) return false;
    std::string line;
    bool enabled = true;
    while (std::getline(in, line)) {
      // An entry can stay in place and yet be switched off: either line, wherever it stands, is
      // enough, and no later line turns it on again.
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
    }
    return enabled;
  }

  Result<void> enable() override {
    fs::path dir = autostart_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::system(ec.value()).context("dossier de démarrage automatique " + dir.string()));
    fs::path entry = dir / kEntryName;
    fs::path tmp = entry;
    // The temporary file sits in the entry's own folder, hence on the same file system, and its
    // name does not end in ".desktop", so it is not taken for an autostart entry.
    tmp += ".tmp";
    auto written = write_file_atomic(entry, tmp, entry_text(program_));
    if (!written) return fail(std::move(written.error()).context("démarrage à l'ouverture de session"));
    return {};
  }

  Result<void> disable() override {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(autostart_dir() / kEntryName, ec);
    if (ec) return fail(Error::system(ec.value()).context("démarrage à l'ouverture de session"));
    return {};
  }

 private:
  fs::path program_;
};

class ModuleProbe final : public ExtensionProbe {
 public:
  explicit ModuleProbe(fs::path module) : module_(std::move(module)) {}
  // Answers true or nothing, never false: the module's presence is all that is looked at, and a
  // failed lookup counts as absence.
  std::optional<bool> enabled() override {
    std::error_code ec;
    if (fs::is_regular_file(module_, ec)) return true;
    return std::nullopt;
  }

 private:
  fs::path module_;
};

}  // namespace

std::unique_ptr<LoginItem> make_xdg_login_item(fs::path program) {
  return std::make_unique<XdgLoginItem>(std::move(program));
}

fs::path own_program_path() {
  std::error_code ec;
  // The kernel's link gives the absolute path of the running executable, however it was started.
  // If it cannot be read, the bare name is left to be found through PATH.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("tolvane-desktop") : self;
}

std::unique_ptr<ExtensionProbe> make_extension_probe(fs::path module) {
  return std::make_unique<ModuleProbe>(std::move(module));
}

// The path is fixed when the program is built, not looked up at run time.
fs::path installed_extension_module() { return fs::path(TOLVANE_NAUTILUS_EXTENSION_MODULE); }

}  // namespace tolvane::desktop
