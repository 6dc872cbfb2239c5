#include "tolvane/engine/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <tuple>

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include "engine/local/scan.hpp"
#include "engine/root_identity.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/blake3.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

std::string state_file_name(std::string_view instance_id, std::string_view local_root_text, std::string_view remote_root) {
  std::string key;
  key.reserve(instance_id.size() + local_root_text.size() + remote_root.size() + 2);
  key += instance_id;
  key += '\n';
  key += local_root_text;
  key += '\n';
  key += remote_root;
  return "state-" + blake3_hex(key).substr(0, 16) + ".json";
}

void make_owner_writable(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & 0222) != 0) return;
  (void)::chmod(path.c_str(), (st.st_mode & 07777) | 0200);
}

bool root_unchanged(const Engine& engine) {
  auto now = folder_id_of(engine.local_root);
  return now && *now == engine.root_identity;
}

std::string replaced_root_message(const fs::path& root) {
  return "le dossier " + path_text(root) +
         " a été remplacé par un autre depuis la dernière synchronisation (supprimé puis recréé, déplacé, ou un autre "
         "disque monté à sa place) : rien n'est supprimé du serveur. Remettez en place le dossier d'origine, ou dites "
         "ce que deviennent les fichiers disparus";
}

Result<void> adopt_local_root(Engine& engine) {
  if (engine.root_identity_path.empty()) {
    engine.root_replaced = false;
    return {};
  }
  TRY_ASSIGN(SavedRootIdentity now, current_root_identity(engine.local_root));
  now.marker = ensure_root_marker(engine.local_root);
  now.emptied_hold = engine.emptied_hold;
  TRY(save_root_identity(engine.root_identity_path, now));
  engine.root_replaced = false;
  return {};
}

void remember_emptied_hold(Engine& engine, bool hold) {
  if (engine.emptied_hold == hold) return;
  engine.emptied_hold = hold;
  if (engine.root_identity_path.empty() || engine.root_replaced) return;
  auto saved = load_root_identity(engine.root_identity_path);
  if (!saved) return;
  saved->emptied_hold = hold;
  if (auto written = save_root_identity(engine.root_identity_path, *saved); !written)
    logger("engine")->warn("identité du dossier {} non enregistrée : {}", path_text(engine.local_root),
                           written.error().render_full());
}

namespace {

// Compares the root with the identity saved by earlier runs. A root that differs while the saved
// state holds files is marked replaced (the saved identity is kept, so that the folder put back
// in place is recognised); otherwise the root's identity is recorded: the first run of a pair,
// the first run since identities are kept, a state without files that nothing could lose.
void check_saved_root_identity(Engine& e) {
  auto now = current_root_identity(e.local_root);
  if (!now) return;
  auto saved = load_root_identity(e.root_identity_path);
  if (saved && !same_root(*saved, *now) && !e.state.files.empty()) {
    e.root_replaced = true;
    logger("engine")->warn("{}", replaced_root_message(e.local_root));
    return;
  }
  now->marker = ensure_root_marker(e.local_root);
  if (saved && same_root(*saved, *now)) e.emptied_hold = saved->emptied_hold && !e.state.files.empty();
  now->emptied_hold = e.emptied_hold;
  if (saved && saved->emptied_hold == now->emptied_hold && saved->marker == now->marker && saved->id.dev == now->id.dev && saved->id.ino == now->id.ino &&
      saved->id.birth_ns == now->id.birth_ns)
    return;
  if (auto written = save_root_identity(e.root_identity_path, *now); !written)
    logger("engine")->warn("identité du dossier {} non enregistrée : {}", path_text(e.local_root),
                           written.error().render_full());
}

bool metadata_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool has_any_state_file(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    if (utf8_lossy(e->d_name).starts_with("state-")) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The texts under which a missing folder's state file may have been named. Its name came from
// the canonical path when the folder still existed, which the configured text need not be
// ("~/Sync/", "/home/u/./Sync", a path through a link): besides the configured text (and its
// "\\?\" form) try the lexically normalised absolute path and the canonical form of what still
// exists of it.
std::vector<std::string> vanished_folder_texts(const fs::path& local) {
  std::vector<std::string> texts;
  auto add = [&](std::string t) {
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(std::move(t));
  };
  std::string configured = path_text(local);
  add(configured);
  add("\\\\?\\" + configured);
  std::error_code ec;
  fs::path absolute = fs::absolute(local, ec);
  if (!ec) add(without_trailing_slash(path_text(absolute.lexically_normal())));
  fs::path weak = fs::weakly_canonical(local, ec);
  if (!ec) add(without_trailing_slash(path_text(weak)));
  return texts;
}

std::string vanished_message(const fs::path& local) {
  return "le dossier " + path_text(local) +
         " est introuvable (supprimé, déplacé ou disque débranché). Rien n'a été supprimé du serveur. "
         "Remettez-le en place, ou retirez-le des dossiers synchronisés";
}

// A folder that is missing but has a state file is a folder that went away (deleted, moved, disk
// unplugged), not a new one: recreating it empty would make the pass delete everything on the
// server.
Result<void> refuse_vanished_folder(const ClientConfig& config, const SyncFolder& folder, const fs::path& dir) {
  struct stat st{};
  if (::stat(folder.local.c_str(), &st) == 0) return {};
  if (!has_any_state_file(dir)) return {};
  if (!find_folder(config.folders, folder.id)) return {};
  auto remote = normalize_remote_path(folder.remote);
  if (!remote) return {};
  for (const auto& text : vanished_folder_texts(folder.local))
    if (metadata_readable(dir / state_file_name(config.instance_id, text, *remote)))
      return fail(vanished_message(folder.local));
  return {};
}

// A pass builds tables of several megabytes (the state's text, the scan, the server views) and
// frees them when it ends. Left to itself, glibc raises its mapping threshold to the size of the
// first large block freed, and from then on carves such blocks out of the heap, where what is
// freed stays resident between passes. A fixed threshold keeps large blocks mapped on their own,
// given back to the system as soon as they are freed.
void keep_large_blocks_mapped() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
}

}  // namespace

