/*
 * Locates the configuration folder and reads, migrates and saves client.json in it. Loading parses
 * the text through the field tables, normalizes the server address, then lets migrate_config fold
 * the older single-folder form into the folder list; saving writes only the newer form. The folder
 * is worked out from the environment on each call, so nothing is cached between calls.
 * move_legacy_config_dir has to run before anything is saved, since it gives up once the new
 * folder holds files.
 */
#include "tolvane/config/config.hpp"

#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/json.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane {

namespace {

constexpr std::string_view kNotConnected = "poste non connecté : lancer `tolvane-client login`";

using json::Field;
using json::Presence;
using json::Reader;

// The member is a template argument, so the same body serves text fields of both records and each
// use in a table is a function of reader and record alone.
template <auto Member>
Result<void> read_text(Reader& r, auto& into) {
  TRY_ASSIGN(into.*Member, r.string());
  return {};
}

template <auto Member>
Result<void> read_texts(Reader& r, auto& into) {
  TRY_ASSIGN(into.*Member, r.string_list());
  return {};
}

// `id` may be absent: it then stays empty and migrate_config fills it in. `local` has its own
// reader because it is a path, built from the string read.
const Field<SyncFolder> kFolderFields[] = {
    {"id", Presence::Optional, read_text<&SyncFolder::id>},
    {"local", Presence::Required,
     [](Reader& r, SyncFolder& f) -> Result<void> {
       TRY_ASSIGN(std::string s, r.string());
       f.local = std::move(s);
       return {};
     }},
    {"remote", Presence::Required, read_text<&SyncFolder::remote>},
    {"unsynced", Presence::Optional, read_texts<&SyncFolder::unsynced>},
};

Result<SyncFolder> read_folder(Reader& r) {
  return json::read_object<SyncFolder>(r, kFolderFields, "struct SyncFolder");
}

// `sync` and the top-level `unsynced` belong to the older form: they are still read here, but
// write_client_config does not write them.
const Field<ClientConfig> kConfigFields[] = {
    {"server", Presence::Required, read_text<&ClientConfig::server>},
    {"login", Presence::Required, read_text<&ClientConfig::login>},
    {"token", Presence::Required, read_text<&ClientConfig::token>},
    {"device_id", Presence::Optional,
     [](Reader& r, ClientConfig& c) -> Result<void> {
       TRY_ASSIGN(c.device_id, r.optional_string());
       return {};
     }},
    {"instance_id", Presence::Required, read_text<&ClientConfig::instance_id>},
    {"device_name", Presence::Optional, read_text<&ClientConfig::device_name>},
    {"sync", Presence::Optional,
     [](Reader& r, ClientConfig& c) -> Result<void> {
       // The null test comes first because read_folder expects an object; a null `sync` means the
       // same as an absent one.
       TRY_ASSIGN(bool is_null, r.take_null());
       if (is_null) {
         c.sync.reset();
         return {};
       }
       TRY_ASSIGN(c.sync, read_folder(r));
       return {};
     }},
    {"folders", Presence::Optional,
     [](Reader& r, ClientConfig& c) -> Result<void> {
       TRY_ASSIGN(c.folders, json::read_list<SyncFolder>(r, read_folder));
       return {};
     }},
    {"full_interval_secs", Presence::Optional,
     [](Reader& r, ClientConfig& c) -> Result<void> {
       TRY_ASSIGN(c.full_interval_secs, r.u64());
       return {};
     }},
    {"paused_since", Presence::Optional,
     [](Reader& r, ClientConfig& c) -> Result<void> {
       TRY_ASSIGN(c.paused_since, r.optional_i64());
       return {};
     }},
    {"excludes", Presence::Optional, read_texts<&ClientConfig::excludes>},
    {"unsynced", Presence::Optional, read_texts<&ClientConfig::unsynced>},
};

json::Ordered text_list(const std::vector<std::string>& items) {
  json::Ordered out = json::Ordered::array();
  for (const auto& s : items) out.push_back(json::text(s));
  return out;
}

// A folder id ends up in file names ("badges-{}.json"): only a plain name component is kept.
bool is_plain_id(std::string_view id) {
  // Refusing the empty id is what makes migrate_config give one to a folder read without it.
  if (id.empty()) return false;
  for (char c : id) {
    // Plain ASCII ranges, so the locale has no say: "docs-2" passes, while "a/b", "a.b" and "é" do
    // not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// HOME wins when it is set and not empty; otherwise the password database is asked for the current
// user.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure to give, hence the fallback size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so `found` must be tested too. pw_dir
  // points into `buf`, and the path copies it before the buffer goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// A whole file as UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  TRY_ASSIGN(std::string text, read_file(path));
  if (!is_valid_utf8(text)) return fail("le fichier n'est pas un texte UTF-8 valide");
  return text;
}

// Where the configuration lives when no variable names it: the desktop's configuration folder
// ($XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute), not created.
std::optional<std::filesystem::path> default_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "tolvane";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "tolvane";
}

// An error counts as not empty, so a folder that cannot be examined is never taken for one that
// may be replaced.
bool is_empty_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

}  // namespace

