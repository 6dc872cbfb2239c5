#include "tolvane/config/config.hpp"

#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane {

namespace {

constexpr std::string_view kNotConnected = "poste non connecté : lancer `tolvane-client login`";

using json::Field;
using json::Presence;
using json::Reader;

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
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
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

}  // namespace

Result<std::filesystem::path> config_dir() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("TOLVANE_CLIENT_DIR")) {
    dir = env;
  } else {
    auto home = home_dir();
    if (!home) return fail("dossier de configuration introuvable");
    dir = *home / "Library/Application Support" / "tolvane";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::system(ec.value()));
  return dir;
}

Result<ClientConfig> read_client_config(std::string_view text) {
  return json::read_document<ClientConfig>(
      text, [](Reader& r) { return json::read_object<ClientConfig>(r, kConfigFields, "struct ClientConfig"); });
}

Result<std::string> write_client_config(const ClientConfig& c) {
  json::Ordered folders = json::Ordered::array();
  for (const auto& f : c.folders) {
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

void migrate_config(ClientConfig& c) {
  std::optional<SyncFolder> legacy = std::move(c.sync);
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
  if (!text) return fail(std::move(text).error().context(std::string(kNotConnected)));
  TRY_ASSIGN(ClientConfig config, read_client_config(*text));
  config.server = normalize_server(config.server);
  migrate_config(config);
  return config;
}

std::optional<ClientConfig> try_load_config() {
  auto c = load_config();
  if (!c) return std::nullopt;
  return std::move(*c);
}

Result<void> save_config(const ClientConfig& config) {
  TRY_ASSIGN(auto dir, config_dir());
  const auto target = dir / "client.json";
  TRY_ASSIGN(std::string bytes, write_client_config(config));
  // Owner-only from the file's creation on: it holds the bearer token. The write is locked, so
  // two saves never mix their bytes in the shared temporary file.
  return write_file_atomic(target, tmp_sibling(target), bytes, 0600);
}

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
  std::filesystem::remove(dir / "client.json", ec);
  TRY_ASSIGN(dir, config_dir());
  std::filesystem::remove(dir / "status.json", ec);
  return {};
}

Result<ClientConfig> set_paused(bool paused) {
  TRY_ASSIGN(ClientConfig config, load_config());
  if (paused) {
    if (!config.paused_since) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      config.paused_since = secs < 0 ? 0 : static_cast<std::int64_t>(secs);
    }
  } else {
    config.paused_since.reset();
  }
  TRY(save_config(config));
  return config;
}

}  // namespace tolvane