Result<Engine> open_engine(const ClientConfig& config, const SyncFolder& folder, EngineOptions options) {
  keep_large_blocks_mapped();
  fs::path dir = std::move(options.config_dir);
  if (dir.empty()) {
    TRY_ASSIGN(dir, config_dir());
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::system(ec.value()));
  }
  TRY(refuse_vanished_folder(config, folder, dir));

  std::error_code ec;
  fs::create_directories(folder.local, ec);
  if (ec) return fail(Error::system(ec.value()));

  Engine e;
  if (options.clock) e.clock = options.clock;
  e.status_map = std::move(options.status_map);
  e.badge_path = std::move(options.badge_path);
  e.local_root = fs::canonical(folder.local, ec);
  if (ec) return fail(Error::system(ec.value()).context("dossier introuvable : " + path_text(folder.local)));
  auto identity = folder_id_of(e.local_root);
  if (!identity) return fail(std::move(identity.error()).context("dossier introuvable : " + path_text(folder.local)));
  e.root_identity = *identity;

  auto remote = normalize_remote_path(folder.remote);
  if (!remote) return fail("dossier distant invalide");
  e.remote_root = std::move(*remote);

  const std::string local_text = path_text(e.local_root);
  e.state_path = dir / state_file_name(config.instance_id, local_text, e.remote_root);
  if (options.read_state) {
    // What a run killed during a checkpoint left: the state file itself is whole (renamed over).
    remove_abandoned_tmp(tmp_sibling(e.state_path));
    std::tie(e.state, e.state_stamp) = load_state_stamped(e.state_path);
    e.root_identity_path = root_identity_path(e.state_path);
    remove_abandoned_tmp(tmp_sibling(e.root_identity_path));
    check_saved_root_identity(e);
  }

  e.id = folder.id;
  e.status.state = SyncState::Syncing;
  e.status.server = config.server;
  e.status.login = config.login;
  e.status.local = local_text;
  e.status.remote = e.remote_root;
  e.status.updated_at = unix_seconds(e.clock->wall_now());
  e.status.folder = folder.id;

  TRY_ASSIGN(e.client, new_api_client(config.server, config.token, std::move(options.api)));

  e.device_name = config.device_name.empty() ? "poste" : config.device_name;
  e.device_id = config.device_id;

  e.trash_dir = dir / "corbeille";
  e.config_dir = std::move(dir);
  e.rules = make_exclude_rules(config.excludes, folder.unsynced);
  return e;
}

namespace {

// What could not be read below the sub-folder, named relative to the pair's root.
Error unreadable_error(const LocalScan& scan, std::string_view sub, const fs::path& root) {
  std::vector<std::string> named;
  for (const auto& u : scan.unreadable) {
    std::string rel = u.empty() ? std::string(sub) : sub.empty() ? u : std::string(sub) + "/" + u;
    named.push_back(rel.empty() ? path_text(root) : rel);
  }
  if (named.size() == 1) return Error::message("« " + named[0] + " » n'a pas pu être lu : ce qu'il contient n'est pas connu");
  std::string list;
  for (std::size_t i = 0; i < named.size() && i < 5; ++i) list += (i ? ", « " : "« ") + named[i] + " »";
  return Error::message(std::to_string(named.size()) + " éléments n'ont pas pu être lus, dont " + list +
                        " : ce qu'ils contiennent n'est pas connu");
}

}  // namespace

Result<std::vector<std::string>> scan_local_subtree(const ClientConfig& config, const SyncFolder& folder,
                                                    std::string_view sub_folder) {
  TRY_ASSIGN(Engine engine, open_engine(config, folder));
  std::string_view sub = sub_folder;
  while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
  // From the root down, no link followed: a link in the way would have the scan judge, and the
  // caller then move away, a folder outside the pair.
  auto root = SafeDir::open(engine.local_root);
  if (!root) return fail(std::move(root.error()).context("« " + path_text(engine.local_root) + " » n'a pas pu être ouvert"));
  auto dir = root->open_dir(sub, false);
  if (!dir) {
    const SystemError* system = dir.error().system_error();
    const int code = system ? system->code : 0;
    if (code == ENOENT) return std::vector<std::string>{};
    if (code == ENOTDIR || code == ELOOP)
      return fail("« " + std::string(sub) + " » n'est pas un dossier (c'est un fichier ou un lien)");
    return fail(std::move(dir.error()).context("« " + std::string(sub) + " » n'a pas pu être ouvert"));
  }
  ExcludeRules rules{collect_patterns(config.excludes), {}};
  const fs::path at = sub.empty() ? engine.local_root : engine.local_root / fs::path(std::string(sub));
  TRY_ASSIGN(LocalScan scan, scan_local_tree(std::move(*dir), at, rules));
  // A part that could not be read may hold files not yet sent: "nothing unsent" cannot be told.
  if (!scan.unreadable.empty()) return fail(unreadable_error(scan, sub, engine.local_root));
  std::vector<std::string> out;
  for (const auto& item : scan.files) {
    const LocalFile& file = item.file;
    std::string key = sub.empty() ? std::string(item.key()) : std::string(sub) + "/" + std::string(item.key());
    auto base = engine.state.files.find(key);
    if (base != engine.state.files.end() && base->second.size == file.size && base->second.mtime_ms == file.mtime_ms)
      continue;
    out.push_back(std::move(key));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvane::engine