// TOLVANE_CLIENT_DIR is used as given, without a "tolvane" step added. The folder is created when
// absent, and one that already exists is not an error, so even callers that only read may create
// it.
Result<std::filesystem::path> config_dir() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("TOLVANE_CLIENT_DIR")) {
    dir = env;
  } else {
    auto found = default_config_dir();
    if (!found) return fail("dossier de configuration introuvable");
    dir = std::move(*found);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::system(ec.value()));
  return dir;
}

// Returns true when the folder was moved, false when there was nothing to move or it was left in
// place, and an error when a move was tried and failed.
Result<bool> move_legacy_config_dir() {
  namespace fs = std::filesystem;
  if (std::getenv("TOLVANE_CLIENT_DIR") != nullptr) return false;
  auto home = home_dir();
  auto target = default_config_dir();
  if (!home || !target) return false;
  const fs::path library = *home / "Library";
  const fs::path legacy = library / "Application Support" / "tolvane";
  std::error_code ec;
  // symlink_status does not follow links, so a link at the old place is left alone. The two paths
  // are equal when XDG_CONFIG_HOME is itself ~/Library/Application Support, and the folder is then
  // already where it belongs.
  if (!fs::is_directory(fs::symlink_status(legacy, ec)) || legacy == *target) return false;
  auto log = logger("config");
  if (fs::exists(fs::symlink_status(*target, ec)) && !is_empty_dir(*target)) {
    // Both hold files: merging could overwrite one with the other, so the old one stays as it is.
    log->warn("ancien dossier de configuration {} laissé en place : {} existe déjà et n'est pas vide", legacy.string(),
              target->string());
    return false;
  }
  // rename does not create missing parents, so ~/.config has to exist first.
  fs::create_directories(target->parent_path(), ec);
  if (ec) return fail(Error::system(ec.value()).context("déplacement du dossier de configuration"));
  // An empty folder at the new place (made by a call that found nothing) is replaced whole.
  if (::rename(legacy.c_str(), target->c_str()) != 0) {
    if (errno != EXDEV) return fail(fail_errno("déplacement du dossier de configuration").error());
    // Another file system: a copy, then the old folder goes only once the copy is whole.
    fs::remove(*target, ec);
    // The copy is made beside the target, on the same file system, so the rename that follows is a
    // single step and the final name never shows a half-made copy.
    const fs::path partial = target->string() + ".partiel";
    // Clears what an interrupted earlier copy may have left, so its files do not mix with this
    // one.
    fs::remove_all(partial, ec);
    fs::copy(legacy, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) fs::rename(partial, *target, ec);
    if (ec) {
      fs::remove_all(partial, ec);
      return fail(Error::system(ec.value()).context("copie du dossier de configuration"));
    }
    fs::remove_all(legacy, ec);
  }
  log->info("dossier de configuration déplacé de {} vers {}", legacy.string(), target->string());
  // The macOS folders made only to hold it go too, when nothing else is in them.
  fs::remove(library / "Application Support", ec);
  // After the inner folder, since Library is not empty while it holds it.
  fs::remove(library, ec);
  return true;
}

Result<ClientConfig> read_client_config(std::string_view text) {
  return json::read_document<ClientConfig>(
      text, [](Reader& r) { return json::read_object<ClientConfig>(r, kConfigFields, "struct ClientConfig"); });
}

// The older `sync` and `unsynced` are not written, so a config holding them must go through
// migrate_config first or they are lost.
Result<std::string> write_client_config(const ClientConfig& c) {
  json::Ordered folders = json::Ordered::array();
  for (const auto& f : c.folders) {
    // A POSIX path may hold any bytes but JSON text must be UTF-8, so such a path fails the whole
    // write before a file is touched.
    if (!is_valid_utf8(f.local.native())) return fail("path contains invalid UTF-8 characters");
    json::Ordered o;
    o["id"] = json::text(f.id);
    o["local"] = f.local.native();
    o["remote"] = json::text(f.remote);
    o["unsynced"] = text_list(f.unsynced);
    folders.push_back(std::move(o));
  }
  json::Ordered o;
  o["server"] = json::text(c.server);
  o["login"] = json::text(c.login);
  o["token"] = json::text(c.token);
  o["device_id"] = c.device_id ? json::text(*c.device_id) : json::Ordered(nullptr);
  o["instance_id"] = json::text(c.instance_id);
  o["device_name"] = json::text(c.device_name);
  o["folders"] = std::move(folders);
  o["full_interval_secs"] = c.full_interval_secs;
  o["paused_since"] = c.paused_since ? json::Ordered(*c.paused_since) : json::Ordered(nullptr);
  o["excludes"] = text_list(c.excludes);
  return json::dump_pretty(o);
}

// Leaves `sync` and the top-level `unsynced` empty. With no folders, a `sync` excluding "a" and a
// top-level list of "b" become one folder excluding "a" and "b". When `folders` already has items,
// it wins and the older values are dropped.
void migrate_config(ClientConfig& c) {
  std::optional<SyncFolder> legacy = std::move(c.sync);
  // Needed after the move: a moved-from optional still holds a value.
  c.sync.reset();
  if (legacy && c.folders.empty()) {
    for (auto& path : c.unsynced) legacy->unsynced.push_back(std::move(path));
    c.folders.push_back(std::move(*legacy));
  }
  c.unsynced.clear();
  for (auto& f : c.folders)
    if (!is_plain_id(f.id)) f.id = folder_id(f.local);
}

Result<ClientConfig> load_config() {
  TRY_ASSIGN(auto dir, config_dir());
  auto text = read_text_file(dir / "client.json");
  // The "not connected" text is put on a failed read only; a file that is read but does not parse
  // keeps the parser's error.
  if (!text) return fail(std::move(text).error().context(std::string(kNotConnected)));
  TRY_ASSIGN(ClientConfig config, read_client_config(*text));
  config.server = normalize_server(config.server);
  migrate_config(config);
  return config;
}

// Gives up the reason for a failure; callers that must tell a missing file from a damaged one need
// load_config.
std::optional<ClientConfig> try_load_config() {
  auto c = load_config();
  if (!c) return std::nullopt;
  return std::move(*c);
}

Result<void> save_config(const ClientConfig& config) {
  TRY_ASSIGN(auto dir, config_dir());
  const auto target = dir / "client.json";
  // The text is complete before the write starts, so a config that cannot be written out leaves
  // the existing file as it was.
  TRY_ASSIGN(std::string bytes, write_client_config(config));
  // Owner-only from the file's creation on: it holds the bearer token. The write is locked, so
  // two saves never mix their bytes in the shared temporary file.
  return write_file_atomic(target, tmp_sibling(target), bytes, 0600);
}

// A missing folder, an unreadable file and a failed parse all give nullopt. The older form is
// migrated in memory only; the file is not rewritten.
std::optional<ClientConfig> load_logged_out_config() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  auto text = read_text_file(*dir / "client.logged-out.json");
  if (!text) return std::nullopt;
  auto config = read_client_config(*text);
  if (!config) return std::nullopt;
  migrate_config(*config);
  return std::move(*config);
}

Result<void> remove_config_files() {
  std::error_code ec;
  TRY_ASSIGN(auto dir, config_dir());
  // remove reports no error for an absent file, so this can be repeated. client.logged-out.json is
  // not touched.
  std::filesystem::remove(dir / "client.json", ec);
  TRY_ASSIGN(dir, config_dir());
  std::filesystem::remove(dir / "status.json", ec);
  return {};
}

// Loads, changes and saves the configuration, then returns what was saved, so the caller need not
// read it again.
Result<ClientConfig> set_paused(bool paused) {
  TRY_ASSIGN(ClientConfig config, load_config());
  if (paused) {
    // A second pause keeps the first time: paused at 1000 and asked again at 2000, it still says
    // 1000. Resuming clears it, so the next pause starts afresh.
    if (!config.paused_since) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      // A clock set before 1970 gives a negative count, stored as 0.
      config.paused_since = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
    }
  } else {
    config.paused_since.reset();
  }
  TRY(save_config(config));
  return config;
}

}  // namespace tolvane
